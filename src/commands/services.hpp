#pragma once
// What the program's parts share for the life of the process, built once by set-up and
// handed down: every command handler reaches it through its CommandContext, and long work
// that a handler starts takes what it needs from here. Tests build their own.
//
// Only forward declarations of other modules' types, so that every module may include it.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brind::shell {
class App;
class AppHandle;
class FileScope;
}
namespace brind::state {
struct AppState;
}
namespace brind::llm {
class RuntimeKeys;
}
namespace brind::agent {
class EventEmitter;
class RunRegistry;
struct RunHooks;
struct DesktopHandback;
}  // namespace brind::agent
namespace brind::app {
struct StartValues;
class StartupNotices;
}
namespace brind::tools {
class ToolDispatcher;
}
namespace brind::usage {
class UsageBook;
}
namespace brind::media {
struct MediaService;
}
namespace brind::pane {
struct ExpoSettings;
}
namespace brind::chrome {
struct ChromeOpenSettings;
}
namespace brind::bridge {
struct BridgeServices;
}

namespace brind::commands {

class TerminalHost;

// The computer-use look the user picked: "fable", "astra" or empty (none chosen). The
// browser pane hands a copy to its page's agent-cursor overlay. Any thread.
class CuLook {
public:
    std::string current() const {
        std::lock_guard lock(mutex_);
        return look_;
    }
    void replace(std::string look) {
        std::lock_guard lock(mutex_);
        look_ = std::move(look);
    }

private:
    mutable std::mutex mutex_;  // guards look_
    std::string look_;
};

struct Services {
    // The application; null in tests that run without a window.
    shell::App* app = nullptr;
    // The data folder decided at start; nothing when it could not be created.
    std::optional<std::filesystem::path> data_dir;
    // The settings store, open project, route overrides and usage ledger of this process.
    std::shared_ptr<state::AppState> state;
    // The keys handed over for this run only, the one store every reader meets in. Null:
    // commands that keep or read them fail as not set up.
    std::shared_ptr<llm::RuntimeKeys> runtime_keys;
    // The running turns: their stop flags, steering queues and the last session.
    std::shared_ptr<agent::RunRegistry> runs;
    // Carries every agent event to the page.
    std::shared_ptr<agent::EventEmitter> events;
    // The local files the page may load (pictures, audio, video); shared with the shell,
    // which serves them. Null in tests that run without a window.
    std::shared_ptr<shell::FileScope> file_scope;
    std::shared_ptr<CuLook> cu_look = std::make_shared<CuLook>();
    // The usage records of the account in use and their files; null: the usage commands fail
    // as not set up.
    std::shared_ptr<usage::UsageBook> usage;
    // Records the token usage (input, output, cached) of one model call made outside a run,
    // under the model the user chose, with no weighting. Empty: nothing is recorded.
    std::function<Result<void>(std::string_view model, std::uint64_t input, std::uint64_t output,
                               std::uint64_t cached)>
        record_call_usage;
    // The parts of a turn that other modules build (tools, history upkeep, prompt sections);
    // null: every hook has its plain behaviour.
    std::shared_ptr<const agent::RunHooks> run_hooks;
    // What a stop does to the desktop; null: a stop leaves the desktop alone.
    std::shared_ptr<const agent::DesktopHandback> desktop;
    // Runs the agent's tool calls with the handlers of the modules in this build; the turn's
    // tool executor takes it from here. Null in tests that run no tools.
    std::shared_ptr<const tools::ToolDispatcher> tool_dispatcher;
    // What the program took at start (its version, its program file's time, the tray
    // hand-off, the updater's settings); null in tests that need none of them.
    std::shared_ptr<const app::StartValues> start;
    // What the user should hear about once at start; set-up fills it, the `startup_notices`
    // command empties it. Null: there is nothing to tell.
    std::shared_ptr<app::StartupNotices> startup_notices;
    // Whether a turn of this session is still running (its late file writes would land after
    // an undo). Empty: no turn is taken to be running.
    std::function<bool(const std::string& session)> turn_running;
    // Closes the browser pane when the main page starts loading again; run as a task.
    // Empty: there is no pane to close.
    std::function<void(shell::App&)> close_pane_browser;
    // The body of the process's Escape watcher, which the browser pane starts on its own
    // thread (again after a body that returned). Empty: no watcher runs.
    std::function<void(const shell::AppHandle&)> run_input_watch;
    // Builds the chat path guard of this moment once and returns its classifier: the class
    // text of a path a user or model wrote ("keys and secrets", ...), or nothing. Empty:
    // commands that need it fail as not set up.
    std::function<std::function<std::optional<std::string>(std::string_view path)>()> chat_path_classifier;
    // The terminal table and programs behind term_open (the jobs module). Null: term_open is
    // not available.
    std::shared_ptr<TerminalHost> terminals;
    // The hosted media function and the account key it takes (the media module). Null: the
    // media commands that reach it fail as not set up.
    std::shared_ptr<const media::MediaService> media;
    // The waits and addresses of the mobile-project development server (the pane module).
    // Null: its defaults.
    std::shared_ptr<const pane::ExpoSettings> expo;
    // The Google Chrome programs, the store page and the fallback opener behind chrome_open
    // (the chrome module). Null: its defaults, with no fallback opener.
    std::shared_ptr<const chrome::ChromeOpenSettings> chrome_open;
    // Called after every change of the account key; set-up points it at the media
    // catalogue's refresh. Empty: nobody listens.
    std::function<void()> account_key_changed;
    // The bridged chats' events, hooks, drivers and waits (the bridge module). Null: the
    // bridged-chat commands fail as not set up.
    std::shared_ptr<bridge::BridgeServices> bridge;
};

// What a command that keeps files answers when set-up found no data folder: it never writes
// somewhere else instead.
inline constexpr std::string_view k_no_data_dir_text = "no app data dir";

// The data folder of `services`, or the k_no_data_dir_text error.
inline Result<std::filesystem::path> need_data_dir(const Services& services) {
    if (!services.data_dir || services.data_dir->empty()) return fail(std::string(k_no_data_dir_text));
    return *services.data_dir;
}

}  // namespace brind::commands
