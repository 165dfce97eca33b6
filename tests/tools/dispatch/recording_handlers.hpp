#pragma once
// A handler table whose every handler records what reached it and answers {"arm": label},
// for the modules whose real handlers are not part of these tests.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/call/tool_handlers.hpp"

namespace brind::tools::testing {

struct RecordedCall {
    std::string arm;  // "files:read_file", "pane.run_action:click", "knowledge.remember"...
    nlohmann::json args;
    std::optional<std::string> project;  // for the handlers that are given one
};

class Recorder {
public:
    nlohmann::json record(std::string arm, const nlohmann::json& args, std::optional<std::string> project = {}) {
        std::lock_guard lock(mutex_);
        calls_.push_back({arm, args, std::move(project)});
        return nlohmann::json{{"arm", std::move(arm)}};
    }
    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
};

inline ToolHandlers recording_handlers(Recorder& r) {
    using nlohmann::json;
    auto ctx_tool = [&r](std::string label) -> ContextTool {
        return [&r, label](const ToolContext&, std::string_view name, const json& a) -> ToolResult {
            return r.record(label + ":" + std::string(name), a);
        };
    };
    auto ctx_args = [&r](std::string label) -> ContextArgsTool {
        return [&r, label](const ToolContext&, const json& a) -> ToolResult { return r.record(label, a); };
    };
    auto args_tool = [&r](std::string label) -> ArgsTool {
        return [&r, label](const json& a) -> ToolResult { return r.record(label, a); };
    };
    auto stoppable = [&r](std::string label) -> StoppableTool {
        return [&r, label](const json& a, const runtime::CancelToken&) -> ToolResult { return r.record(label, a); };
    };
    ToolHandlers h;
    h.connectors.call = [&r](std::string_view name, const json& a) -> ToolResult {
        return r.record("connectors.call:" + std::string(name), a);
    };
    h.search.web_search = stoppable("search.web_search");
    h.search.read_page = stoppable("search.read_page");
    h.pane.run_action = [&r](const ToolContext&, std::string_view action, const json& a) -> ToolResult {
        return r.record("pane.run_action:" + std::string(action), a);
    };
    h.pane.sequence = ctx_args("pane.sequence");
    h.pane.upload = ctx_args("pane.upload");
    h.pane.screenshot = ctx_args("pane.screenshot");
    h.pane.after_open = [](const ToolContext&, const json&, json result) {
        result["afterOpen"] = true;
        return result;
    };
    h.pane.after_action = [](const ToolContext&, const json&, json result) {
        result["afterAction"] = true;
        return result;
    };
    h.desktop.tool = ctx_tool("desktop.tool");
    h.chrome = ctx_tool("chrome");
    h.media = [&r](std::string_view name, const json& a, const std::optional<std::string>& project,
                   const runtime::CancelToken&) -> ToolResult {
        return r.record("media:" + std::string(name), a, project);
    };
    h.knowledge.remember = [&r](const json& a, const std::optional<std::string>& project) -> ToolResult {
        return r.record("knowledge.remember", a, project);
    };
    h.knowledge.skill_tools = [&r](std::string_view name, const json& a,
                                   const std::optional<std::string>& project) -> ToolResult {
        return r.record("knowledge.skill_tools:" + std::string(name), a, project);
    };
    h.chat_files = ctx_tool("chat_files");
    h.viewing = ctx_tool("viewing");
    h.knowledge_graph = ctx_args("knowledge_graph");
    h.take_screenshot = ctx_args("take_screenshot");
    h.update_plan = args_tool("update_plan");
    h.request_full_power = args_tool("request_full_power");
    h.files = ctx_tool("files");
    h.commands = ctx_tool("commands");
    h.git = ctx_tool("git");
    h.project_check = ctx_tool("project_check");
    h.use_skill = ctx_tool("use_skill");
    h.delegation = ctx_tool("delegation");
    return h;
}

}  // namespace brind::tools::testing
