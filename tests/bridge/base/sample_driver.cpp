#include "sample_driver.hpp"

#include "bridge/base/driver_json.hpp"

namespace brind::bridge::rig {

using nlohmann::json;
using agent::AgentEvent;

json SampleDriver::request(std::string method, json params) {
    std::string id = bridge_id_counter().take_id();
    pending_[id] = method;
    return {{"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
}

std::vector<std::string> SampleDriver::do_launch_args(const std::optional<std::string>& resume_id, Mode,
                                                      const TurnSettings&) {
    std::vector<std::string> args{"--rpc"};
    if (resume_id) args.push_back("--resume=" + *resume_id);
    return args;
}

SetupBatch SampleDriver::do_open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                                 const TurnSettings& settings) {
    json params{{"cwd", cwd}, {"mode", static_cast<unsigned>(mode)}, {"model", settings.model.value_or("")}};
    if (resume_id) params["resume"] = *resume_id;
    json open = request("open", std::move(params));
    std::string id = open["id"];
    return {.messages = {std::move(open)}, .await_ids = {std::move(id)}};
}

DriverOutputs SampleDriver::do_on_line(std::string_view line) {
    const auto message = parse_driver_line(line);
    if (!message || !message->is_object()) return {};
    const json* params = find_member(*message, "params");
    const std::string* method = string_of(find_member(*message, "method"));
    const std::string* id = string_of(find_member(*message, "id"));
    if (!method) {
        if (id && (find_member(*message, "result") || find_member(*message, "error"))) return on_response(*id, *message);
        return {};
    }
    if (*method == "chunk") {
        const std::string* text = params ? string_of(find_member(*params, "text")) : nullptr;
        if (!turn_active_ || !text || text->empty()) return {};
        turn_text_ += *text;
        return {AgentEvent{chat_session_, AgentEvent::AssistantChunk{*text, std::nullopt}}};
    }
    if (*method == "done") return on_done(params ? *params : json());
    if (*method == "ask") {
        const std::string* tool = params ? string_of(find_member(*params, "tool")) : nullptr;
        if (!id || !tool) return {};
        const json* input = find_member(*params, "input");
        return {PermissionRequest{*id, *tool, input ? *input : json::object()}};
    }
    return {};
}

DriverOutputs SampleDriver::on_response(const std::string& id, const json& message) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return {};
    const std::string method = std::move(it->second);
    pending_.erase(it);
    DriverOutputs out{Acknowledged{id}};
    if (method == "open") {
        if (const std::string* session = string_of(find_path(message, "result.session"))) session_ = *session;
    }
    if (method == "prompt" && find_member(message, "error") && turn_active_) {
        turn_active_ = false;
        turn_text_.clear();
        out.push_back(AgentEvent{chat_session_, AgentEvent::Error{string_or(find_path(message, "error.message"), "failed"),
                                                                  "bridge_failed"}});
        out.push_back(TurnDone{});
    }
    return out;
}

DriverOutputs SampleDriver::on_done(const json& params) {
    if (!turn_active_) return {};
    turn_active_ = false;
    DriverOutputs out;
    const std::uint64_t input = count_or(find_path(params, "usage.input"), 0);
    const std::uint64_t output = count_or(find_path(params, "usage.output"), 0);
    if (input != 0 || output != 0)
        out.push_back(AgentEvent{chat_session_, AgentEvent::CallUsage{input, 0, output, std::nullopt}});
    out.push_back(AgentEvent{chat_session_, AgentEvent::Completed{std::exchange(turn_text_, {}), false}});
    out.push_back(TurnDone{});
    return out;
}

SetupBatch SampleDriver::do_apply_settings(const TurnSettings& last, const TurnSettings& next) {
    if (last.model == next.model) return {};
    json set = request("set_model", {{"model", next.model.value_or("")}});
    std::string id = set["id"];
    return {.messages = {std::move(set)}, .await_ids = {std::move(id)}};
}

bool SampleDriver::do_needs_restart(const TurnSettings& last, const TurnSettings& next) { return last.fast != next.fast; }

std::vector<json> SampleDriver::do_prompt(std::string_view text, const TurnSettings&) {
    turn_active_ = true;
    turn_text_.clear();
    return {request("prompt", {{"text", text}})};
}

std::vector<json> SampleDriver::do_interrupt() {
    if (!turn_active_) return {};
    return {json{{"method", "cancel"}}};
}

json SampleDriver::do_answer(std::string_view request_id, bool allow, const json&) {
    return {{"id", request_id}, {"result", {{"allow", allow}}}};
}

std::unique_ptr<ProtocolDriver> make_sample_driver() { return std::make_unique<SampleDriver>("chat-1"); }

}  // namespace brind::bridge::rig
