#include "driver_registry.hpp"

#include <stdexcept>
#include <string>
#include <nlohmann/json.hpp>

#include "bridge/acp/acp_driver.hpp"
#include "bridge/claude/claude_driver.hpp"
#include "bridge/codex/codex_driver.hpp"
#include "bridge/pi/pi_driver.hpp"
#include "platform/json.hpp"
#include "sample_driver.hpp"

namespace brind::bridge::rig {
namespace {

// Opened, acknowledged, a turn running, a question pending.
void warm_up_sample(ProtocolDriver& driver) {
    const TurnSettings settings{.model = "m1"};
    driver.launch_args(std::nullopt, Mode::ask, settings);
    for (const auto& id : driver.open("/work", std::nullopt, Mode::ask, settings).await_ids)
        driver.on_line(R"({"id":")" + id + R"(","result":{"session":"s-1"}})");
    driver.prompt("hello", settings);
    driver.on_line(R"({"method":"chunk","params":{"text":"Hi"}})");
    driver.on_line(R"({"id":"q1","method":"ask","params":{"tool":"Bash","input":{"command":"ls"}}})");
}

bool sample_answers_yes(const nlohmann::json& line) {
    const auto* allow = line.is_object() && line.contains("result") && line["result"].is_object()
                            ? &line["result"]
                            : nullptr;
    return allow && allow->contains("allow") && (*allow)["allow"] != false;
}

// Started, its session known, a reply streaming, a tool's permission asked.
void warm_up_claude(ProtocolDriver& driver) {
    const TurnSettings settings{.model = "m1"};
    driver.launch_args(std::nullopt, Mode::ask, settings);
    driver.open("/work", std::nullopt, Mode::ask, settings);
    driver.on_line(R"({"type":"system","subtype":"init","session_id":"cli-1","model":"m1"})");
    driver.prompt("hello", settings);
    driver.on_line(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1"}}})");
    driver.on_line(
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})");
    driver.on_line(R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":9,"post_tokens":4}})");
    driver.on_line(
        R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})");
}

bool claude_answers_yes(const nlohmann::json& line) {
    const nlohmann::json* answer = line.is_object() ? &line : nullptr;
    for (const char* key : {"response", "response"}) {
        if (!answer || !answer->is_object() || !answer->contains(key)) return false;
        answer = &(*answer)[key];
    }
    return answer->is_object() && answer->contains("behavior") && (*answer)["behavior"] == "allow";
}

// Opened on thread "th-1", a turn started with its id unknown, a reply streaming, a command
// approval pending with the user.
void warm_up_codex(ProtocolDriver& driver) {
    const TurnSettings settings{.model = "m1"};
    driver.launch_args(std::nullopt, Mode::ask, settings);
    driver.open("/work", std::nullopt, Mode::ask, settings);
    driver.on_line(R"({"jsonrpc":"2.0","id":1,"result":{"userAgent":"codex/1.0"}})");
    driver.on_line(R"({"jsonrpc":"2.0","id":2,"result":{"account":{"type":"apiKey"},"requiresOpenaiAuth":true}})");
    driver.on_line(R"({"jsonrpc":"2.0","id":3,"result":{"thread":{"id":"th-1"},"model":"m1"}})");
    driver.prompt("hello", settings);
    driver.on_line(R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"th-1","itemId":"msg-1","delta":"Hi"}})");
    driver.on_line(
        R"({"jsonrpc":"2.0","id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","itemId":"c1","command":"ls","cwd":"/work"}})");
}

bool codex_answers_yes(const nlohmann::json& line) {
    if (!line.is_object() || !line.contains("result") || !line["result"].is_object()) return false;
    const nlohmann::json& result = line["result"];
    if (result.contains("decision")) return result["decision"].is_string() && result["decision"] != "decline";
    return result.contains("permissions") && result["permissions"].is_object() && !result["permissions"].empty();
}

// Initialized, its session open and the marker passed, a reply streaming, a permission asked.
void warm_up_acp(ProtocolDriver& driver) {
    const TurnSettings settings{.model = "m1"};
    driver.launch_args(std::nullopt, Mode::ask, settings);
    driver.open("/work", std::nullopt, Mode::ask, settings);
    driver.on_line(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{}}})");
    driver.on_line(
        R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"acp-1","models":{"currentModelId":"m1","availableModels":[{"modelId":"m1"}]}}})");
    driver.prompt("hello", settings);
    driver.on_line(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}})");
    driver.on_line(
        R"({"jsonrpc":"2.0","id":"q1","method":"session/request_permission","params":{"sessionId":"acp-1","toolCall":{"toolCallId":"t1","kind":"execute","title":"ls"},"options":[{"kind":"allow_once","optionId":"yes"},{"kind":"reject_once","optionId":"no"}]}})");
}

