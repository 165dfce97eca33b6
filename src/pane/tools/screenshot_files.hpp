#pragma once
// Pictures of the pane's page as files: the capture (the native pane when it shows, else the
// interface's own browser), the stored file in the project's screenshots folder with the reply
// that describes it, and the project's page with its file address for a headless render.

#include "pane/tools/browser_tools.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brind::pane {

inline constexpr int k_screenshot_jpeg_quality = 68;
inline constexpr std::size_t k_label_chars = 40;

struct CapturedPicture {
    std::string bytes;  // normally PNG
    std::string url;    // empty when unknown
};

Result<CapturedPicture> capture_pane_screenshot(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                                const nlohmann::json& args);

// The picture in the interface's answer to "screenshot": its `png` (Base64; a JPEG in fact)
// and `url`, refused when the frame is blank or holds no picture.
Result<CapturedPicture> picture_from_interface_reply(const nlohmann::json& reply);

// Stores the picture (a JPEG as it is, anything decodable as a JPEG of quality 68, anything
// else unchanged as .png) in a new file and describes it: ok, path, width, height, bytes,
// captured, scope, note.
Result<nlohmann::json> save_screenshot(const std::filesystem::path& root, const nlohmann::json& args,
                                       std::string_view default_label, std::string_view url,
                                       std::string_view bytes, std::string_view note);

// The capture stored with the label "page"; nothing when the capture failed (the caller then
// takes the picture another way).
std::optional<Result<nlohmann::json>> pane_screenshot_to_file(const PaneToolEnv& tools_env,
                                                              const tools::ToolContext& ctx,
                                                              const nlohmann::json& args, std::string_view note);

// "{label}-{milliseconds}.{extension}" in the screenshots folder of `root`.
std::filesystem::path screenshot_file_path(const std::filesystem::path& root, const nlohmann::json& args,
                                           std::string_view default_label, std::string_view extension);
// The label of `args` cut to letters, digits, "-" and "_" (40 at most), else the default.
std::string screenshot_label(const nlohmann::json& args, std::string_view default_label);

// A PNG file's width and height from its header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(const std::filesystem::path& path);

// index.html of the root, else the first .html or .htm file within three levels.
std::optional<std::filesystem::path> find_project_page(const std::filesystem::path& root);
// "file://" + the path with " ", "#", "%" and "?" escaped.
std::string page_file_url(const std::filesystem::path& path);

// Adds the capture to `result` when args.screenshot is true; a failure only adds
// screenshotError.
// An action's result with the stored picture's keys (images, screenshotPath, size, captured,
// scope, attachNote), or with screenshotError when taking it failed.
nlohmann::json with_screenshot(nlohmann::json result, const Result<nlohmann::json>& shot);

nlohmann::json attach_pane_screenshot(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                      const nlohmann::json& args, nlohmann::json result);

}  // namespace brind::pane
