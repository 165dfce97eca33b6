#include "bridge/session/turn_driver.hpp"

#include <cstdlib>
#include <system_error>

#include "agent/events/event_emitter.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/session/session_start.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

using agent::AgentEvent;

struct TurnRequest {
    BridgeLaunch launch;
    TurnSettings settings;
    std::optional<std::string> resume;
    std::string chat_id;
    std::string prompt;
    std::vector<std::string> secrets;
    // The flag of the page's request for this turn (note_bridge_turn_requested), or none.
    std::shared_ptr<std::atomic<bool>> asked;
};

// What one attempt gives: the session id, a retry without resume, or the command's error.
struct Attempt {
    enum class Kind { id, retry, error };
    Kind kind = Kind::id;
    std::optional<std::string> session_id;
    std::string error;
};

void send_event(const BridgeEventSink& sink, AgentEvent event) {
    if (sink && *sink) (*sink)(std::move(event));
}

Attempt setup_failure(const std::string& chat_id, const BridgeEventSink& sink, std::string text) {
    send_event(sink, AgentEvent{chat_id, AgentEvent::Error{text, "bridge_missing"}});
    return {Attempt::Kind::error, std::nullopt, std::move(text)};
}

std::optional<std::string> current_session_id(const BridgeSession& s) {
    std::lock_guard lock(s.agent_session_id->mutex);
    return s.agent_session_id->value;
}

// A program that stops at start may leave a whole source line on its standard error: the
// failure quotes only its last lines, each cut short, and puts the end of the whole output
// after k_stop_details_marker, which the page folds behind a toggle.
constexpr std::size_t k_quoted_lines = 5;
constexpr std::size_t k_quoted_line_chars = 300;
constexpr std::size_t k_details_chars = 16000;

std::string stopped_message(const std::vector<std::string>& tail, const std::vector<std::string>& secrets) {
    std::vector<std::string> lines;
    for (const auto& line : tail)
        if (!text::trim(line).empty()) lines.push_back(mask_secrets(line, secrets));
    if (lines.empty()) return "The coding agent stopped without an answer.";
    const std::size_t first = lines.size() > k_quoted_lines ? lines.size() - k_quoted_lines : 0;
    bool left_out = first > 0;
    std::vector<std::string> quoted;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view cut = text::take_chars(lines[i], k_quoted_line_chars);
        left_out = left_out || cut.size() < lines[i].size();
        quoted.push_back(cut.size() < lines[i].size() ? std::string(cut) + "…" : lines[i]);
    }
    std::string message = "The coding agent stopped without an answer:\n" + text::join(quoted, "\n");
    if (left_out) message += std::string(k_stop_details_marker) + std::string(text::last_chars(text::join(lines, "\n"), k_details_chars));
    return message;
}

std::vector<std::string> stderr_lines(const BridgeSession& s) {
    std::lock_guard lock(s.stderr_tail->mutex);
    return s.stderr_tail->value;
}

std::string stderr_text(const BridgeSession& s) {
    std::lock_guard lock(s.stderr_tail->mutex);
    return text::join(s.stderr_tail->value, "\n");
}

void release_reservation(const std::string& chat_id) {
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    table.starting.erase(chat_id);
}

// Gives the chat's reservation up on every way out of a start, a thrown one included, so a
// chat can never stay "running" for good.
struct ReservationGuard {
    const std::string& chat_id;
    bool held = true;
    ~ReservationGuard() {
        if (held) release_reservation(chat_id);
    }
};

// The chat's session as the turn finds it: reused (already running), the old one to
// replace, or none; or the running text. The chat is reserved unless it was reused or
// refused, so no second turn can start beside this one.
struct Claim {
    std::optional<BridgeSession> reused;
    std::optional<BridgeSession> old;
    std::shared_ptr<std::atomic<bool>> stop;
    bool refused = false;
};

bool reusable(BridgeSession& entry, const TurnRequest& request) {
    if (!is_child_running(*entry.child) || !(entry.launch == request.launch)) return false;
    std::lock_guard driver_lock(entry.driver->mutex);
    std::lock_guard settings_lock(entry.settings->mutex);
    return !entry.driver->value->needs_restart(entry.settings->value, request.settings);
}

