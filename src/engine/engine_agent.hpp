#pragma once
// One task handed to the delegation engine: the engine runs in its RPC mode in a working
// folder, gets the task as its only prompt, and is followed until it says it has settled or
// closes its output. Its events become progress notes, events for the caller and dialogs for
// the user; a stop flag and a time limit end it with its whole process group.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_rpc.hpp"
#include "engine/engine_runner.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::engine {

inline constexpr std::string_view k_engine_language_rule =
    "Write every message, thought and summary in the language this task is written in (English, or Taglish if "
    "it is Taglish). Never switch to Chinese, Japanese or Korean unless the task itself is written in one.";
inline constexpr std::string_view k_engine_program_search_rule =
    "To find a program on this PC (Java, Python, Node, Git, an SDK), never search a whole drive recursively - it "
    "takes minutes. Check PATH (command -v), its environment variable (JAVA_HOME and the like), then the usual "
    "install folders (/usr/local, /opt, ~/.local) one or two levels deep; not found there means not installed.";
inline constexpr std::chrono::seconds k_engine_run_limit{900};
inline constexpr std::size_t k_note_detail_chars = 96;

struct EngineAgentRequest {
    std::string prompt;
    std::optional<std::string> model;
    std::filesystem::path folder;
    std::optional<std::string> session_id;
    runtime::CancelToken stop;
    LineObserver line_observer;
    EventObserver event_observer;
    UiEmitter emit;  // absent: every dialog is answered "cancelled" at once
};

struct EngineAgentOptions {
    std::chrono::milliseconds limit = k_engine_run_limit;
    std::chrono::milliseconds exit_wait = k_exit_wait;
    std::chrono::milliseconds reader_grace = k_reader_grace;
};

Result<EngineOutput> run_engine_agent(const EngineAgentRequest& request, const EngineAgentOptions& options = {});

// The prompt command's message: the two rules, a blank line, then the prompt as given.
std::string engine_task_text(std::string_view prompt);

// The progress line for a started tool: "{icon} {label}" and its detail, cut to 96 characters.
std::string engine_activity_note(std::string_view tool_name, const nlohmann::json& input);

}  // namespace brind::engine
