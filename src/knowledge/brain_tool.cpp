#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "knowledge/brain.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace {

std::string trimmed_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

Result<nlohmann::json> tool_knowledge_graph(const std::filesystem::path& root, const nlohmann::json& args) {
    if (!brain_tools_ready())
        return fail("the knowledge graph is not set up on this PC yet; use grep and read_file instead");
    const auto graph = project_graph_json_path(root.string());
    std::error_code ec;
    if (!graph || !std::filesystem::is_regular_file(*graph, ec))
        return fail(
            "this project has no knowledge graph yet (the user builds it with the brain button under the chat box); use "
            "grep and read_file instead");
    const bool has_action = args.is_object() && args.contains("action") && args["action"].is_string();
    const std::string action = has_action ? trimmed_arg(args, "action") : "query";
    const std::string text = trimmed_arg(args, "text"), to = trimmed_arg(args, "to");

    process::SpawnOptions command = graphify_command();
    auto& argv = command.argv;
    // The names go after "--": one that begins with "-" is still a name, not an option.
    if (action == "query") {
        if (text.empty()) return fail("query needs text: the question to look up");
        argv.insert(argv.end(), {"query", "--budget", "2500", "--graph", graph->string(), "--", text});
    } else if (action == "explain") {
        if (text.empty()) return fail("explain needs text: the name to explain");
        argv.insert(argv.end(), {"explain", "--graph", graph->string(), "--", text});
    } else if (action == "path") {
        if (text.empty() || to.empty()) return fail("path needs text and to: the two names to connect");
        argv.insert(argv.end(), {"path", "--undirected", "--graph", graph->string(), "--", text, to});
    } else if (action == "affected") {
        if (text.empty()) return fail("affected needs text: the name whose dependents to list");
        argv.insert(argv.end(), {"affected", "--graph", graph->string(), "--", text});
    } else if (action == "hubs") {
        argv.insert(argv.end(), {"god-nodes", "--top", "15", "--graph", graph->string()});
    } else {
        return fail("unknown action " + action + ": use query, explain, path, affected or hubs");
    }
    command.cwd = root.string();
    auto ran = TRY(run_brain_tool_process(std::move(command), k_graph_query_time_limit, {}));

    std::string answer(text::trim(ran.output));
    if (answer.size() > 12000) answer = std::string(text::cut_bytes(answer, 12000)) + "\n[cut short]";
    const bool found = ran.code && (*ran.code == 0 || *ran.code == 3);
    if (!found && answer.empty()) answer = "Nothing in the graph matches that.";
    nlohmann::json age = nullptr;
    struct stat st {};
    if (::stat(graph->c_str(), &st) == 0) {
        const auto now_s = static_cast<std::int64_t>(runtime::clock().wall_ms() / 1000);
        if (st.st_mtim.tv_sec <= now_s) age = (now_s - st.st_mtim.tv_sec) / 60;
    }
    return nlohmann::json{{"ok", true},        {"action", action}, {"text", text},   {"to", to},
                          {"found", found},    {"graphAgeMinutes", age}, {"answer", answer}};
}

}  // namespace brind::knowledge