bool acp_answers_yes(const nlohmann::json& line) {
    const auto* outcome = line.is_object() && line.contains("result") && line["result"].is_object() &&
                                  line["result"].contains("outcome") && line["result"]["outcome"].is_object()
                              ? &line["result"]["outcome"]
                              : nullptr;
    return outcome && outcome->value("optionId", "") == "yes";
}

// Its state read, a run started streaming, an extension's confirm put to the user.
void warm_up_pi(ProtocolDriver& driver) {
    const TurnSettings settings{.model = "p/m1"};
    driver.launch_args(std::nullopt, Mode::ask, settings);
    driver.open("/work", std::nullopt, Mode::ask, settings);
    driver.on_line(
        R"({"type":"response","id":"bm-1","command":"get_state","success":true,"data":{"sessionId":"pi-1","model":{"provider":"p","id":"m1","contextWindow":1000}}})");
    driver.prompt("hello", settings);
    driver.on_line(R"({"type":"agent_start"})");
    driver.on_line(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi"}})");
    driver.on_line(R"({"type":"extension_ui_request","id":"q1","method":"confirm","title":"Go on?"})");
}

bool pi_answers_yes(const nlohmann::json& line) {
    if (!line.is_object() || line.value("type", "") != "extension_ui_response") return false;
    return (line.contains("confirmed") && line["confirmed"] == true) || line.contains("value");
}

}  // namespace

const std::vector<RegisteredDriver>& registered_drivers() {
    static const std::vector<RegisteredDriver> drivers{
        {.name = "sample",
         .make = make_sample_driver,
         .for_chat = [](const std::string& chat) -> std::unique_ptr<ProtocolDriver> {
             return std::make_unique<SampleDriver>(chat);
         },
         .warm_up = warm_up_sample,
         .follow_up = {R"({"id":"bm-3","result":{}})", R"({"method":"chunk","params":{"text":" there"}})",
                       R"({"method":"done","params":{"usage":{"input":5,"output":2}}})"},
         .answers_yes = sample_answers_yes},
        {.name = "claude",
         .make = [] { return std::make_unique<ClaudeDriver>("s1", false); },
         .warm_up = warm_up_claude,
         .follow_up = {R"({"type":"control_response","response":{"subtype":"success","request_id":"s1-bm-1"}})",
                       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":" there"}}})",
                       R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hi there"}]}})",
                       R"({"type":"result","subtype":"success","is_error":false,"result":"Hi there","usage":{"input_tokens":5,"output_tokens":2}})"},
         .answers_yes = claude_answers_yes},
        {.name = "codex",
         .make = [] { return std::make_unique<CodexDriver>("s1", std::vector<std::string>{"app-server"}); },
         .for_chat = [](const std::string& chat) -> std::unique_ptr<ProtocolDriver> {
             return std::make_unique<CodexDriver>(chat, std::vector<std::string>{"app-server"});
         },
         .warm_up = warm_up_codex,
         .follow_up = {R"({"jsonrpc":"2.0","id":4,"result":{"turn":{"id":"t1"}}})",
                       R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"th-1","itemId":"msg-1","delta":" there"}})",
                       R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"t1","status":"completed"}}})"},
         .answers_yes = codex_answers_yes},
        {.name = "acp",
         .make = [] { return std::make_unique<AcpDriver>("s1", std::vector<std::string>{"acp"}, "Agent"); },
         .for_chat = [](const std::string& chat) -> std::unique_ptr<ProtocolDriver> {
             return std::make_unique<AcpDriver>(chat, std::vector<std::string>{"acp"}, "Agent");
         },
         .warm_up = warm_up_acp,
         .follow_up = {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" there"}}}})",
                       R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":2}}})"},
         .answers_yes = acp_answers_yes},
        {.name = "pi",
         .make = [] { return std::make_unique<PiDriver>(std::vector<std::string>{"--mode", "rpc"}, "s1"); },
         .for_chat = [](const std::string& chat) -> std::unique_ptr<ProtocolDriver> {
             return std::make_unique<PiDriver>(std::vector<std::string>{"--mode", "rpc"}, chat);
         },
         .warm_up = warm_up_pi,
         .follow_up = {R"({"type":"response","id":"bm-2","command":"prompt","success":true})",
                       R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":" there"}})",
                       R"({"type":"message_end","message":{"role":"assistant","content":"Hi there","usage":{"input":5,"output":2}}})",
                       R"({"type":"agent_settled"})"},
         .answers_yes = pi_answers_yes},
    };
    return drivers;
}

const RegisteredDriver& registered_driver(std::string_view name) {
    for (const auto& driver : registered_drivers())
        if (driver.name == name) return driver;
    // The fuzz target links this file without GoogleTest; a test that asks for a missing
    // driver fails on the exception.
    throw std::logic_error("no registered driver " + std::string(name));
}

bool writes_as_json(const nlohmann::json& value) {
    try {
        const std::string text = value.dump();  // throws on invalid UTF-8
        return brind::json::parse_strict(text).has_value();
    } catch (...) {
        return false;
    }
}

}  // namespace brind::bridge::rig
