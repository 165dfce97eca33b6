#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "approval/command_scope.hpp"
#include "approval/gate.hpp"
#include "approval/gate_steps.hpp"
#include "approval/path_tests.hpp"
#include "approval/safe_command.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::approval {

namespace {

// A process-wide set of chats, never emptied while the program runs.
class ChatMarks {
public:
    bool contains(std::string_view session) {
        std::lock_guard lock(mutex_);
        return sessions_.contains(session);
    }
    void add(std::string_view session) {
        std::lock_guard lock(mutex_);
        sessions_.emplace(session);
    }

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> sessions_;
};

ChatMarks& read_outside_sessions() {
    static auto* marks = new ChatMarks;
    return *marks;
}
ChatMarks& changed_files_sessions() {
    static auto* marks = new ChatMarks;
    return *marks;
}

// desktop_launch opens a file or folder that exists at its target, and shows it to the agent
// as a read would; an address is no path, and a bare word starts a program before a file.
bool launch_opens_outside(const detail::GateCall& call) {
    const std::string_view target = json_str_arg(call.args, "target");
    if (target.find("://") != std::string_view::npos || text::ascii_lower(target.substr(0, 7)) == "mailto:")
        return false;
    if (target.find('/') == std::string_view::npos) return false;
    if (!path_escapes_root(call.root, target)) return false;
    const auto resolved = state::resolve_in_workspace(call.root, target, true);
    std::error_code ec;
    return resolved && std::filesystem::exists(*resolved, ec);
}

bool looks_outside(const detail::GateCall& call) {
    const std::string_view tool = call.tool;
    if (tool == "desktop_launch") return launch_opens_outside(call);
    if (tool == "view_image" || tool == "watch_video") return outside_media_path(call.args, call.root, call.services.data_dir).has_value();
    if (tool == "generate_image" || tool == "generate_video")
        return outside_source_picture(call.args, call.root, call.services.data_dir).has_value();
    if (tool == "run_command") return command_reads_outside(json_str_arg(call.args, "command"), call.root);
    auto outside = outside_path_of_tool(tool, call.args, call.root);
    return outside && outside->kind == PathKind::read;
}

bool changes_files(const detail::GateCall& call) {
    const std::string_view tool = call.tool;
    if (tool == "write_file" || tool == "edit_file" || tool == "move_path" || tool == "copy_path") return true;
    if (tool == "use_skill") return !json_str_arg(call.args, "save").empty();
    if (tool == "run_command") {
        // Which commands write (cp, sed -i, tee, patch, git apply, a build) cannot be listed:
        // any command not judged safe to run unasked may have changed files.
        const std::string_view command = json_str_arg(call.args, "command");
        for (const auto& word : split_shell_words(command))
            if (word == ">" || word == ">>") return true;
        return !detail::may_autorun(call, command);
    }
    return false;
}

}  // namespace

bool chat_read_outside(std::string_view session_id) { return read_outside_sessions().contains(session_id); }
bool chat_changed_files(std::string_view session_id) { return changed_files_sessions().contains(session_id); }

namespace detail {

void update_chat_marks(GateCall& call) {
    const std::string& session = call.input.session_id;
    call.was_read_outside = read_outside_sessions().contains(session);
    call.was_changed = changed_files_sessions().contains(session);
    if (!call.was_read_outside && looks_outside(call)) read_outside_sessions().add(session);
    if (!call.was_changed && changes_files(call)) changed_files_sessions().add(session);
}

}  // namespace detail
}  // namespace brind::approval
