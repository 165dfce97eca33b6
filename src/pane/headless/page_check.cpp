#include "pane/headless/page_check.hpp"

#include "pane/headless/page_check_rules.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "threads/run_checkpoint.hpp"
#include "tools/programs/browser_discovery.hpp"
#include "tools/programs/output_pump.hpp"
#include "tools/viewing/screenshots_folder.hpp"
#include "tools/call/tool_context.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace brind::pane {

namespace fs = std::filesystem;

namespace {

// The sentence made from a template with one "{}".
std::string filled(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

bool is_regular_file_now(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

std::string page_display(const fs::path& root, const fs::path& page) {
    const fs::path inside = canonical_or_same(page).lexically_relative(canonical_or_same(root));
    if (!inside.empty() && *inside.begin() != "..") return state::path_display_text(inside);
    return state::path_display_text(page);
}

// What the browser said: its console log and the dumped document. None when it did not finish
// in time or the run stopped; an empty reading when it could not be asked.
struct BrowserReading {
    std::string console;
    std::string document;
};

std::optional<BrowserReading> open_in_browser(const fs::path& browser, const fs::path& page,
                                              const runtime::CancelToken& stop, const PageCheckEnv& env) {
    const auto parent = env.profile_parent ? env.profile_parent : tools::private_runtime_folder("page-check");
    // Without a profile folder of ours the browser is not started at all.
    if (!parent) return BrowserReading{};
    auto profile = ProfileFolder::make(*parent, "brind-pagecheck");
    if (!profile) return BrowserReading{};
    process::SpawnOptions spawn;
    spawn.argv = page_check_browser_arguments(browser, profile->path(), page_file_url(page));
    const auto started_at = runtime::clock().mono();
    auto child = process::spawn(std::move(spawn));
    if (!child) return BrowserReading{};
    auto out = tools::start_output_pump((*child)->take_stdout());
    auto err = tools::start_output_pump((*child)->take_stderr());
    auto end = await_browser(**child, started_at + env.deadline, stop, env.poll);
    // The group is gone, so the readers see the end of their pipes at once unless something
    // that left the group still holds one: then they are waited for only this long.
    const bool read_out = out->wait_done(env.reader_limit);
    const bool read_err = err->wait_done(env.reader_limit);
    if (!end) return BrowserReading{};
    if (*end != BrowserEnd::exited) return std::nullopt;
    return BrowserReading{read_err ? text::lossy_utf8(err->bytes()) : std::string(),
                          read_out ? text::lossy_utf8(out->bytes()) : std::string()};
}

}  // namespace

std::optional<fs::path> page_to_check(const fs::path& root, const std::vector<fs::path>& written) {
    bool wrote_script_or_style = false;
    for (const fs::path& path : written) {
        const std::string extension = tools::file_extension_lower(path.string());
        if ((extension == "html" || extension == "htm") && is_regular_file_now(path)) return path;
        if (extension == "js" || extension == "mjs" || extension == "css") wrote_script_or_style = true;
    }
    if (!wrote_script_or_style) return std::nullopt;
    return find_project_page(root);
}

std::vector<std::string> page_check_browser_arguments(const fs::path& browser, const fs::path& profile,
                                                      const std::string& address) {
    std::vector<std::string> args = tools::headless_browser_arguments(browser, profile);
    args.insert(args.end(), {"--enable-logging=stderr", "--v=0",
                             "--virtual-time-budget=" + std::to_string(k_page_check_budget_ms), "--dump-dom", address});
    return args;
}

std::optional<PageCheckReport> check_written_page(const fs::path& root, const fs::path& checkpoints_dir,
                                                  std::string_view session_id, const runtime::CancelToken& stop,
                                                  const PageCheckEnv& env) {
    auto checkpoint = threads::load_run_checkpoint(checkpoints_dir, session_id);
    if (!checkpoint) return std::nullopt;
    std::vector<fs::path> written;
    for (const auto& file : checkpoint->written)
        if (file.present) written.emplace_back(file.absolute_path);
    const auto page = page_to_check(root, written);
    if (!page) return std::nullopt;
    auto source = files::read_file(*page);
    if (!source || !text::is_valid_utf8(*source)) return std::nullopt;

    PageCheckReport report{page_display(root, *page), {}};
    for (const std::string& target : missing_local_links(*source, page->parent_path()))
        report.problems.push_back(filled(k_missing_link_text, target));
    // When no browser looked at the page, only the links were checked: an empty report would
    // read as "opens with no errors", so there is then no report unless a link is broken.
    const auto unchecked = [&]() -> std::optional<PageCheckReport> {
        if (report.problems.empty()) return std::nullopt;
        return report;
    };
    const auto browser = env.find_browser ? env.find_browser() : std::nullopt;
    if (!browser) return unchecked();
    const auto reading = open_in_browser(*browser, *page, stop, env);
    if (!reading) {
        report.problems.emplace_back(k_not_checked_text);
        return report;
    }
    const auto errors = uncaught_console_errors(reading->console);
    // A browser that printed nothing (it could not start, or refused to run) saw no page.
    if (errors.empty() && text::trim(reading->document).empty()) return unchecked();
    for (const std::string& error : errors) report.problems.push_back(std::string(k_page_throws_text) + error);
    if (document_renders_blank(reading->document)) report.problems.emplace_back(k_renders_blank_text);
    return report;
}

}  // namespace brind::pane
