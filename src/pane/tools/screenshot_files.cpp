#include "pane/tools/screenshot_files.hpp"

#include "pane/view/capture.hpp"
#include "pane/view/pane_facade.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/raster.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/viewing/screenshots_folder.hpp"
#include "tools/search/search_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace brind::pane {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_png_signature = "\x89PNG\r\n\x1a\n";
constexpr int k_page_search_depth = 3;  // the root's own files are at depth 1

Result<std::string> decoded_picture(std::string_view base64_text) {
    auto bytes = base64::decode_strict(base64_text);
    if (!bytes) return fail("the browser image was unreadable: " + bytes.error().message());
    return std::move(*bytes);
}

struct StoredForm {
    std::string bytes;
    std::string extension;
    std::uint32_t width = 0, height = 0;
    bool sized = false;
};

// A JPEG as it is; anything the decoder reads as a JPEG of quality 68; nothing otherwise.
std::optional<StoredForm> as_jpeg(std::string_view bytes) {
    if (raster::sniff_format(bytes) == raster::Format::jpeg) {
        auto size = raster::read_size(bytes);
        if (!size) return std::nullopt;
        return StoredForm{std::string(bytes), "jpg", size->width, size->height, true};
    }
    auto decoded = raster::decode(bytes);
    if (!decoded || decoded->empty()) return std::nullopt;
    auto jpeg = raster::encode_jpeg(raster::convert(*decoded, raster::Layout::rgb), k_screenshot_jpeg_quality);
    if (!jpeg) return std::nullopt;
    return StoredForm{std::move(*jpeg), "jpg", decoded->width, decoded->height, true};
}

Result<CapturedPicture> capture_natively(const PaneEnv& env) {
    std::string data_url = TRY(capture_pane_picture(env));
    const auto comma = data_url.rfind(',');
    std::string bytes = TRY(decoded_picture(comma == std::string::npos ? data_url : data_url.substr(comma + 1)));
    if (bytes.empty()) return fail("the browser pane returned an empty image");
    return CapturedPicture{std::move(bytes), pane_current_url(env).value_or("")};
}

Result<CapturedPicture> capture_through_interface(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                                  const json& args) {
    return picture_from_interface_reply(TRY(run_browser_action(tools_env, ctx, "screenshot", args)));
}

}  // namespace

Result<CapturedPicture> picture_from_interface_reply(const json& reply) {
    if (reply.is_object()) {
        if (const json* uniform = brind::json::member(reply, "uniform"); uniform && *uniform == json(true))
            return fail("the browser pane is showing a blank frame");
    }
    const json* png = reply.is_object() ? brind::json::member(reply, "png") : nullptr;
    if (!png || !png->is_string() || png->get_ref<const std::string&>().empty())
        return fail("the browser window returned no image");
    std::string bytes = TRY(decoded_picture(png->get_ref<const std::string&>()));
    if (bytes.empty()) return fail("the browser window returned an empty image");
    const json* url = brind::json::member(reply, "url");
    return CapturedPicture{std::move(bytes), url && url->is_string() ? url->get<std::string>() : std::string()};
}

Result<CapturedPicture> capture_pane_screenshot(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                                const json& args) {
    const PaneEnv env = env_for_call(tools_env, ctx);
    if (env.app && pane_shown(env)) return capture_natively(env);
    return capture_through_interface(tools_env, ctx, args);
}

std::string screenshot_label(const json& args, std::string_view default_label) {
    const json* label = args.is_object() ? brind::json::member(args, "label") : nullptr;
    if (!label || !label->is_string()) return std::string(default_label);
    std::string kept;
    for (unsigned char c : label->get_ref<const std::string&>()) {
        if (kept.size() == k_label_chars) break;
        if (std::isalnum(c) || c == '-' || c == '_') kept += static_cast<char>(c);
    }
    return kept.empty() ? std::string(default_label) : kept;
}

