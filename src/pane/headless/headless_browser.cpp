#include "pane/headless/headless_browser.hpp"

#include "platform/clock.hpp"
#include "tools/programs/browser_discovery.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace brind::pane {

namespace fs = std::filesystem;

BrowserFinder installed_browser() {
    return [] { return tools::find_chromium_browser(); };
}

Result<ProfileFolder> ProfileFolder::make(const fs::path& parent, std::string_view stem) {
    std::string pattern = (parent / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error("create " + pattern, errno));
    return ProfileFolder(fs::path(pattern));
}

ProfileFolder::~ProfileFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Result<BrowserEnd> await_browser(process::Child& child, std::chrono::steady_clock::time_point deadline,
                                 const runtime::CancelToken& stop, std::chrono::milliseconds poll) {
    const runtime::Clock& clock = runtime::clock();
    Result<BrowserEnd> end = BrowserEnd::exited;
    for (;;) {
        if (stop && stop->raised()) {
            end = BrowserEnd::stopped;
            break;
        }
        // Looked at, not reaped: the group is killed below, while its id is still the child's.
        if (child.peek_exit()) break;
        if (clock.mono() >= deadline) {
            end = BrowserEnd::deadline;
            break;
        }
        clock.sleep_for(poll, stop.get());
    }
    // Also after its own exit: the renderers and helpers it left would keep its pipes open.
    process::kill_process_group(child);
    return end;
}

}  // namespace brind::pane