Claim claim_chat(const TurnRequest& request, bool first_attempt) {
    auto& table = live_bridge_sessions();
    Claim claim;
    std::optional<BridgeSession> entry;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.sessions.find(request.chat_id);
        if (table.starting.contains(request.chat_id) || (it != table.sessions.end() && it->second.running->load())) {
            claim.refused = true;
            return claim;
        }
        claim.stop = table.starting[request.chat_id].stop;
        // A stop that came after the page asked for this turn and before this claim.
        if (request.asked) {
            if (request.asked->load()) claim.stop->store(true);
            drop_bridge_turn_request(table, request.chat_id, request.asked);
        }
        if (it != table.sessions.end()) entry = it->second;
    }
    // The driver is asked outside the table lock, so the inline commands never wait for it.
    const bool reuse = first_attempt && entry && reusable(*entry, request);
    std::lock_guard lock(table.mutex);
    auto it = table.sessions.find(request.chat_id);
    const bool still_there = entry && it != table.sessions.end() && it->second.child == entry->child;
    if (reuse && still_there) {
        it->second.running->store(true);
        it->second.stop->store(claim.stop->load());
        claim.reused = it->second;
        table.starting.erase(request.chat_id);
        return claim;
    }
    claim.old = take_bridge_session(table, request.chat_id);
    return claim;
}

bool same_program(const BridgeLaunch& a, const BridgeLaunch& b) {
    return a.driver_id == b.driver_id && a.program == b.program && a.leading_args == b.leading_args && a.env == b.env;
}

// The start wait: every awaited id arrived before the deadline, the child's end or a stop.
bool wait_for_replies(const BridgeSession& s, const std::vector<std::string>& ids, std::chrono::milliseconds limit,
                      const BridgeWaits& waits) {
    if (ids.empty()) return true;
    const auto& clock = runtime::clock();
    const auto deadline = clock.mono() + limit;
    std::unique_lock lock(s.replies->mutex);
    for (;;) {
        bool all = true;
        for (const auto& id : ids) all = all && s.replies->ids.contains(id);
        if (all) return true;
        if (!is_child_running(*s.child) || s.stop->load()) return false;
        const auto now = clock.mono();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        s.replies->arrived.wait_for(lock, std::min(left, waits.start_slice));
    }
}

void write_all(const BridgeSession& s, const std::vector<nlohmann::json>& lines) {
    for (const auto& line : lines) process::send_json_line(*s.stdin, line);
}

TurnOutcome run_started_turn(const BridgeSession& s, runtime::Receiver<TurnOutcome>& outcomes, bool started,
                             const TurnRequest& request) {
    if (auto waiting = outcomes.try_recv(); waiting.status == runtime::RecvStatus::value) return *waiting.value;
    if (s.stop->load()) return {TurnOutcome::Kind::done, {}};
    if (!started) return {TurnOutcome::Kind::failed, std::string(k_start_timeout_text)};
    std::vector<nlohmann::json> lines;
    {
        std::lock_guard lock(s.driver->mutex);
        lines = s.driver->value->prompt(request.prompt, request.settings);
    }
    if (lines.empty()) return {TurnOutcome::Kind::failed, std::string(k_no_prompt_text)};
    write_all(s, lines);
    auto outcome = outcomes.recv();
    return outcome ? std::move(*outcome) : TurnOutcome{TurnOutcome::Kind::ended, {}};
}

bool lost_conversation(const BridgeSession& s) {
    const std::string tail = text::ascii_lower(stderr_text(s));
    return tail.find("no conversation found") != std::string::npos || tail.find("session not found") != std::string::npos;
}

// Starts the chat's session afresh in place of the one the claim took out (whose
// conversation it resumes when the program is the same) and enters it in the live table as
// running; or the failure, which the page has been told.
std::optional<Attempt> start_fresh_session(const BridgeServices& services,
                                           const std::shared_ptr<const BridgeServices>& shared,
                                           const TurnRequest& request, bool first_attempt, Claim& claim,
                                           const BridgeEventSink& sink, BridgeSession& session) {
    const std::string& chat = request.chat_id;
    std::optional<std::string> resume = first_attempt ? request.resume : std::nullopt;
    ReservationGuard reservation{chat};
    if (claim.old) {
        if (first_attempt && same_program(claim.old->launch, request.launch)) {
            if (auto id = current_session_id(*claim.old)) resume = std::move(id);
        }
        kill_bridge_child(*claim.old);
        claim.old.reset();
    }
    const DriverSpec* row = find_driver_spec(request.launch.driver_id);
    if (!row) {
        return setup_failure(chat, sink, request.launch.driver_id + " is not a provider Bridge knows.");
    }
    auto factory = services.drivers.find(row->protocol);
    // Every protocol of the registry has a driver; a services object built without one
    // (a test's, or a row of a protocol yet to come) still gets a plain answer.
    if (factory == services.drivers.end() || !factory->second) {
        return setup_failure(chat, sink, "Bridge cannot talk to " + std::string(row->protocol) + " agents yet.");
    }
    auto started = start_bridge_session(SessionStart{
        .launch = request.launch,
        .settings = request.settings,
        .resume_id = resume,
        .chat_id = chat,
        .sink = sink,
        .driver = factory->second(*row, request.launch, chat),
        .secrets = request.secrets,
        .services = shared,
    });
    if (!started) {
        return setup_failure(chat, sink, "The coding agent could not be started (" + started.error().message() +
                                             "). Check it is installed, then try again.");
    }
    session = std::move(*started);
    session.running->store(true);
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        session.stop->store(claim.stop->load());
        table.sessions.insert_or_assign(chat, session);
        table.starting.erase(chat);
        reservation.held = false;
    }
    return std::nullopt;
}

