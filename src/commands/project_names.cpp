#include "commands/project_names.hpp"

#include "platform/text.hpp"
#include "state/app_state.hpp"

#include <array>
#include <system_error>

namespace brind::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_forbidden = "<>:\"/\\|?*";
constexpr std::string_view k_forbidden_list = "< > : \" / \\ | ? *";

constexpr std::array<std::string_view, 22> k_reserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string forbidden_message(std::string_view what) {
    return "Brindlemarsh does not allow " + std::string(what) + " in a folder name. Leave out " +
           std::string(k_forbidden_list);
}

}  // namespace

std::optional<std::string> validate_folder_name(std::string_view raw) {
    const std::string name = text::lossy_utf8(text::trim(raw));
    if (name.empty()) return "Give the project a name.";
    if (name == "." || name == "..") return "That name is not allowed.";
    for (std::size_t i = 0; i < name.size();) {
        const text::DecodedChar c = text::decode_char(name, i);
        if (is_control(c.value)) return forbidden_message("a control character");
        if (c.value < 0x80 && k_forbidden.find(static_cast<char>(c.value)) != std::string_view::npos)
            return forbidden_message(curly_quoted(name.substr(i, c.len)));
        i += c.len;
    }
    if (name.ends_with('.')) return "A folder name cannot end with a dot.";
    const std::string stem = text::ascii_upper(text::trim(std::string_view(name).substr(0, name.find('.'))));
    for (auto reserved : k_reserved)
        if (stem == reserved) return curly_quoted(name) + " is a reserved name. Pick another.";
    if (text::char_count(name) > k_folder_name_limit) return "That name is too long. Keep it under 120 characters.";
    return std::nullopt;
}

std::optional<std::string> check_project_name(std::optional<std::string_view> parent, std::string_view name) {
    if (auto problem = validate_folder_name(name)) return problem;
    if (parent && !text::trim(*parent).empty()) {
        const std::string trimmed(text::trim(name));
        std::error_code ec;
        const fs::path target = fs::path(std::string(text::trim(*parent))) / trimmed;
        if (fs::exists(fs::symlink_status(target, ec)))
            return "A folder named " + curly_quoted(trimmed) + " is already there.";
    }
    return std::nullopt;
}

Result<void> control_prompt_seen(state::AppState& state, const fs::path& data_dir) {
    if (state.settings->snapshot().control_prompted) return {};
    TRY(state.settings->update(data_dir, [](state::Settings& s) { s.control_prompted = true; },
                              state::NormaliseSettings::no));
    return {};
}

Result<void> set_ask_wait(state::AppState& state, const fs::path& data_dir, std::uint32_t minutes) {
    if (minutes != 0 && minutes != 2 && minutes != 5 && minutes != 10 && minutes != 30)
        return fail(std::to_string(minutes) + " minutes is not one of the offered waits");
    TRY(state.settings->update(data_dir, [&](state::Settings& s) { s.ask_wait_minutes = minutes; },
                              state::NormaliseSettings::no));
    return {};
}

Result<void> set_swarm_workers(state::AppState& state, const fs::path& data_dir, std::uint32_t workers,
                               std::optional<bool> automatic) {
    const bool is_auto = automatic.value_or(false);
    if (is_auto)
        workers = 8;
    else if (workers == 1 || workers > 8)
        return fail(std::to_string(workers) + " helpers is not one of the offered sizes");
    TRY(state.settings->update(
        data_dir,
        [&](state::Settings& s) {
            s.swarm_workers = workers;
            s.swarm_auto = is_auto;
        },
        state::NormaliseSettings::no));
    return {};
}

Result<void> set_prompt_suggestions(state::AppState& state, const fs::path& data_dir, bool on) {
    TRY(state.settings->update(data_dir, [&](state::Settings& s) { s.prompt_suggestions = on; },
                              state::NormaliseSettings::no));
    return {};
}

}  // namespace brind::commands
