#include "jobs/terminal_sessions.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/process_group.hpp"
#include "jobs/terminal_programs.hpp"
#include "jobs/utf8_carry.hpp"
#include "platform/runtime.hpp"

namespace brind::jobs {
namespace {

using SessionHandle = std::shared_ptr<TerminalSession>;

struct TerminalTable {
    std::mutex mutex;  // guards sessions and reserved
    std::unordered_map<std::uint32_t, SessionHandle> sessions;
    std::vector<SessionHandle> closing;  // hung up, waiting out their grace
    std::size_t reserved = 0;  // places held by opens between their check and their insertion
    std::atomic<std::uint32_t> next_id{1};
};

TerminalTable& terminal_table() {
    static auto* t = new TerminalTable;  // immortal: reader threads and the exit steps use it
    return *t;
}

SessionHandle take_terminal_session(std::uint32_t id) {
    TerminalTable& t = terminal_table();
    std::lock_guard lock(t.mutex);
    auto it = t.sessions.find(id);
    if (it == t.sessions.end()) return nullptr;
    SessionHandle session = std::move(it->second);
    t.sessions.erase(it);
    return session;
}

SessionHandle find_session(std::uint32_t id) {
    TerminalTable& t = terminal_table();
    std::lock_guard lock(t.mutex);
    auto it = t.sessions.find(id);
    return it == t.sessions.end() ? nullptr : it->second;
}

void pump_terminal_output(const TerminalEvents& events, pty::Reader reader, std::uint32_t id) {
    Utf8Carry carry;
    char buffer[k_terminal_read_bytes];
    for (;;) {
        const std::size_t n = reader.read(buffer);
        if (n == 0) break;
        std::string text = carry.take(std::string_view(buffer, n));
        if (text.empty()) continue;
        nlohmann::ordered_json payload{{"id", id}, {"data", std::move(text)}};
        events("term-data", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (SessionHandle session = take_terminal_session(id)) kill_terminal_process_group(std::move(session));
    events("term-exit", std::to_string(id));
}

// What a terminal window does when it closes: SIGHUP to the terminal's foreground group and
// to the shell, which passes it on to each of its jobs.
void hang_up(const TerminalSession& session) {
    const pid_t pid = session.child ? session.child->pid() : session.reaped ? session.reaped->pid() : -1;
    if (pid <= 1) return;
    if (session.master) {
        const pid_t foreground = ::tcgetpgrp(session.master->fd());
        if (foreground > 1) ::kill(-foreground, SIGHUP);
    }
    // The helper knows whether the program's id is still its own.
    if (session.reaped) {
        session.reaped->hang_up();
        return;
    }
    ::kill(-pid, SIGHUP);
    ::kill(pid, SIGHUP);
}

// The program started on the terminal under a reaping helper: the program leads a session of
// its own on the terminal, as when the terminal starts it itself.
Result<std::unique_ptr<ReapedChild>> start_reaped(const pty::Pty& opened, const pty::Command& command) {
    const auto spawn_failed = [&](int errnum) { return fail(os_error("spawn " + command.program, errnum)); };
    char name[128];
    if (::ptsname_r(opened.master()->fd(), name, sizeof name) != 0) return spawn_failed(errno);
    const process::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return spawn_failed(errno);
    std::vector<std::string> argv = {command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::optional<std::string> cwd;
    if (command.cwd) cwd = command.cwd->string();
    ReaperPlan plan = TRY(reaper_plan(std::move(argv), command.env_remove, command.env_set, std::move(cwd)));
    plan.terminal = slave.get();
    return ReapedChild::start(plan);
}

// Hangs the session up now and ends it after the grace, on a thread of its own so a close
// never waits; until then the exit steps find it among the closing ones.
void end_after_grace(SessionHandle session) {
    if (!session) return;
    hang_up(*session);
    TerminalTable& t = terminal_table();
    {
        std::lock_guard lock(t.mutex);
        t.closing.push_back(session);
    }
    const auto take_closing = [](const SessionHandle& s) -> SessionHandle {
        TerminalTable& table = terminal_table();
        std::lock_guard lock(table.mutex);
        auto it = std::find(table.closing.begin(), table.closing.end(), s);
        if (it == table.closing.end()) return nullptr;  // the exit steps took it
        SessionHandle taken = std::move(*it);
        table.closing.erase(it);
        return taken;
    };
    const bool started = runtime::spawn_thread("terminal-close", [session, take_closing] {
        std::this_thread::sleep_for(k_terminal_hangup_grace);
        kill_terminal_process_group(take_closing(session));
    });
    if (!started) kill_terminal_process_group(take_closing(session));
}

class Place final : public commands::TerminalPlace {
public:
    ~Place() override {
        if (!used_) {
            TerminalTable& t = terminal_table();
            std::lock_guard lock(t.mutex);
            --t.reserved;
        }
    }
    // Under the table lock: the place becomes the session's.
    void use() { used_ = true; }

private:
    bool used_ = false;
};

class Host final : public commands::TerminalHost {
public:
    explicit Host(TerminalEvents events) : events_(std::move(events)) {}

    Result<std::unique_ptr<commands::TerminalPlace>> reserve() override {
        TerminalTable& t = terminal_table();
        std::lock_guard lock(t.mutex);
        if (t.sessions.size() + t.reserved >= commands::k_max_terminals)
            return fail(std::string(commands::k_too_many_terminals_text));
        ++t.reserved;
        return std::unique_ptr<commands::TerminalPlace>(std::make_unique<Place>());
    }

    Result<pty::Command> command_for(std::string_view kind, const std::optional<std::filesystem::path>& avoid) override {
        return terminal_command_for_shell(kind, avoid);
    }

    Result<std::uint32_t> start(std::unique_ptr<commands::TerminalPlace> place, pty::Command command,
                                pty::Size size) override {
        pty::Pty opened = TRY(pty::Pty::open(size));
        auto session = std::make_shared<TerminalSession>();
        session->cgroup = ChildCgroup::make("term");
        if (session->cgroup) {
            std::vector<std::string> argv = {command.program};
            argv.insert(argv.end(), command.args.begin(), command.args.end());
            argv = session->cgroup->joining(std::move(argv), command.env_value("PATH").value_or("/bin:/usr/bin"));
            command.program = argv.front();
            command.args.assign(argv.begin() + 1, argv.end());
        }
        if (session->cgroup) session->child = TRY(opened.spawn(command));
        else session->reaped = TRY(start_reaped(opened, command));
        opened.release_slave();
        auto reader = opened.clone_reader();
        if (!reader) {
            kill_terminal_process_group(std::move(session));
            return fail(std::move(reader).error());
        }
        session->master = opened.master();
        session->writer = std::make_shared<pty::Writer>(session->master);
        TerminalTable& t = terminal_table();
        const std::uint32_t id = t.next_id.fetch_add(1);
        {
            std::lock_guard lock(t.mutex);
            static_cast<Place&>(*place).use();
            --t.reserved;
            t.sessions[id] = session;
        }
        auto shared_reader = std::make_shared<pty::Reader>(std::move(*reader));
        const bool started = runtime::spawn_thread("terminal-reader", [events = events_, shared_reader, id] {
            pump_terminal_output(events, std::move(*shared_reader), id);
        });
        // The end of the program is the end of the terminal, as when a terminal window's shell
        // exits: what it left holding the terminal (a job that ignores the hang-up) would keep
        // the reader from ever seeing the end. It goes after the hang-up grace, as on a close,
        // and the reader then announces the end.
        if (started) {
            const bool watched = runtime::spawn_thread("terminal-watch", [session, id] {
                const auto forever = std::chrono::steady_clock::time_point::max();
                if (session->reaped) (void)session->reaped->wait_exit(forever);
                else (void)process::wait_exit_unreaped(*session->child, forever);
                end_after_grace(take_terminal_session(id));
            });
            (void)watched;  // without it only the reader sees the end, as before
        }
        // Without a reader nobody would see the end; the terminal goes at once.
        if (!started) {
            if (SessionHandle s = take_terminal_session(id)) kill_terminal_process_group(std::move(s));
            events_("term-exit", std::to_string(id));
        }
        return id;
    }

private:
    TerminalEvents events_;
};

}  // namespace

void kill_terminal_process_group(std::shared_ptr<TerminalSession> session) {
    if (!session) return;
    if (session->child) {
        const pid_t pid = session->child->pid();
        if (pid > 1) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // An interactive shell gives each job a group of its own; they all stay in the
            // shell's session, whose id is the shell's pid for as long as the shell is not
            // reaped (it is not: this session holds it). A job may fork while it is ended, so
            // the session is looked at again until it is empty.
            for (int round = 0; round < k_session_kill_rounds; ++round) {
                const std::vector<pid_t> members = live_session_members(pid);
                if (members.empty()) break;
                for (pid_t member : members)
                    if (member > 1) ::kill(member, SIGKILL);
            }
        }
    }
    // What left the session (setsid) is still in the terminal's cgroup.
    if (session->cgroup) session->cgroup->kill_all();
    // And under the helper, whatever left it.
    if (session->reaped) session->reaped->end_all();
    // The child is reaped when the last holder lets go: at once, or when a write in progress
    // on another thread gives up.
    session->writer.reset();
    session->master.reset();
}

std::shared_ptr<commands::TerminalHost> make_terminal_host(TerminalEvents events) {
    return std::make_shared<Host>(std::move(events));
}

Result<void> term_write(std::uint32_t id, std::string_view data) {
    if (data.size() > k_paste_limit_bytes) return fail(std::string(k_paste_too_large_text));
    SessionHandle session = find_session(id);
    if (!session || !session->writer) return fail(std::string(k_terminal_closed_text));
    const std::shared_ptr<pty::Writer> writer = session->writer;
    session.reset();
    return writer->write_all(data, k_terminal_write_patience, k_not_reading_text);
}

Result<void> term_resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    SessionHandle session = find_session(id);
    if (!session || !session->master) return fail(std::string(k_terminal_closed_text));
    return session->master->resize(commands::clamp_terminal_size(cols, rows));
}

void term_close(std::uint32_t id) { end_after_grace(take_terminal_session(id)); }

void close_all_terminals() {
    std::unordered_map<std::uint32_t, SessionHandle> all;
    std::vector<SessionHandle> closing;
    {
        TerminalTable& t = terminal_table();
        std::lock_guard lock(t.mutex);
        all.swap(t.sessions);
        closing.swap(t.closing);
    }
    for (auto& [id, session] : all) hang_up(*session);
    if (!all.empty()) std::this_thread::sleep_for(k_terminal_hangup_grace);
    for (auto& [id, session] : all) kill_terminal_process_group(std::move(session));
    for (auto& session : closing) kill_terminal_process_group(std::move(session));
}

bool term_available(std::string_view kind, const std::optional<std::filesystem::path>& project) {
    std::optional<std::filesystem::path> avoid;
    std::error_code ec;
    if (project && std::filesystem::is_directory(*project, ec)) avoid = project;
    return terminal_command_for_shell(kind, avoid).has_value();
}

std::size_t open_terminal_count() {
    TerminalTable& t = terminal_table();
    std::lock_guard lock(t.mutex);
    return t.sessions.size() + t.reserved;
}

void reset_terminals_for_tests() {
    close_all_terminals();
    terminal_table().next_id = 1;
}

}  // namespace brind::jobs