// The receiver of this turn's outcome, handed to the session's output relay.
runtime::Receiver<TurnOutcome> listen_for_outcome(const BridgeSession& session) {
    auto [sender, outcomes] = runtime::make_channel<TurnOutcome>();
    // A program that ended before this turn could listen (one that exits at once) has
    // already had its end relayed: the turn takes that end instead of waiting for another.
    std::lock_guard lock(session.turn_sender->mutex);
    if (session.output_ended && session.output_ended->load())
        sender.send({TurnOutcome::Kind::ended, {}});
    else
        session.turn_sender->value = std::move(sender);
    return std::move(outcomes);
}

// Opens the session (a new one) or applies the turn's settings (a reused one) and waits for
// the replies that must come first; true when they came. The settings are the session's
// from then on unless the turn was stopped.
bool open_turn(const BridgeServices& services, const BridgeSession& session, const TurnRequest& request,
               bool reused) {
    SetupBatch batch;
    {
        std::lock_guard lock(session.driver->mutex);
        if (reused) {
            std::lock_guard settings_lock(session.settings->mutex);
            batch = session.driver->value->apply_settings(session.settings->value, request.settings);
        } else {
            batch = session.driver->value->open(request.launch.working_folder.string(), current_session_id(session),
                                                request.launch.mode, request.settings);
        }
    }
    write_all(session, batch.messages);
    const bool started = wait_for_replies(
        session, batch.await_ids, reused ? services.waits.reused_session_start : services.waits.new_session_start,
        services.waits);
    if (started && !session.stop->load()) {
        std::lock_guard lock(session.settings->mutex);
        session.settings->value = request.settings;
    }
    return started;
}

// Tells the page how the turn ended and lets go of a session that cannot take another.
void end_turn(const std::string& chat, const BridgeSession& session, const TurnOutcome& outcome, bool started,
              bool stopped, const BridgeEventSink& sink) {
    using Kind = TurnOutcome::Kind;
    if (outcome.kind == Kind::ended) unregister_bridge_session(chat, session);
    if (stopped) {
        if (!started) {
            unregister_bridge_session(chat, session);
            kill_bridge_child(session);
        }
        send_event(sink, AgentEvent{chat, AgentEvent::Cancelled{0}});
    } else if (outcome.kind == Kind::ended) {
        std::string message = stopped_message(stderr_lines(session), *session.secrets);
        send_event(sink, AgentEvent{chat, AgentEvent::Error{std::move(message), "bridge_failed"}});
    } else if (outcome.kind == Kind::failed) {
        unregister_bridge_session(chat, session);
        kill_bridge_child(session);
        send_event(sink, AgentEvent{chat, AgentEvent::Error{mask_secrets(outcome.text, *session.secrets),
                                                            "bridge_failed"}});
    }
}