fs::path screenshot_file_path(const fs::path& root, const json& args, std::string_view default_label,
                              std::string_view extension) {
    return tools::screenshots_folder(root) / (screenshot_label(args, default_label) + "-" +
                                              std::to_string(runtime::clock().wall_ms()) + "." +
                                              std::string(extension));
}

Result<json> save_screenshot(const fs::path& root, const json& args, std::string_view default_label,
                             std::string_view url, std::string_view bytes, std::string_view note) {
    StoredForm form = as_jpeg(bytes).value_or(StoredForm{std::string(bytes), "png"});
    const fs::path path = TRY(tools::write_new_file(screenshot_file_path(root, args, default_label, form.extension), form.bytes));
    if (!form.sized)
        if (auto size = png_dimensions(path)) std::tie(form.width, form.height) = *size;
    return json{{"ok", true},
                {"path", state::path_display_text(path)},
                {"width", form.width},
                {"height", form.height},
                {"bytes", form.bytes.size()},
                {"captured", url},
                {"scope", "browser-pane"},
                {"note", note}};
}

std::optional<Result<json>> pane_screenshot_to_file(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                                    const json& args, std::string_view note) {
    auto picture = capture_pane_screenshot(tools_env, ctx, args);
    if (!picture) return std::nullopt;
    return save_screenshot(ctx.workspace_root, args, "page", picture->url, picture->bytes, note);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[24];
    if (!in.read(head, sizeof head)) return std::nullopt;
    if (std::string_view(head, 8) != k_png_signature) return std::nullopt;
    auto be32 = [&](int at) {
        return (std::uint32_t(static_cast<unsigned char>(head[at])) << 24) |
               (std::uint32_t(static_cast<unsigned char>(head[at + 1])) << 16) |
               (std::uint32_t(static_cast<unsigned char>(head[at + 2])) << 8) |
               std::uint32_t(static_cast<unsigned char>(head[at + 3]));
    };
    return std::pair{be32(16), be32(20)};
}

std::optional<fs::path> find_project_page(const fs::path& root) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(root / "index.html", ec))) return root / "index.html";
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) {
            ec.clear();
            continue;
        }
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            if (tools::is_skipped_dir_name(name) || it.depth() + 2 > k_page_search_depth) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const std::string lower = text::ascii_lower(name);
        if (lower.ends_with(".html") || lower.ends_with(".htm")) return it->path();
    }
    return std::nullopt;
}

std::string page_file_url(const fs::path& path) {
    std::string text = text::lossy_utf8(path.string());
    for (std::string_view prefix : {"\\\\?\\", "\\\\.\\"})
        if (text.starts_with(prefix)) {
            text.erase(0, prefix.size());
            break;
        }
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!text.starts_with('/')) text.insert(text.begin(), '/');
    std::string out = "file://";
    for (char c : text) {
        switch (c) {
            case ' ': out += "%20"; break;
            case '#': out += "%23"; break;
            case '%': out += "%25"; break;
            case '?': out += "%3F"; break;
            default: out += c;
        }
    }
    return out;
}

json attach_pane_screenshot(const PaneToolEnv& tools_env, const tools::ToolContext& ctx, const json& args,
                            json result) {
    if (tools::json_arg_bool(args, "screenshot") != true || !result.is_object()) return result;
    return with_screenshot(std::move(result), pane_browser_screenshot(tools_env, ctx, args));
}

json with_screenshot(json result, const Result<json>& shot) {
    if (!shot) {
        result["screenshotError"] = shot.error().message();
        return result;
    }
    if (const json* path = brind::json::member(*shot, "path")) {
        result["images"] = json::array({*path});
        result["screenshotPath"] = *path;
    }
    for (const char* key : {"width", "height", "bytes", "captured", "scope"})
        if (const json* v = brind::json::member(*shot, key)) result[key] = *v;
    if (const json* note = brind::json::member(*shot, "note")) result["attachNote"] = *note;
    return result;
}

}  // namespace brind::pane
