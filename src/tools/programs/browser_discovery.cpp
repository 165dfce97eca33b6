#include "tools/programs/browser_discovery.hpp"

#include "platform/text.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace brind::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> k_program_files_browsers = {
    "Microsoft/Edge/Application/msedge.exe",
    "Google/Chrome/Application/chrome.exe",
    "BraveSoftware/Brave-Browser/Application/brave.exe",
};
constexpr std::array<std::string_view, 2> k_local_app_data_browsers = {
    "Microsoft/Edge/Application/msedge.exe",
    "Google/Chrome/Application/chrome.exe",
};
constexpr std::array<std::string_view, 10> k_fixed_browsers = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
    "/usr/bin/microsoft-edge",
    "/usr/bin/google-chrome",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/brave-browser",
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/snap/bin/chromium",
};

std::optional<fs::path> folder_of(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return fs::path(value);
}

template <std::size_t N>
void add_under(std::vector<fs::path>& out, const char* variable, const std::array<std::string_view, N>& names) {
    const auto folder = folder_of(variable);
    if (!folder) return;
    for (auto name : names) out.push_back(*folder / name);
}

}  // namespace

std::vector<fs::path> chromium_candidates(const fs::path& root) {
    std::vector<fs::path> out;
    add_under(out, "ProgramFiles(x86)", k_program_files_browsers);
    add_under(out, "ProgramFiles", k_program_files_browsers);
    add_under(out, "LOCALAPPDATA", k_local_app_data_browsers);
    for (auto path : k_fixed_browsers) out.push_back(root / fs::path(path).relative_path());
    return out;
}

std::optional<fs::path> find_chromium_browser(const fs::path& root) {
    for (auto& candidate : chromium_candidates(root)) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> headless_browser_arguments(const fs::path& browser, const fs::path& profile) {
    return {browser.string(),
            "--headless=new",
            "--disable-gpu",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--mute-audio",
            "--user-data-dir=" + profile.string()};
}

}  // namespace brind::tools