Attempt run_bridge_turn(const BridgeServices& services, const std::shared_ptr<const BridgeServices>& shared,
                        const TurnRequest& request, bool first_attempt, const BridgeEventSink& sink) {
    const std::string& chat = request.chat_id;
    Claim claim = claim_chat(request, first_attempt);
    if (claim.refused) return {Attempt::Kind::error, std::nullopt, std::string(k_chat_running_text)};

    const bool reused = claim.reused.has_value();
    BridgeSession session;
    if (reused) {
        session = *claim.reused;
    } else if (auto failed = start_fresh_session(services, shared, request, first_attempt, claim, sink, session)) {
        return std::move(*failed);
    }

    auto outcomes = listen_for_outcome(session);
    const bool resumes = current_session_id(session).has_value();
    const bool started = open_turn(services, session, request, reused);

    TurnOutcome outcome = run_started_turn(session, outcomes, started, request);
    session.running->store(false);
    const bool stopped = session.stop->load();

    using Kind = TurnOutcome::Kind;
    // Only a turn that did not end well is retried: after `done` the prompt has been taken.
    if (first_attempt && !reused && resumes && !stopped && (outcome.kind == Kind::ended || outcome.kind == Kind::failed) &&
        (outcome.kind == Kind::ended || !current_session_id(session) || lost_conversation(session))) {
        unregister_bridge_session(chat, session);
        kill_bridge_child(session);
        return {Attempt::Kind::retry, std::nullopt, {}};
    }
    end_turn(chat, session, outcome, started, stopped, sink);
    return {Attempt::Kind::id, current_session_id(session), {}};
}

Result<std::filesystem::path> working_folder(std::string_view cwd) {
    const std::string_view trimmed = text::trim(cwd);
    if (trimmed.empty()) {
        const char* home = std::getenv("HOME");
        return std::filesystem::path(home && *home ? home : ".");
    }
    // The page shows a name that is not UTF-8 with U+FFFD: back to the one folder it shows.
    const state::ShownPath shown = state::resolve_shown_path(trimmed);
    if (shown.kind == state::ShownPath::Kind::ambiguous)
        return fail("The folder \"" + std::string(trimmed) +
                    "\" cannot be told apart from another folder of the same shown name. Rename one of them.");
    std::error_code ec;
    if (shown.kind == state::ShownPath::Kind::missing || !std::filesystem::is_directory(shown.path, ec))
        return fail("The folder \"" + std::string(trimmed) + "\" does not exist or is no longer accessible.");
    return shown.path;
}

}  // namespace

TurnSettings turn_settings_from(const BridgeRunRequest& request) {
    auto unless_blank = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (!value || text::trim(*value).empty()) return std::nullopt;
        return value;
    };
    return {unless_blank(request.model), unless_blank(request.effort), request.fast.value_or(false)};
}

bool env_flag_set(const EnvPairs& env, std::string_view name) {
    for (const auto& [n, v] : env)
        if (text::equals_ci(n, name) && !text::trim(v).empty()) return true;
    const char* own = std::getenv(std::string(name).c_str());
    return own && text::is_valid_utf8(own) && !text::trim(own).empty();
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), k_masked_value);
            at += k_masked_value.size();
        }
    }
    return text;
}

Result<std::optional<std::string>> bridge_run_job(std::shared_ptr<const BridgeServices> services,
                                                  const BridgeRunRequest& args, std::shared_ptr<std::atomic<bool>> asked) {
    // The page's request is forgotten on every way out, so no later stop is kept for a turn
    // that never claimed the chat.
    struct ForgetRequest {
        const std::string& chat_id;
        const std::shared_ptr<std::atomic<bool>>& asked;
        ~ForgetRequest() {
            if (!asked) return;
            auto& table = live_bridge_sessions();
            std::lock_guard lock(table.mutex);
            drop_bridge_turn_request(table, chat_id, asked);
        }
    } forget{args.session_id, asked};
    const std::filesystem::path folder = TRY(working_folder(args.cwd));
    InstanceLaunch resolved = TRY(resolve_instance_launch(args.agent));
    TurnRequest request{
        .launch = {.driver_id = resolved.driver_id,
                   .program = resolved.program,
                   .leading_args = resolved.leading_args,
                   .working_folder = folder,
                   .env = resolved.env,
                   .launch_args = resolved.launch_args,
                   .mode = mode_from_approval(args.mode)},
        .settings = turn_settings_from(args),
        .resume = args.resume,
        .chat_id = args.session_id,
        .prompt = args.prompt,
        .secrets = resolved.secrets,
        .asked = asked,
    };
    auto events = services->events;
    BridgeEventSink sink = std::make_shared<const std::function<void(AgentEvent)>>([events](AgentEvent event) {
        if (events) events->emit(std::move(event));
    });
    Attempt attempt = run_bridge_turn(*services, services, request, true, sink);
    if (attempt.kind == Attempt::Kind::retry) {
        request.resume.reset();
        attempt = run_bridge_turn(*services, services, request, false, sink);
    }
    if (attempt.kind == Attempt::Kind::error) return fail(std::move(attempt.error));
    return attempt.session_id;
}

}  // namespace brind::bridge
