// The commands that read and change the settings record. Every change goes through the
// settings store's one update lock: copy, change, (normalise), write settings.json, publish.
// A failed write leaves both memory and the file as they were.
#include "settings/command_groups.hpp"
#include "settings/text_bounds.hpp"

#include "commands/dispatcher.hpp"

#include "platform/text.hpp"
#include "platform/text_clip.hpp"
#include "state/app_state.hpp"
#include "state/providers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace brind::settings::detail {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

// The answer lengths the settings accept, exactly as written.
constexpr std::array<std::string_view, 3> k_reply_lengths = {"short", "medium", "long"};
constexpr std::uint32_t k_max_iterations_cap = 1000;

struct SaveSettingsArgs {
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;
    std::uint32_t max_iterations = 0;
    std::optional<std::string> theme;
    std::optional<std::string> permission;
    std::optional<std::string> workspace_dir;
    std::optional<std::string> agent_mode;
    std::optional<std::string> reasoning_effort;
    std::optional<bool> keep_running_in_tray;
    std::optional<bool> fast_mode;
    std::optional<bool> fusion;
    static constexpr auto fields = std::tuple{
        field("provider", &SaveSettingsArgs::provider),
        field("model", &SaveSettingsArgs::model),
        field("baseUrl", &SaveSettingsArgs::base_url),
        field("maxIterations", &SaveSettingsArgs::max_iterations),
        field("theme", &SaveSettingsArgs::theme),
        field("permission", &SaveSettingsArgs::permission),
        field("workspaceDir", &SaveSettingsArgs::workspace_dir),
        field("agentMode", &SaveSettingsArgs::agent_mode),
        field("reasoningEffort", &SaveSettingsArgs::reasoning_effort),
        field("keepRunningInTray", &SaveSettingsArgs::keep_running_in_tray),
        field("fastMode", &SaveSettingsArgs::fast_mode),
        field("fusion", &SaveSettingsArgs::fusion),
    };
};
struct LevelArgs {
    std::string level;
    static constexpr auto fields = std::tuple{field("level", &LevelArgs::level)};
};
struct OnArgs {
    bool on = false;
    static constexpr auto fields = std::tuple{field("on", &OnArgs::on)};
};
struct LengthArgs {
    std::string length;
    static constexpr auto fields = std::tuple{field("length", &LengthArgs::length)};
};

Value page_form(const state::Settings& s) { return Value::parse(state::serialize_settings(s)); }

// Runs one change through the store and answers the record now live.
Result<state::Settings> update(const CommandContext& ctx, const std::function<void(state::Settings&)>& change,
                               state::NormaliseSettings normalise) {
    const auto& services = ctx.services();
    if (!services.data_dir) return fail("no app data dir");
    return services.state->settings->update(*services.data_dir, change, normalise);
}

template <class T>
void set_if(T& target, const std::optional<T>& value) {
    if (value) target = *value;
}

// Each text of the arguments against its bound, in the order the arguments are listed.
Result<void> check_lengths(const SaveSettingsArgs& a) {
    const std::string none;
    auto text_of = [&](const std::optional<std::string>& v) -> const std::string& { return v ? *v : none; };
    TRY(within(a.provider, k_longest_id, "provider"));
    TRY(within(a.model, k_longest_id, "model"));
    TRY(within(text_of(a.base_url), k_longest_address, "baseUrl"));
    TRY(within(text_of(a.theme), k_longest_choice, "theme"));
    TRY(within(text_of(a.permission), k_longest_choice, "permission"));
    TRY(within(text_of(a.workspace_dir), k_longest_path, "workspaceDir"));
    TRY(within(text_of(a.agent_mode), k_longest_choice, "agentMode"));
    TRY(within(text_of(a.reasoning_effort), k_longest_choice, "reasoningEffort"));
    return {};
}

void apply_save(state::Settings& s, const SaveSettingsArgs& a) {
    s.provider = std::string(text::trim(a.provider));
    s.model = std::string(text::trim(a.model));
    std::string_view base = a.base_url ? text::trim(*a.base_url) : std::string_view();
    s.base_url = base.empty() ? std::nullopt : std::optional<std::string>(base);
    s.max_iterations = std::clamp<std::uint32_t>(a.max_iterations, 1, k_max_iterations_cap);
    set_if(s.theme, a.theme);
    set_if(s.permission, a.permission);
    set_if(s.agent_mode, a.agent_mode);
    set_if(s.reasoning_effort, a.reasoning_effort);
    set_if(s.keep_running_in_tray, a.keep_running_in_tray);
    set_if(s.fast_mode, a.fast_mode);
    set_if(s.fusion, a.fusion);
    if (a.workspace_dir) s.workspace_dir = *a.workspace_dir;
}

}  // namespace

void add_settings_record_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_settings_module);
    r.add<commands::NoArgs>("get_settings", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        return page_form(ctx.services().state->settings->snapshot());
    });
    r.add<SaveSettingsArgs>("save_settings", [](const CommandContext& ctx, const SaveSettingsArgs& a) -> Result<Value> {
        TRY(check_lengths(a));
        auto saved = TRY(update(ctx, [&](state::Settings& s) { apply_save(s, a); }, state::NormaliseSettings::yes));
        return page_form(saved);
    });
    r.add<LevelArgs>("set_approval", [](const CommandContext& ctx, const LevelArgs& a) -> Result<Value> {
        auto saved = TRY(update(
            ctx, [&](state::Settings& s) { s.approval = state::normalize_approval_level(a.level); },
            state::NormaliseSettings::yes));
        return page_form(saved);
    });
    r.add<OnArgs>("set_diagrams", [](const CommandContext& ctx, const OnArgs& a) -> Result<Value> {
        TRY(update(ctx, [&](state::Settings& s) { s.diagrams = a.on; }, state::NormaliseSettings::no));
        return Value(nullptr);
    });
    r.add<LengthArgs>("set_reply_length", [](const CommandContext& ctx, const LengthArgs& a) -> Result<Value> {
        if (std::ranges::find(k_reply_lengths, a.length) == k_reply_lengths.end())
            return fail(text::clip_for_echo(a.length) + " is not one of the answer lengths");
        TRY(update(ctx, [&](state::Settings& s) { s.reply_length = a.length; }, state::NormaliseSettings::no));
        return Value(nullptr);
    });
}

}  // namespace brind::settings::detail
