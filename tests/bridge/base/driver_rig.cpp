#include "driver_rig.hpp"

#include <string>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::bridge::rig {
namespace {

using nlohmann::json;

struct OwnOutputJson {
    json operator()(const agent::AgentEvent& event) const {
        auto parsed = brind::json::parse_strict(agent::to_json_text(event));
        return parsed ? std::move(*parsed) : json("unwritable event");
    }
    json operator()(const PermissionRequest& r) const {
        return {{"kind", "permission_request"}, {"request_id", r.request_id}, {"tool", r.tool}, {"input", r.input}};
    }
    json operator()(const ModelList& m) const { return {{"kind", "model_list"}, {"models", m.models}}; }
    json operator()(const ContextWindow& c) const {
        return {{"kind", "context_window"}, {"model", c.model}, {"window", c.window}};
    }
    json operator()(const RateLimits& r) const { return {{"kind", "rate_limits"}, {"payload", r.payload}}; }
    json operator()(const TurnDone&) const { return {{"kind", "turn_done"}}; }
    json operator()(const Acknowledged& a) const { return {{"kind", "acknowledged"}, {"id", a.id}}; }
    json operator()(const Send& s) const { return {{"kind", "send"}, {"message", s.message}}; }
    json operator()(const Fatal& f) const { return {{"kind", "fatal"}, {"message", f.message}}; }
};

std::optional<std::string> optional_text(const json& step, const char* key) {
    const auto it = step.find(key);
    if (it == step.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_arg(const json& step, const char* key) { return optional_text(step, key).value_or(""); }

Mode mode_arg(const json& step) {
    const auto it = step.find("mode");
    const unsigned n = it != step.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0;
    return n <= 3 ? static_cast<Mode>(n) : Mode::ask;
}

TurnSettings settings_arg(const json& step, const char* key) {
    const auto it = step.find(key);
    return it == step.end() ? TurnSettings{} : settings_from_json(*it);
}

std::optional<std::string> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

json string_list(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& t : texts) out.push_back(t);
    return out;
}

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Runs one step; the name of what ran goes to `what`. None when the step is not one the rig
// knows.
std::optional<json> run_step(ProtocolDriver& driver, const json& step, std::string& what) {
    if (const auto child = optional_text(step, "child")) {
        what = "child line";
        json out = outputs_json(driver.on_line(*child));
        driver.session_id();  // as the reader asks after every line
        return out;
    }
    if (const auto hex = optional_text(step, "hex")) {
        const auto bytes = hex_bytes(*hex);
        if (!bytes) return std::nullopt;
        what = "child bytes";
        json out = outputs_json(driver.on_line(*bytes));
        driver.session_id();
        return out;
    }
    const auto call = optional_text(step, "call");
    if (!call) return std::nullopt;
    what = "call " + *call;
    if (*call == "launch_args")
        return string_list(driver.launch_args(optional_text(step, "resume"), mode_arg(step), settings_arg(step, "settings")));
    if (*call == "open")
        return batch_json(driver.open(text_arg(step, "cwd"), optional_text(step, "resume"), mode_arg(step),
                                      settings_arg(step, "settings")));
    if (*call == "apply_settings")
        return batch_json(driver.apply_settings(settings_arg(step, "last"), settings_arg(step, "next")));
    if (*call == "needs_restart") return json(driver.needs_restart(settings_arg(step, "last"), settings_arg(step, "next")));
    if (*call == "prompt") return json(driver.prompt(text_arg(step, "text"), settings_arg(step, "settings")));
    if (*call == "interrupt") return json(driver.interrupt());
    if (*call == "answer") {
        const auto allow = step.find("allow");
        const auto input = step.find("input");
        return driver.answer(text_arg(step, "request_id"), allow != step.end() && allow->is_boolean() && allow->get<bool>(),
                             input == step.end() ? json(nullptr) : *input);
    }
    if (*call == "session_id") return optional_json(driver.session_id());
    return std::nullopt;
}

}  // namespace

json output_json(const DriverOutput& output) { return std::visit(OwnOutputJson{}, output); }

json outputs_json(const DriverOutputs& outputs) {
    json out = json::array();
    for (const auto& o : outputs) out.push_back(output_json(o));
    return out;
}

json batch_json(const SetupBatch& batch) {
    return {{"messages", json(batch.messages)}, {"await_ids", string_list(batch.await_ids)}};
}

TurnSettings settings_from_json(const json& settings) {
    TurnSettings s;
    if (!settings.is_object()) return s;
    s.model = optional_text(settings, "model");
    s.effort = optional_text(settings, "effort");
    const auto fast = settings.find("fast");
    s.fast = fast != settings.end() && fast->is_boolean() && fast->get<bool>();
    return s;
}

::testing::AssertionResult replay_transcript(ProtocolDriver& driver, const std::filesystem::path& file) {
    auto text = files::read_file(file);
    if (!text) return ::testing::AssertionFailure() << file << ": " << text.error().message();
    bridge_id_counter().reset_for_tests();
    std::optional<json> last;
    std::string last_what;
    std::size_t last_line = 0;
    std::size_t number = 0;
    for (std::string_view line : text::split(*text, "\n")) {
        ++number;
        if (text::trim(line).empty()) continue;
        auto step = brind::json::parse_strict(line);
        if (!step || !step->is_object())
            return ::testing::AssertionFailure() << file.filename() << " line " << number << ": not a JSON object";
        if (const auto expect = step->find("expect"); expect != step->end()) {
            if (!last)
                return ::testing::AssertionFailure() << file.filename() << " line " << number << ": nothing to expect of";
            if (*last != *expect)
                return ::testing::AssertionFailure()
                       << file.filename() << " line " << last_line << " (" << last_what << ") differs\n  expected "
                       << brind::json::to_compact(*expect) << "\n  got      " << brind::json::to_compact(*last);
            last.reset();
            continue;
        }
        last = run_step(driver, *step, last_what);
        last_line = number;
        if (!last)
            return ::testing::AssertionFailure() << file.filename() << " line " << number << ": not a transcript step";
    }
    return ::testing::AssertionSuccess();
}

json observe(ProtocolDriver& driver, const std::vector<std::string>& follow_up) {
    const TurnSettings now{.model = "rig-model", .effort = "high", .fast = false};
    const TurnSettings next{.model = "rig-other", .effort = "low", .fast = true};
    json seen = json::array();
    seen.push_back(optional_json(driver.session_id()));
    seen.push_back(driver.needs_restart(now, next));
    seen.push_back(batch_json(driver.apply_settings(now, next)));
    seen.push_back(json(driver.interrupt()));
    seen.push_back(driver.answer("rig-request", false, json::object()));
    for (const auto& line : follow_up) seen.push_back(outputs_json(driver.on_line(line)));
    seen.push_back(json(driver.prompt("rig prompt", now)));
    seen.push_back(optional_json(driver.session_id()));
    return seen;
}

}  // namespace brind::bridge::rig
