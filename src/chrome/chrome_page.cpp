// What the Chrome tools share: the request wrapper that remembers each chat's page, the
// off-limits guard, reading a page and storing the tab's picture.

#include "chrome/chrome_tools.hpp"

#include "chrome/requests.hpp"
#include "pane/actions/browser_action.hpp"
#include "pane/actions/page_actions.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/base64.hpp"
#include "platform/images.hpp"
#include "platform/json.hpp"
#include "platform/raster.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/viewing/screenshots_folder.hpp"

#include <cmath>
#include <limits>

namespace brind::chrome {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The answer's page address: its `url`, else its page's.
const json* answer_url(const json& answer) {
    if (!answer.is_object()) return nullptr;
    if (const json* url = brind::json::member(answer, "url")) return url;
    static const json::json_pointer page_url("/page/url");
    return answer.contains(page_url) ? &answer.at(page_url) : nullptr;
}

// A side of the picture in CSS pixels: rounded half away from zero, at least 1.
std::uint32_t css_side(std::uint32_t pixels, double scale) {
    const double side = std::round(double(pixels) / scale);
    if (!(side >= 1)) return 1;
    return side >= double(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(side);
}

struct StoredPicture {
    std::string bytes;
    std::uint32_t width = 0, height = 0;
};

// The bytes as they are stored: a JPEG that needs no reduction as received, anything else
// reduced to CSS pixels and encoded as a JPEG.
Result<StoredPicture> stored_form(std::string_view bytes, double scale) {
    const std::optional<raster::Format> format = raster::sniff_format(bytes);
    if (!format) return fail("the picture is neither PNG nor JPEG");
    // A header that claims more pixels than may be opened is refused before any decoding.
    const raster::Size size = TRY(raster::read_size(bytes));
    if (std::uint64_t(size.width) * size.height > raster::k_max_pixels)
        return fail("the picture is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                    " pixels, more than " + std::to_string(raster::k_max_pixels) + " can be opened");
    const raster::Image decoded = TRY(raster::decode(bytes));
    const bool reduce = scale > k_unscaled_ratio && !std::isinf(scale);
    if (*format == raster::Format::jpeg && !reduce) return StoredPicture{std::string(bytes), decoded.width, decoded.height};
    const raster::Image rgb = raster::convert(decoded, raster::Layout::rgb);
    images::RgbImage picture{rgb.width, rgb.height, rgb.pixels};
    if (reduce) picture = TRY(images::resize_linear(picture, css_side(picture.width, scale), css_side(picture.height, scale)));
    std::string jpeg = TRY(images::encode_jpeg_rgb(picture, pane::k_screenshot_jpeg_quality));
    return StoredPicture{std::move(jpeg), picture.width, picture.height};
}

}  // namespace

void ChromeTabUrls::note(const std::string& session, std::string url) {
    std::lock_guard lock(mutex_);
    urls_[session] = std::move(url);
}

std::optional<std::string> ChromeTabUrls::get(const std::string& session) const {
    std::lock_guard lock(mutex_);
    auto it = urls_.find(session);
    if (it == urls_.end()) return std::nullopt;
    return it->second;
}

void ChromeTabUrls::reset_for_tests() {
    std::lock_guard lock(mutex_);
    urls_.clear();
}

ChromeTabUrls& chrome_tab_urls() {
    static ChromeTabUrls* const table = new ChromeTabUrls();
    return *table;
}

Result<json> ask_chrome_and_note_url(const std::string& session, const std::string& action, const json& args,
                                     const runtime::CancelFlag& stop) {
    json answer = TRY(ask_chrome_extension(session, action, args, stop, true));
    if (const json* url = answer_url(answer); url && url->is_string())
        chrome_tab_urls().note(session, url->get<std::string>());
    return answer;
}

std::optional<std::string> check_off_limits_chrome_page(const ChromeToolEnv& env, const tools::ToolContext& ctx) {
    std::string address;
    auto answer = ask_chrome_extension(ctx.session_id, "text", json::object(), stop_flag_of(ctx.stop), false);
    const json* url = answer && answer->is_object() ? brind::json::member(*answer, "url") : nullptr;
    if (url && url->is_string())
        address = url->get<std::string>();
    else
        address = chrome_tab_urls().get(ctx.session_id).value_or("");
    if (!address.empty() && pane::is_off_limits_page(address, env.off_limits_domain))
        return pane::off_limits_text(env.off_limits_domain);
    return std::nullopt;
}

Result<json> read_chrome_page(const tools::ToolContext& ctx, const json& cleaned) {
    const runtime::CancelFlag& stop = stop_flag_of(ctx.stop);
    json request = json::object();
    if (const json* max = cleaned.is_object() ? brind::json::member(cleaned, "max") : nullptr) request["max"] = *max;
    json page = TRY(ask_chrome_and_note_url(ctx.session_id, "read", request, stop));
    if (auto text_answer = ask_chrome_and_note_url(ctx.session_id, "text", json::object(), stop);
        text_answer && page.is_object()) {
        const json* t = text_answer->is_object() ? brind::json::member(*text_answer, "text") : nullptr;
        const std::string_view whole = t && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : "";
        const json* truncated = text_answer->is_object() ? brind::json::member(*text_answer, "truncated") : nullptr;
        const bool cut = text::char_count(whole) > k_read_text_chars || (truncated && *truncated == json(true));
        page["text"] = std::string(text::take_chars(whole, k_read_text_chars));
        if (cut) page["textCut"] = true;
    }
    return json{{"target", "chrome"}, {"note", k_untrusted_page_note}, {"page", std::move(page)}, {"hint", k_aim_hint}};
}

Result<json> save_chrome_picture(const fs::path& root, const json& args, std::string_view bytes, double scale,
                                 const json& captured) {
    const StoredPicture picture = TRY(stored_form(bytes, scale));
    const fs::path path =
        TRY(tools::write_new_file(pane::screenshot_file_path(root, args, "chrome", "jpg"), picture.bytes));
    return json{{"ok", true},
                {"path", state::path_display_text(path)},
                {"width", picture.width},
                {"height", picture.height},
                {"bytes", picture.bytes.size()},
                {"captured", captured},
                {"scope", "chrome-tab"},
                {"target", "chrome"},
                {"note", k_css_pixel_note}};
}

Result<json> take_chrome_screenshot(const tools::ToolContext& ctx, const json& args) {
    json answer =
        TRY(ask_chrome_and_note_url(ctx.session_id, "screenshot", json{{"jpeg", true}}, stop_flag_of(ctx.stop)));
    const json* png = answer.is_object() ? brind::json::member(answer, "png") : nullptr;
    if (!png || !png->is_string() || png->get_ref<const std::string&>().empty()) return fail(std::string(k_no_image_text));
    const std::string bytes = base64::decode_lenient(png->get_ref<const std::string&>());
    const json* scale = brind::json::member(answer, "scale");
    const json* url = brind::json::member(answer, "url");
    return save_chrome_picture(ctx.workspace_root, args, bytes, scale && scale->is_number() ? scale->get<double>() : 1.0,
                               url ? *url : json(nullptr));
}

}  // namespace brind::chrome
