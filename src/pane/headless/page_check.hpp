#pragma once
// The check of the page a run has written, made without asking the model: the page its web
// files belong to is found, the local files it links to are looked for, and it is opened once
// in a headless Chromium-family browser with a short virtual-time budget, whose console log and
// dumped document tell of uncaught script errors and of a page that shows nothing. The result
// is a list of plain sentences for the agent.

#include "pane/headless/headless_browser.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::pane {

// A browser that has not finished by then is killed and the page counts as not checked.
inline constexpr std::chrono::seconds k_page_check_deadline{150};
inline constexpr int k_page_check_budget_ms = 4000;

inline constexpr std::string_view k_missing_link_text = "The page links to {}, but that file does not exist.";
inline constexpr std::string_view k_not_checked_text =
    "The page could not be opened in a browser within 150 seconds, so its errors were not checked.";
inline constexpr std::string_view k_page_throws_text = "The page throws: ";
inline constexpr std::string_view k_renders_blank_text =
    "The page renders blank: no text, picture or canvas shows once it has loaded.";

struct PageCheckReport {
    // The page relative to the project root when it lies inside it, else its full path.
    std::string page;
    std::vector<std::string> problems;  // in the order they were found; empty: all is well
    bool operator==(const PageCheckReport&) const = default;
};

struct PageCheckEnv {
    BrowserFinder find_browser = installed_browser();
    // The folder of ours the browser profiles are made in; none: the private runtime folder.
    std::optional<std::filesystem::path> profile_parent;
    std::chrono::milliseconds deadline = k_page_check_deadline;
    std::chrono::milliseconds poll = k_browser_poll;
    std::chrono::milliseconds reader_limit = k_browser_reader_limit;
};

// The page to check among the files a run wrote (absolute paths, in order): the first HTML
// file that still is one, else the project's page when a script or style sheet was written.
std::optional<std::filesystem::path> page_to_check(const std::filesystem::path& root,
                                                   const std::vector<std::filesystem::path>& written);

// The browser's arguments, in order, for a check of `address`.
std::vector<std::string> page_check_browser_arguments(const std::filesystem::path& browser,
                                                      const std::filesystem::path& profile,
                                                      const std::string& address);

// Checks the page of what the run of `session_id` wrote; none when there is nothing to check
// (no checkpoint, no web file written, no page, a page that is not UTF-8 text), and none when
// no browser could look at the page and its links are all fine. Blocks for at most the
// deadline plus the readers' limit; a stop ends it within one poll.
std::optional<PageCheckReport> check_written_page(const std::filesystem::path& root,
                                                  const std::filesystem::path& checkpoints_dir,
                                                  std::string_view session_id, const runtime::CancelToken& stop,
                                                  const PageCheckEnv& env = {});

}  // namespace brind::pane
