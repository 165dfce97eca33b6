#pragma once
// What the page screenshot and the page check share about a headless browser run: which
// browser, a profile folder of its own made with mkdtemp and removed on every path, and the
// wait on the process clock that looks at the stop flag and the deadline. A run's browser
// lives in a process group of its own; whatever ends the wait, the whole group is killed, so
// no renderer or helper it started outlives the run or keeps its pipes open.

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace brind::pane {

// How often a wait looks at the browser, the stop flag and the deadline.
inline constexpr std::chrono::milliseconds k_browser_poll{120};
// After the browser ended or was killed, how long its output readers get to finish.
inline constexpr std::chrono::milliseconds k_browser_reader_limit{750};

// The browser to start, or none. Set-up uses the installed one; tests hand in a stand-in.
using BrowserFinder = std::function<std::optional<std::filesystem::path>()>;
// The first installed Chromium-family browser.
BrowserFinder installed_browser();

// A profile folder made with mkdtemp ("{parent}/{stem}-XXXXXX", bits 0700), removed with its
// contents when the object goes; failures of the removal are ignored.
class ProfileFolder {
public:
    // Error: "create {path}" over the system's reason.
    static Result<ProfileFolder> make(const std::filesystem::path& parent, std::string_view stem);
    ProfileFolder(ProfileFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ProfileFolder& operator=(ProfileFolder&&) = delete;
    ProfileFolder(const ProfileFolder&) = delete;
    ~ProfileFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ProfileFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

enum class BrowserEnd { exited, deadline, stopped };

// Waits for `child`, looking every `poll` on the process clock. A raised stop or a passed
// deadline ends the wait; so does the child's own exit. In every case its whole group is then
// killed and the child reaped. Error: the system's, when the child's state cannot be asked
// (the group is killed then too).
Result<BrowserEnd> await_browser(process::Child& child, std::chrono::steady_clock::time_point deadline,
                                 const runtime::CancelToken& stop, std::chrono::milliseconds poll = k_browser_poll);

}  // namespace brind::pane
