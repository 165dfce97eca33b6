#include "jobs/cli_transcript.hpp"

#include "commands/terminal_open.hpp"
#include "jobs/terminal_programs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::jobs {
namespace {

using nlohmann::json;
namespace json_text = brind::json;

bool is_session_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!text::is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    return true;
}

std::vector<std::string> text_parts(const json& message) {
    std::vector<std::string> out;
    const auto parts = message.find("parts");
    if (parts == message.end() || !parts->is_array()) return out;
    for (const json& part : *parts) {
        if (!part.is_object() || part.value("type", json()) != "text") continue;
        if (part.value("synthetic", json()) == true) continue;
        const auto t = part.find("text");
        if (t == part.end() || !t->is_string()) continue;
        const std::string_view trimmed = text::trim(t->get_ref<const std::string&>());
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

std::optional<std::string> role_of(const json& message) {
    const json::json_pointer info_role("/info/role");
    if (message.contains(info_role)) {
        const json& role = message.at(info_role);
        return role.is_string() ? std::optional(role.get<std::string>()) : std::nullopt;
    }
    const auto role = message.find("role");
    if (role != message.end() && role->is_string()) return role->get<std::string>();
    return std::nullopt;
}

}  // namespace

std::optional<json> first_json_value(std::string_view text) {
    std::size_t at = text.find_first_of("[{");
    while (at != std::string_view::npos) {
        const Result<std::size_t> end = json_text::skip_value(text, at);
        if (!end) {
            at = text.find_first_of("[{", at + 1);
            continue;
        }
        if (json_text::skip_space(text, *end) == text.size()) {
            auto value = json_text::parse_strict(text.substr(at, *end - at));
            if (value) return std::move(*value);
        }
        // A whole value with text after it: no value that starts inside it can reach the end
        // either, so the search goes on after it.
        at = text.find_first_of("[{", *end);
    }
    return std::nullopt;
}

std::string cli_session_to_markdown(const json& export_value) {
    std::string title = "CLI session";
    const json::json_pointer title_at("/info/title");
    if (export_value.is_object() && export_value.contains(title_at) && export_value.at(title_at).is_string())
        title = export_value.at(title_at).get<std::string>();
    std::vector<std::string> sections;
    const auto messages = export_value.is_object() ? export_value.find("messages") : export_value.end();
    if (export_value.is_object() && messages != export_value.end() && messages->is_array()) {
        for (const json& message : *messages) {
            if (!message.is_object()) continue;
            const std::vector<std::string> texts = text_parts(message);
            if (texts.empty()) continue;
            const auto role = role_of(message);
            const char* label = role == "user" ? "You" : role == "assistant" ? "BRINDLEMARSH CLI" : nullptr;
            if (!label) continue;
            sections.push_back("## " + std::string(label) + "\n\n" + text::join(texts, "\n\n"));
        }
    }
    if (sections.empty()) return {};
    return "# " + title + "\n\nHanded over from the BRINDLEMARSH CLI.\n\n" + text::join(sections, "\n\n") + "\n";
}

Result<std::string> run_product_cli_capture(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
    const auto node = find_node_binaries(folder);
    if (!node) return fail("Node.js is not installed.");
    const auto script = find_product_cli_script(*node, folder);
    if (!script) return fail("The BRINDLEMARSH CLI is not installed.");
    process::SpawnOptions options;
    options.argv = {node->string(), script->string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder.string();
    for (std::string_view name : k_node_variables_removed) options.env_remove.emplace_back(name);
    options.err = process::SpawnOptions::Stdio::null;
    auto ran = process::run(std::move(options), limit, nullptr);
    if (!ran) return fail("could not start the CLI: " + ran.error().long_form());
    if (ran->timed_out) return fail("The CLI took too long to answer.");
    // Output that is not text is no answer; the exit status is not looked at.
    if (!text::is_valid_utf8(ran->out)) return std::string();
    return std::move(ran->out);
}

Result<std::string> term_cli_transcript_blocking(const std::filesystem::path& folder,
                                                 std::chrono::milliseconds limit) {
    const std::string listed = TRY(run_product_cli_capture(folder, {"session", "list", "--format", "json", "-n", "1"}, limit));
    const auto list = first_json_value(listed);
    if (!list) return fail("The CLI did not list its sessions.");
    const json::json_pointer first_id("/0/id");
    if (!list->contains(first_id) || !list->at(first_id).is_string())
        return fail("No CLI session here yet - chat in the CLI first.");
    const std::string id = list->at(first_id).get<std::string>();
    if (!is_session_id(id)) return fail("The CLI gave an unexpected session id.");
    const std::string exported = TRY(run_product_cli_capture(folder, {"session", "export", id}, limit));
    const auto session = first_json_value(exported);
    if (!session) return fail("The CLI could not export the session.");
    const std::string transcript = cli_session_to_markdown(*session);
    if (transcript.empty()) return fail("That CLI session has no conversation yet.");
    return std::string(commands::last_bytes_at_boundary(transcript, k_transcript_bytes));
}

}  // namespace brind::jobs
