#include "agent/turn/model_commands.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn/one_shot.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "llm/runtime_keys.hpp"

namespace brind::agent {
namespace {

using commands::CommandContext;
using commands::field;
using nlohmann::ordered_json;

constexpr std::string_view k_owner = "agent";

struct ImprovePromptArgs {
    std::string draft;
    std::string kind;
    std::optional<std::string> project;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool ask = false;
    static constexpr auto fields =
        std::tuple{field("draft", &ImprovePromptArgs::draft),       field("kind", &ImprovePromptArgs::kind),
                   field("project", &ImprovePromptArgs::project),   field("provider", &ImprovePromptArgs::provider),
                   field("model", &ImprovePromptArgs::model),       field("ask", &ImprovePromptArgs::ask)};
};
struct SuggestNextPromptArgs {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::vector<std::string> asked;
    std::string reply_end;
    static constexpr auto fields =
        std::tuple{field("provider", &SuggestNextPromptArgs::provider), field("model", &SuggestNextPromptArgs::model),
                   field("asked", &SuggestNextPromptArgs::asked), field("replyEnd", &SuggestNextPromptArgs::reply_end)};
};
struct SimplifyDiagramArgs {
    std::string code;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    static constexpr auto fields =
        std::tuple{field("code", &SimplifyDiagramArgs::code), field("provider", &SimplifyDiagramArgs::provider),
                   field("model", &SimplifyDiagramArgs::model)};
};

OneShotServices one_shot_services(const commands::Services& services) {
    return OneShotServices{services.state, services.runtime_keys, services.record_call_usage};
}

ordered_json rewrite_json(const PromptRewrite& rewrite) {
    ordered_json out = ordered_json::object();
    if (rewrite.text) out["text"] = *rewrite.text;
    if (!rewrite.questions.empty()) {
        ordered_json list = ordered_json::array();
        for (const auto& q : rewrite.questions) list.push_back(ordered_json{{"q", q.q}, {"options", q.options}});
        out["questions"] = std::move(list);
    }
    return out;
}

Result<ordered_json> improve_prompt(const commands::Services& services, const ImprovePromptArgs& a) {
    const OneShotServices one_shot = one_shot_services(services);
    const auto route = TRY(pick_oneshot_route(one_shot, a.provider, a.model));
    if (!route) return ordered_json(nullptr);
    const std::optional<std::filesystem::path> project =
        a.project ? std::optional<std::filesystem::path>(*a.project) : std::nullopt;
    const auto reply = one_shot_call(one_shot, *route, improve_prompt_text(),
                                     improve_prompt_request(a.kind, project, a.ask, a.draft),
                                     k_improve_prompt_time_limit, "improve usage skipped: ");
    if (!reply) return ordered_json(nullptr);
    const auto rewrite = parse_prompt_rewrite(*reply, a.ask);
    return rewrite ? rewrite_json(*rewrite) : ordered_json(nullptr);
}

Result<ordered_json> suggest_next_prompt(const commands::Services& services, const SuggestNextPromptArgs& a) {
    const OneShotServices one_shot = one_shot_services(services);
    const auto route = TRY(pick_oneshot_route(one_shot, a.provider, a.model));
    if (!route) return ordered_json(nullptr);
    const auto reply = one_shot_call(one_shot, *route, suggestion_prompt_text(), suggestion_request(a.asked, a.reply_end),
                                     k_suggestion_time_limit, "prompt suggestion usage skipped: ");
    if (!reply) return ordered_json(nullptr);
    const auto suggestion = clean_suggestion(*reply, a.asked);
    return suggestion ? ordered_json(*suggestion) : ordered_json(nullptr);
}

Result<ordered_json> simplify_diagram(const commands::Services& services, const SimplifyDiagramArgs& a) {
    const OneShotServices one_shot = one_shot_services(services);
    const auto route = TRY(pick_diagram_route(one_shot, a.provider, a.model));
    if (!route) return ordered_json(nullptr);
    const auto reply = one_shot_call(one_shot, *route, diagram_prompt_text(), "Simplify this diagram:\n\n" + a.code,
                                     k_diagram_time_limit, "diagram simplify usage skipped: ");
    if (!reply) return ordered_json(nullptr);
    const auto code = extract_mermaid_code(*reply);
    return code ? ordered_json(*code) : ordered_json(nullptr);
}

// Each command waits for a model on the blocking pool, never on a worker of the command pool.
template <typename Args>
auto on_blocking_pool(Result<ordered_json> (*command)(const commands::Services&, const Args&)) {
    return [command](const CommandContext& ctx, const Args& a) -> Result<ordered_json> {
        return commands::settle_from_blocking_job(ctx, [services = ctx.shared_services, a, command] {
            return command(*services, a);
        });
    };
}

}  // namespace

void register_model_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_owner);
    r.add<ImprovePromptArgs>("improve_prompt", on_blocking_pool(&improve_prompt));
    r.add<SuggestNextPromptArgs>("suggest_next_prompt", on_blocking_pool(&suggest_next_prompt));
    r.add<SimplifyDiagramArgs>("simplify_diagram", on_blocking_pool(&simplify_diagram));
}

}  // namespace brind::agent
