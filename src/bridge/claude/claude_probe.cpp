#include "bridge/claude/claude_probe.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "bridge/claude/claude_driver.hpp"
#include "bridge/claude/claude_settings.hpp"
#include "bridge/base/driver_json.hpp"
#include "bridge/programs/probe_child.hpp"
#include "bridge/base/protocol_driver.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

namespace {

// One control response as the reader passes it on: the id it answers, and its payload or the
// program's error message.
struct ProbeMessage {
    std::string request_id;
    Json payload;
    std::optional<std::string> error;
};
using ProbeReceiver = runtime::Receiver<ProbeMessage>;

// An error answer's message: "error" as a text, else "error"."message", else a fixed phrase.
std::string error_message(const Json& response) {
    if (const std::string* e = string_of(find_member(response, "error"))) return *e;
    if (const std::string* m = string_of(find_path(response, "error.message"))) return *m;
    return "it answered with an error";
}

// Thread body. Owns the pipe and its sending side, so it may outlive the probe: it ends at the
// end of the stream, or at the first send after the probe gave up its receiver.
void read_claude_probe(process::UniqueFd out, runtime::Sender<ProbeMessage> sender) {
    process::LineReader reader(std::move(out));
    for (;;) {
        process::LineRead line = reader.read_line_capped(process::k_json_line_cap);
        if (!line.is_line()) break;
        auto value = parse_driver_line(trim(line.text));
        if (!value) continue;
        const std::string* type = string_of(find_member(*value, "type"));
        if (!type || *type != "control_response") continue;
        const Json* response = find_member(*value, "response");
        const Json r = response ? *response : Json(nullptr);
        ProbeMessage message{string_or(find_member(r, "request_id")), Json(nullptr), std::nullopt};
        if (const std::string* subtype = string_of(find_member(r, "subtype")); subtype && *subtype == "error")
            message.error = error_message(r);
        else if (const Json* inner = find_member(r, "response"))
            message.payload = *inner;
        else
            message.payload = r;
        if (!sender.send(std::move(message))) break;
    }
    reader.close();
    sender.reset();
}

// Sends one control request and waits for the answer to its id; none at the deadline or when
// the reader is gone.
std::optional<ProbeMessage> probe_control_exchange(process::Child& child, ProbeReceiver& receiver,
                                                   std::string_view subtype, std::chrono::milliseconds wait) {
    std::string id = bridge_id_counter().take_id();
    Json params = Json::object();
    if (subtype == "get_usage") params["skip_behaviors"] = true;
    const Json envelope = claude_control_request(id, subtype, std::move(params));
    (void)child.write_stdin(envelope.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto got = receiver.recv_until(deadline);
        if (got.status != runtime::RecvStatus::value) return std::nullopt;
        if (got.value->request_id == id) return std::move(*got.value);
    }
}

std::int64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

// The text of a member: a string whose trimmed content is not empty, used untrimmed.
const std::string* text_of(const Json& account, std::string_view key) {
    const std::string* s = string_of(find_member(account, key));
    return s && !trim(*s).empty() ? s : nullptr;
}

std::optional<double> number_of(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> reset_time(const Json& window) {
    const std::string* text = string_of(find_member(window, "resets_at"));
    if (!text) return std::nullopt;
    const auto ms = parse_iso_timestamp_ms(*text);
    return ms ? std::optional<std::string>(format_iso_utc_ms(*ms)) : std::nullopt;
}

struct FixedWindow {
    const char* member;
    const char* id;
    const char* kind;
    const char* label;
    std::uint64_t minutes;
};
constexpr FixedWindow k_fixed_windows[] = {
    {"five_hour", "five_hour", "session", "Session", 300},
    {"seven_day", "seven_day", "weekly", "Weekly", 10080},
};

}  // namespace

std::optional<BridgeModel> parse_claude_model(const Json::array_t& entries, std::size_t& cursor) {
    for (; cursor < entries.size(); ++cursor) {
        const Json& e = entries[cursor];
        const std::string* value = string_of(find_member(e, "value"));
        if (!value) continue;
        ++cursor;
        BridgeModel model;
        model.value = *value;
        if (const Json* levels = find_member(e, "supportedEffortLevels"); levels && levels->is_array())
            for (const Json& level : *levels)
                if (const std::string* s = string_of(&level)) model.efforts.push_back(*s);
        if (flag_of(find_member(e, "supportsEffort")) == false)
            model.efforts.clear();
        else if (!model.efforts.empty())
            model.efforts.emplace_back("ultrathink");
        model.label = string_or(find_member(e, "displayName"), *value);
        model.description = string_or(find_member(e, "description"));
        model.fast = flag_of(find_member(e, "supportsFastMode")) == true;
        return model;
    }
    return std::nullopt;
}

ProviderAuth claude_sign_in(const Json& account, bool custom_endpoint) {
    const auto signed_in = [](std::optional<std::string> label) {
        return ProviderAuth{.status = "authenticated", .label = std::move(label)};
    };
    if (custom_endpoint) return signed_in("Custom API endpoint");
    const std::string* provider = text_of(account, "apiProvider");
    if (provider && *provider == "bedrock") return signed_in("Amazon Bedrock");
    if (provider && *provider != "firstParty") return signed_in(*provider);
    if (const std::string* source = text_of(account, "apiKeySource"); source && *source != "none")
        return signed_in("Claude API key");
    const std::string* token = text_of(account, "tokenSource");
    if (token && *token == "apiKey") return signed_in("Claude API key");
    if (const std::string* plan = text_of(account, "subscriptionType"))
        return signed_in(text::starts_with_ci(*plan, "claude") ? *plan : "Claude " + *plan);
    if (text_of(account, "email")) return signed_in(std::nullopt);
    if (token && *token != "none") return signed_in(std::nullopt);
    if (token) return {.status = "unauthenticated", .label = std::nullopt};
    if (account.is_object() && account.empty()) return {.status = "unauthenticated", .label = std::nullopt};
    return {.status = "unknown", .label = std::nullopt};
}

std::string claude_model_window_id(std::string_view display_name) {
    std::string id = "seven_day_";
    for (std::size_t pos = 0; pos < display_name.size();) {
        const auto decoded = text::decode_char(display_name, pos);
        const char32_t c = decoded.value;
        if (decoded.valid && c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            id += static_cast<char>(c);
        else if (decoded.valid && c >= 'A' && c <= 'Z')
            id += static_cast<char>(c - 'A' + 'a');
        else
            id += '_';
        pos += decoded.len ? decoded.len : 1;
    }
    return id;
}

UsageLimits claude_usage_limits(const std::optional<Json>& usage, std::int64_t now_ms) {
    if (!usage) return usage_limits_probe_failed(now_ms, std::string(k_claude_no_limits));
    UsageLimits limits;
    limits.checked_at = format_iso_utc_ms(now_ms);
    if (flag_of(find_member(*usage, "rate_limits_available")) != true) {
        limits.unavailable = UsageUnavailable{.reason = "unsupported", .message = std::nullopt};
        return limits;
    }
    const Json* rl = find_member(*usage, "rate_limits");
    if (!rl || !rl->is_object()) return usage_limits_probe_failed(now_ms, std::string(k_claude_no_limits));
    for (const FixedWindow& row : k_fixed_windows) {
        const Json* w = find_member(*rl, row.member);
        const auto used = w ? number_of(find_member(*w, "utilization")) : std::nullopt;
        if (!used) continue;
        limits.windows.push_back(usage_window(row.id, row.kind, row.label, *used, row.minutes, reset_time(*w)));
    }
    if (const Json* scoped = find_member(*rl, "model_scoped"); scoped && scoped->is_array())
        for (const Json& entry : *scoped) {
            const std::string* name = string_of(find_member(entry, "display_name"));
            const auto used = number_of(find_member(entry, "utilization"));
            if (!name || !used) continue;
            limits.windows.push_back(usage_window(claude_model_window_id(*name), "weekly", "Weekly \u00b7 " + *name,
                                                  *used, 10080, reset_time(entry)));
        }
    if (const Json* extra = find_member(*rl, "extra_usage"); extra && flag_of(find_member(*extra, "is_enabled")) == true) {
        const auto cap = number_of(find_member(*extra, "monthly_limit"));
        if (cap && *cap == 0)
            limits.zero_spend_cap = true;
        else if (const auto used = number_of(find_member(*extra, "utilization")))
            limits.windows.push_back(usage_window("monthly_spend", "monthly", "Monthly spend", *used, std::nullopt,
                                                  std::nullopt));
    }
    return limits;
}

Result<ProbeReport> probe_claude(const ProbeRequest& request, const ClaudeProbeWaits& waits) {
    ProbeReceiver receiver;
    auto started = start_probe_child<ProbeMessage>(
        request, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
        read_claude_probe, receiver,
        {.start = "start the coding agent", .no_output = "agent stdout", .reader = "start the probe's reader"});
    if (!started) return fail(std::move(started.error()));
    process::Child& child = **started;

    const auto init = probe_control_exchange(child, receiver, "initialize", waits.initialize);
    std::optional<Json> usage;
    // After an error answer the probe fails whatever the limits say: they are not asked.
    if (request.include_usage && init && !init->error) {
        auto answer = probe_control_exchange(child, receiver, "get_usage", waits.usage);
        if (answer && !answer->error && !answer->payload.is_null()) usage = std::move(answer->payload);
    }
    child.close_stdin();
    process::kill_process_group(child);
    receiver.close();

    if (init && init->error) return fail("The coding agent could not start: " + *init->error);
    if (!init || !init->payload.is_object() || init->payload.empty() || !find_member(init->payload, "models"))
        return fail(std::string(k_claude_no_answer));
    const Json& answer = init->payload;

    ProbeReport report;
    if (const Json* models = find_member(answer, "models"); models && models->is_array()) {
        const auto& entries = models->get_ref<const Json::array_t&>();
        std::size_t cursor = 0;
        while (auto model = parse_claude_model(entries, cursor)) report.models.push_back(std::move(*model));
    }
    const Json* found = find_member(answer, "account");
    const Json account = found ? *found : Json(nullptr);
    // One rule for the configuration folder everywhere: the lookup's own.
    ProviderAuth auth = claude_sign_in(account, claude_settings_base_url(request.env, std::nullopt));
    report.auth_status = std::move(auth.status);
    report.auth_label = std::move(auth.label);
    if (const std::string* email = string_of(find_member(account, "email")); email && !email->empty())
        report.email = *email;
    if (request.include_usage) report.usage_limits = claude_usage_limits(usage, now_unix_ms());
    return report;
}

}  // namespace brind::bridge
