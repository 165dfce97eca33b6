#include "bridge/codex/codex_probe.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "bridge/base/driver_json.hpp"
#include "bridge/programs/probe_child.hpp"
#include "platform/process_lines.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

namespace {

using CodexResponses = runtime::Receiver<Json>;
using CodexClock = std::chrono::steady_clock;

// The answer whose "id" is the text `id`; none at the deadline or once the reader is gone.
std::optional<Json> codex_probe_wait(CodexResponses& receiver, CodexClock::time_point deadline, std::string_view id) {
    for (;;) {
        auto got = receiver.recv_until(deadline);
        if (got.status != runtime::RecvStatus::value) return std::nullopt;
        const std::string* answered = string_of(find_member(*got.value, "id"));
        if (answered && *answered == id) return std::move(*got.value);
    }
}

void codex_write_request(process::Child& child, const Json& request) {
    // A failed write is not looked at: the wait for its answer runs out instead.
    (void)child.write_stdin(request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

Json codex_rpc_request(std::string_view id, std::string_view method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json codex_result_or_null(const Json& response) {
    const Json* result = find_member(response, "result");
    return result ? *result : Json(nullptr);
}

bool codex_has_error(const Json& response) {
    const Json* error = find_member(response, "error");
    return error && !error->is_null();
}

std::int64_t codex_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

std::string codex_plan_label(const Json* plan_type) {
    const std::string* plan = string_of(plan_type);
    if (!plan) return "ChatGPT Subscription";
    const std::string& p = *plan;
    if (p == "go") return "ChatGPT Go Subscription";
    if (p == "free") return "ChatGPT Free Subscription";
    if (p == "plus") return "ChatGPT Plus Subscription";
    if (p == "team") return "ChatGPT Business Subscription";
    if (p == "pro" || p == "promax" || p == "prolite") return "ChatGPT Pro Subscription";
    if (p.find("business") != std::string::npos) return "ChatGPT Business Subscription";
    if (p.size() <= 2) return "ChatGPT Subscription";
    if (p.starts_with("ent")) return "ChatGPT Enterprise Subscription";
    if (p.starts_with("edu")) return "ChatGPT Edu Subscription";
    return "ChatGPT Subscription";
}

std::optional<std::string> codex_account_label(const Json& account) {
    const std::string* type = string_of(find_path(account, "account.type"));
    if (!type) return std::nullopt;
    if (*type == "gcp") return "Google Cloud";
    if (*type == "apiKey") return "OpenAI API Key";
    if (*type == "amazonBedrock") return "Amazon Bedrock";
    if (*type == "chatgpt") return codex_plan_label(find_path(account, "account.planType"));
    return std::nullopt;
}

}  // namespace

void read_rpc_responses(process::UniqueFd out, runtime::Sender<Json> sender) {
    process::LineReader reader(std::move(out));
    for (;;) {
        process::LineRead line = reader.read_line_capped(process::k_json_line_cap);
        if (!line.is_line()) break;
        auto value = parse_driver_line(trim(line.text));
        if (!value) continue;
        if (value->is_object() && value->contains("method")) continue;
        if (!sender.send(std::move(*value))) break;
    }
    reader.close();
    sender.reset();
}

std::vector<std::string> codex_model_efforts(const Json& efforts) {
    std::vector<std::string> out;
    if (!efforts.is_array()) return out;
    for (const Json& e : efforts)
        if (const std::string* level = string_of(find_member(e, "reasoningEffort"))) out.push_back(*level);
    return out;
}

std::optional<CodexModelEntry> parse_codex_model(const Json& entry) {
    if (flag_of(find_member(entry, "hidden")) == true) return std::nullopt;
    const std::string* id = string_of(find_member(entry, "model"));
    if (!id) id = string_of(find_member(entry, "id"));
    if (!id || id->empty()) return std::nullopt;
    CodexModelEntry out;
    out.model.value = *id;
    const Json* efforts = find_member(entry, "supportedReasoningEfforts");
    out.model.efforts = efforts ? codex_model_efforts(*efforts) : std::vector<std::string>{};
    const std::string* display = string_of(find_member(entry, "displayName"));
    out.model.label = display && !display->empty() ? *display : *id;
    out.model.description = string_or(find_member(entry, "description"));
    out.model.fast = false;
    out.is_default = flag_of(find_member(entry, "isDefault")) == true;
    return out;
}

std::vector<BridgeModel> codex_models(const std::vector<Json>& pages) {
    std::vector<CodexModelEntry> entries;
    std::set<std::string> seen;
    for (const Json& page : pages) {
        const Json* data = find_member(page, "data");
        if (!data || !data->is_array()) continue;
        for (const Json& e : *data)
            if (auto parsed = parse_codex_model(e); parsed && seen.insert(parsed->model.value).second)
                entries.push_back(std::move(*parsed));
    }
    std::ranges::stable_partition(entries, [](const CodexModelEntry& e) { return e.is_default; });
    std::vector<BridgeModel> models;
    models.reserve(entries.size());
    for (auto& e : entries) models.push_back(std::move(e.model));
    return models;
}

ProviderAuth codex_sign_in(const Json& account) {
    ProviderAuth auth;
    if (const Json* error = find_member(account, "_error"); error && !error->is_null()) {
        auth.status = "unauthenticated";
        return auth;
    }
    const Json* inner = find_member(account, "account");
    if ((!inner || inner->is_null()) && flag_of(find_member(account, "requiresOpenaiAuth")) == true) {
        auth.status = "unauthenticated";
        return auth;
    }
    auth.status = "authenticated";
    auth.label = codex_account_label(account);
    return auth;
}

std::optional<std::string> codex_version(const Json& initialize) {
    const std::string* agent = string_of(find_member(initialize, "userAgent"));
    if (!agent) return std::nullopt;
    const std::size_t slash = agent->find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(*agent).substr(slash + 1);
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < rest.size();) {
        const auto decoded = text::decode_char(rest, pos);
        const std::size_t len = decoded.len ? decoded.len : 1;
        const bool space = decoded.valid && text::is_unicode_space(decoded.value);
        if (space && start != std::string_view::npos) return std::string(rest.substr(start, pos - start));
        if (!space && start == std::string_view::npos) start = pos;
        pos += len;
    }
    if (start == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(start));
}

namespace {

// What the app server answered the probe: its opening, its account, the pages of its models
// and, when asked, its rate limits.
struct CodexProbeAnswers {
    Json initialize = nullptr;
    Json account = nullptr;
    std::vector<Json> pages;
    std::optional<Json> limits;
};

// The pages of model/list, each after the last one's cursor, at most k_codex_model_pages;
// false when one was not answered. The pages end at a cursor that is no text, empty, or seen
// before: a program that hands back the same cursor would otherwise list its models again
// and again.
bool read_codex_model_pages(process::Child& child, CodexResponses& receiver, CodexClock::time_point deadline,
                            std::vector<Json>& pages) {
    Json cursor = nullptr;
    std::set<std::string> cursors;
    for (std::size_t n = 0; n < k_codex_model_pages; ++n) {
        const std::string id = "models-" + std::to_string(n);
        codex_write_request(child, codex_rpc_request(id, "model/list", Json{{"limit", 100}, {"cursor", cursor}}));
        auto page = codex_probe_wait(receiver, deadline, id);
        if (!page) return false;
        pages.push_back(codex_result_or_null(*page));
        const std::string* next = string_of(find_member(pages.back(), "nextCursor"));
        if (!next || next->empty() || !cursors.insert(*next).second) break;
        cursor = *next;
    }
    return true;
}

// Asks the probe's questions in order until one goes unanswered within `wait` of the first;
// the failure's text, or none.
std::optional<std::string> ask_codex_probe(process::Child& child, CodexResponses& receiver,
                                           std::chrono::milliseconds wait, bool include_usage,
                                           CodexProbeAnswers& answers) {
    codex_write_request(child, codex_rpc_request("init", "initialize",
                                     Json{{"clientInfo", {{"name", "brindlemarsh"}, {"title", "BRINDLEMARSH"}, {"version", "0.1.0"}}},
                                          {"capabilities", {{"experimentalApi", true}}}}));
    const auto deadline = CodexClock::now() + wait;
    auto init = codex_probe_wait(receiver, deadline, "init");
    if (!init) return std::string(k_codex_no_answer);
    if (codex_has_error(*init)) return "Codex could not start: " + string_or(find_path(*init, "error.message"));
    answers.initialize = codex_result_or_null(*init);
    codex_write_request(child, Json{{"jsonrpc", "2.0"}, {"method", "initialized"}});

    codex_write_request(child, codex_rpc_request("account", "account/read", Json{{"refreshToken", false}}));
    auto read = codex_probe_wait(receiver, deadline, "account");
    if (!read) return std::string(k_codex_no_answer);
    answers.account = codex_has_error(*read) ? Json{{"_error", (*read)["error"]}} : codex_result_or_null(*read);

    if (!read_codex_model_pages(child, receiver, deadline, answers.pages)) return std::string(k_codex_no_answer);

    if (include_usage) {
        codex_write_request(child, codex_rpc_request("limits", "account/rateLimits/read", nullptr));
        if (auto answer = codex_probe_wait(receiver, deadline, "limits"))
            if (const Json* result = find_member(*answer, "result"); result && result->is_object())
                answers.limits = *result;
    }
    return std::nullopt;
}

ProbeReport codex_probe_report(const CodexProbeAnswers& answers, bool include_usage) {
    ProbeReport report;
    report.models = codex_models(answers.pages);
    ProviderAuth auth = codex_sign_in(answers.account);
    report.auth_status = std::move(auth.status);
    report.auth_label = std::move(auth.label);
    if (const std::string* email = string_of(find_path(answers.account, "account.email"))) report.email = *email;
    report.version = codex_version(answers.initialize);
    if (include_usage) report.usage_limits = codex_usage_limits(answers.limits, codex_now_ms());
    report.can_sign_out = false;
    return report;
}

}  // namespace

Result<ProbeReport> probe_codex(const std::vector<std::string>& row_args, const ProbeRequest& request,
                                std::chrono::milliseconds wait) {
    std::vector<std::string> args = row_args;
    args.insert(args.end(), request.agent_args.begin(), request.agent_args.end());
    CodexResponses receiver;
    auto started = start_probe_child<Json>(
        request, args, read_rpc_responses, receiver,
        {.start = "start Codex", .no_output = "Codex stdout", .reader = "start the Codex probe's reader"});
    if (!started) return fail(std::move(started.error()));
    process::Child& child = **started;

    CodexProbeAnswers answers;
    std::optional<std::string> failure =
        ask_codex_probe(child, receiver, wait, request.include_usage, answers);
    child.close_stdin();
    process::kill_process_group(child);
    receiver.close();
    if (failure) return fail(std::move(*failure));
    return codex_probe_report(answers, request.include_usage);
}

}  // namespace brind::bridge
