#include "bridge/codex/codex_driver.hpp"

#include <utility>

#include "bridge/base/driver_json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

namespace {

// An effort the program is sent: present, not empty, not "ultrathink" (a word of another
// program's prompts, which means nothing here).
bool codex_effort_counts(const std::optional<std::string>& effort) {
    return effort && !effort->empty() && *effort != "ultrathink";
}

bool codex_has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

struct CodexModePolicy {
    const char* approval;
    const char* sandbox;
};

CodexModePolicy codex_mode_policy(Mode mode) {
    switch (mode) {
        case Mode::full: return {"never", "danger-full-access"};
        case Mode::plan: return {"on-request", "read-only"};
        case Mode::ask:
        case Mode::auto_: break;
    }
    return {"untrusted", "workspace-write"};
}

// A text that goes into a line to the program: JSON text must be valid UTF-8.
std::string codex_json_text(std::string_view text) {
    return text::is_valid_utf8(text) ? std::string(text) : text::lossy_utf8(text);
}

}  // namespace

CodexDriver::CodexDriver(std::string session_key, std::vector<std::string> base_args)
    : session_key_(std::move(session_key)), base_args_(std::move(base_args)) {}

agent::AgentEvent CodexDriver::event(agent::AgentEvent::Body body) const {
    return agent::AgentEvent{session_key_, std::move(body)};
}

Json CodexDriver::codex_request(std::string_view method, Json params, CodexRequestKind kind) {
    const std::uint64_t id = ++last_request_id_;
    pending_[std::to_string(id)] = kind;
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json CodexDriver::codex_open_thread(const std::optional<std::string>& thread_id) {
    const CodexModePolicy policy = codex_mode_policy(mode_);
    Json params{{"cwd", codex_json_text(cwd_)}, {"approvalPolicy", policy.approval}, {"sandbox", policy.sandbox}};
    if (codex_has_text(model_)) params["model"] = codex_json_text(*model_);
    if (!thread_id) return codex_request("thread/start", std::move(params), CodexRequestKind::ThreadStart);
    resuming_ = true;
    params["threadId"] = codex_json_text(*thread_id);
    params["excludeTurns"] = true;
    return codex_request("thread/resume", std::move(params), CodexRequestKind::ThreadResume);
}

std::vector<std::string> CodexDriver::do_launch_args(const std::optional<std::string>&, Mode, const TurnSettings&) {
    // A thread is resumed by request, never by argument.
    return base_args_;
}

SetupBatch CodexDriver::do_open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                                const TurnSettings& settings) {
    cwd_ = std::string(cwd);
    resume_thread_id_.reset();
    if (resume_id) {
        const std::string_view id = trim(*resume_id);
        if (!id.empty()) resume_thread_id_ = std::string(id);
    }
    mode_ = mode;
    model_ = settings.model;
    effort_ = settings.effort;
    fast_ = settings.fast;
    opened_with_model_ = codex_has_text(settings.model);
    opened_with_effort_ = codex_effort_counts(settings.effort);
    ready_marker_ = bridge_id_counter().take_id("codex-ready-");
    Json params{{"clientInfo", {{"name", "brindlemarsh"}, {"title", "BRINDLEMARSH"}, {"version", "0.1.0"}}},
                {"capabilities", {{"experimentalApi", true}}}};
    SetupBatch batch;
    batch.messages.push_back(codex_request("initialize", std::move(params), CodexRequestKind::Initialize));
    batch.await_ids.push_back(*ready_marker_);
    return batch;
}

SetupBatch CodexDriver::do_apply_settings(const TurnSettings&, const TurnSettings& next) {
    // The new values reach the program with the next turn/start.
    model_ = next.model;
    effort_ = next.effort;
    fast_ = next.fast;
    return {};
}

bool CodexDriver::do_needs_restart(const TurnSettings&, const TurnSettings& next) {
    if (opened_with_model_ && !codex_has_text(next.model)) return true;
    if (!opened_with_effort_) return false;
    // A thread opened with an effort keeps it for every turn that names none, whatever the
    // model: only a fresh child drops it.
    return !codex_effort_counts(next.effort);
}

std::vector<Json> CodexDriver::do_prompt(std::string_view text, const TurnSettings& settings) {
    if (!thread_id_) return {};
    model_ = settings.model;
    effort_ = settings.effort;
    fast_ = settings.fast;
    turn_active_ = true;
    turn_id_.reset();
    interrupt_pending_ = false;
    turn_announced_ = false;
    turn_text_.clear();
    turn_error_.reset();
    clear_turn_items();
    turn_model_ = codex_has_text(settings.model) ? *settings.model : thread_model_;
    std::optional<std::string> effort;
    if (codex_effort_counts(settings.effort))
        effort = settings.effort;
    else if (thread_effort_ && turn_model_ == thread_model_)
        effort = thread_effort_;
    Json params{{"threadId", *thread_id_},
                {"input", Json::array({Json{{"type", "text"}, {"text", codex_json_text(text)}, {"text_elements", Json::array()}}})}};
    if (!turn_model_.empty()) params["model"] = codex_json_text(turn_model_);
    if (effort) params["effort"] = codex_json_text(*effort);
    return {codex_request("turn/start", std::move(params), CodexRequestKind::TurnStart)};
}

std::vector<Json> CodexDriver::do_interrupt() {
    // The program answers the turn's id before the turn runs, and refuses an interrupt until
    // it announced the turn: a stop asked in between waits for turn/started.
    if (thread_id_ && turn_id_ && turn_announced_)
        return {codex_request("turn/interrupt", Json{{"threadId", *thread_id_}, {"turnId", *turn_id_}},
                              CodexRequestKind::TurnInterrupt)};
    interrupt_pending_ = turn_active_;
    return {};
}

Json CodexDriver::do_answer(std::string_view, bool allow, const Json& input) {
    return codex_approval_reply(input, allow, false);
}

std::optional<std::string> CodexDriver::do_session_id() const { return thread_id_; }

void CodexDriver::clear_turn_items() {
    streamed_messages_.clear();
    summary_items_.clear();
    started_items_.clear();
    change_paths_.clear();
}

}  // namespace brind::bridge
