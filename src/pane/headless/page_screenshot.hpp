#pragma once
// The take_screenshot tool: a page rendered alone by a headless Chromium-family browser and
// saved as a PNG in the project, or the real desktop handed to the desktop's own capture. A
// render that comes back without a picture or as one flat colour is replaced by the live page
// of the browser pane when that can be captured.

#include "pane/tools/browser_tools.hpp"
#include "pane/headless/headless_browser.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace brind::pane {

inline constexpr std::string_view k_shot_cancelled_text = "cancelled";
inline constexpr std::string_view k_desktop_needs_app_text = "the desktop can only be photographed inside the app";
inline constexpr std::string_view k_preview_only_text =
    "computer use is set to the preview window only, so the desktop cannot be photographed. Tell the user to turn "
    "on Computer use full potential in Settings if they want the agent to use this PC.";
inline constexpr std::string_view k_no_page_text =
    "no page to screenshot: none was given and this project has no index.html or HTML file";
inline constexpr std::string_view k_no_browser_text =
    "no Chromium, Chrome, Edge or Brave install found for a page screenshot";
inline constexpr std::string_view k_start_browser_text = "start the headless browser";
inline constexpr std::string_view k_page_note =
    "The image is the page alone, rendered headlessly: no desktop and no other windows.";
inline constexpr std::string_view k_render_failed_note =
    "The headless render failed, so this is the live page from the software's browser pane.";
inline constexpr std::string_view k_render_blank_note =
    "The headless render came back blank, so this is the live page from the software's browser pane.";
inline constexpr std::string_view k_flat_colour_text =
    "this page rendered as a single flat colour, so there is nothing to show for it. It is probably animated and "
    "had not painted yet: open it with browser_open and take the screenshot from the browser pane instead.";

// The page's limits: a value below the lowest is raised to it, one above the highest lowered.
inline constexpr std::uint64_t k_shot_width_default = 1280, k_shot_width_min = 320, k_shot_width_max = 3840;
inline constexpr std::uint64_t k_shot_height_default = 800, k_shot_height_min = 240, k_shot_height_max = 4000;
inline constexpr std::uint64_t k_shot_budget_default_ms = 1200, k_shot_budget_min_ms = 1200,
                               k_shot_budget_max_ms = 30000;
// The render may run this long past its budget before the browser is killed.
inline constexpr std::chrono::seconds k_render_grace{25};

struct PageShotSize {
    std::uint64_t width = k_shot_width_default;
    std::uint64_t height = k_shot_height_default;
    std::uint64_t budget_ms = k_shot_budget_default_ms;
    bool operator==(const PageShotSize&) const = default;
};

// width, height and delayMs of the arguments within the page's limits.
PageShotSize page_shot_size(const nlohmann::json& args);

// The page a render opens: its address and what the result names as `captured`.
struct ShotPage {
    std::string address;
    std::string captured;
    bool operator==(const ShotPage&) const = default;
};

// The page of the arguments: an http(s) address as written, a project file (with an optional
// query), or the project's own page. Errors: the workspace rule's, "there is no page to
// screenshot at {path}", the no-page text.
Result<ShotPage> shot_page(const tools::ToolContext& ctx, const nlohmann::json& args);

// The browser's arguments, in order, for a picture of `address`.
std::vector<std::string> screenshot_browser_arguments(const std::filesystem::path& browser,
                                                      const std::filesystem::path& profile,
                                                      const std::filesystem::path& picture, const PageShotSize& size,
                                                      const std::string& address);

// What the screenshot takes from set-up.
struct PageScreenshotEnv {
    // The pane whose live page stands in for a failed or blank render.
    PaneToolEnv pane;
    BrowserFinder find_browser = installed_browser();
    // The desktop's capture: the context, the arguments and the picture width. Empty: the
    // desktop is answered as set to the preview window only.
    std::function<Result<nlohmann::json>(const tools::ToolContext&, const nlohmann::json& args, std::uint64_t width)>
        capture_desktop;
    // Whether full desktop control is on and needs nothing further; empty: it is not.
    std::function<bool()> full_control_ready;
    std::chrono::milliseconds render_grace = k_render_grace;
    std::chrono::milliseconds poll = k_browser_poll;
};

// The tool. Blocks until the render ends: at most the budget plus the grace for the browser
// and the inspect deadline for the blank test; a stop ends it within one poll ("cancelled").
Result<nlohmann::json> tool_take_screenshot(const PageScreenshotEnv& env, const tools::ToolContext& ctx,
                                            const nlohmann::json& args);

}  // namespace brind::pane
