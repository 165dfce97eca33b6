// The erase and edit pipelines: selection, request, result fetched and blended, new file.

#include "media/picture_edit.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "media/media_client.hpp"
#include "media/picture_masks.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t k_erase_radius_divisor = 25;
constexpr std::uint32_t k_erase_radius_min = 8;
constexpr std::uint32_t k_erase_radius_max = 32;
constexpr std::uint32_t k_edit_margin_min = 48;
constexpr std::uint32_t k_edit_radius_min = 6;
constexpr std::uint32_t k_edit_radius_max = 24;
constexpr std::size_t k_name_max_chars = 80;
// The unchanged test: thumbnails of this longer side, blurred, a pixel counted as changed
// from this much difference in a colour channel.
constexpr double k_thumb_side = 96.0;
constexpr double k_thumb_sigma = 1.0;
constexpr int k_changed_from = 33;
constexpr std::uint8_t k_grey = 128;

constexpr std::array<std::string_view, 26> k_move_phrases = {
    " move ",         " moves ",       " moving ",    " moved ",       " swap ",         " swaps ",   " swapped ",
    " switch places ", " switch their ", " switch the ", " exchange ",   " rearrange ",    " reposition ",
    " position ",     " positions ",   " relocate ",  " put ",         " place ",        " trade places ",
    " next to ",      " in front of ", " behind ",    " beside ",      " to the left ",  " to the right ",
    " on top of ",
};

std::uint32_t less_or_zero(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

struct Window {
    std::uint32_t x0, y0, x1, y1;
    std::uint32_t width() const { return x1 - x0; }
    std::uint32_t height() const { return y1 - y0; }
};
Window window_round(const Box& box, std::uint32_t margin_x, std::uint32_t margin_y, std::uint32_t w, std::uint32_t h) {
    return {less_or_zero(box.min_x, margin_x), less_or_zero(box.min_y, margin_y),
            std::uint32_t(std::min<std::uint64_t>(std::uint64_t(box.max_x) + 1 + margin_x, w)),
            std::uint32_t(std::min<std::uint64_t>(std::uint64_t(box.max_y) + 1 + margin_y, h))};
}

std::string link_of(const nlohmann::json& reply) {
    if (!reply.is_object()) return {};
    const auto url = reply.find("url");
    return url != reply.end() && url->is_string() ? url->get<std::string>() : std::string();
}

// What both pipelines start from: the picture as RGBA, its mask and the selection's box.
struct Selection {
    raster::Image picture;
    raster::Image mask;
    Box box;
};
Result<Selection> read_selection(const fs::path& path, std::string_view mask_text) {
    raster::Image picture = raster::convert(TRY(load_editable_picture(path)), raster::Layout::rgba);
    raster::Image mask = TRY(decode_mask_data_url(mask_text, picture.width, picture.height));
    const auto box = selection_box(mask);
    if (!box) return fail(std::string(k_nothing_selected_text));
    return Selection{std::move(picture), std::move(mask), *box};
}

Result<EditResult> edit_around_selection(const MediaService& service, const fs::path& path, const Selection& sel,
                                         std::string_view prompt, const runtime::CancelFlag& stop) {
    const std::uint32_t m = sel.box.side();
    const std::uint32_t margin = std::max(m / 4, k_edit_margin_min);
    const Window win = window_round(sel.box, margin, margin, sel.picture.width, sel.picture.height);
    const raster::Image cut = raster::crop(sel.picture, win.x0, win.y0, win.width(), win.height());
    const std::string image = TRY(image_to_jpeg_data_url(cut));
    const nlohmann::json request = {
        {"action", "edit"},
        {"image", image},
        {"prompt", std::string(prompt) +
                       ". Change only the main object in the center of the picture; keep everything else exactly the same."},
    };
    const auto reply = TRY(call_media_function(service, request, k_edit_limit, stop));
    const raster::Image fetched = TRY(fetch_result_picture(service, link_of(reply), win.width(), win.height(), stop));
    raster::Image canvas = sel.picture;
    raster::paste(canvas, fetched, win.x0, win.y0);
    const std::uint32_t radius = std::min(std::max(m / 40, k_edit_radius_min), k_edit_radius_max);
    const raster::Image final_picture = blend_edited_picture(sel.picture, canvas, grow_mask(sel.mask, radius));
    fs::path written = TRY(write_edited_copy(final_picture, path));
    return EditResult{std::move(written), false};
}

// The selected object on grey, for the naming request.
raster::Image object_on_grey(const Selection& sel) {
    const std::uint32_t margin = sel.box.side() / 10;
    const Window win = window_round(sel.box, margin, margin, sel.picture.width, sel.picture.height);
    raster::Image cut = raster::crop(sel.picture, win.x0, win.y0, win.width(), win.height());
    for (std::uint32_t y = 0; y < cut.height; ++y)
        for (std::uint32_t x = 0; x < cut.width; ++x)
            if (*sel.mask.at(win.x0 + x, win.y0 + y) < 128) {
                std::uint8_t* p = cut.at(x, y);
                p[0] = p[1] = p[2] = k_grey;
                p[3] = 255;
            }
    return cut;
}

// The picture with everything but the selection darkened to a quarter of its brightness, grey.
raster::Image darkened_around(const Selection& sel) {
    raster::Image out = sel.picture;
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x)
            if (*sel.mask.at(x, y) < 128) {
                std::uint8_t* p = out.at(x, y);
                const std::uint32_t v = ((3u * p[0] + 6u * p[1] + p[2]) * 3277u) / 131072u;
                p[0] = p[1] = p[2] = std::uint8_t(v);
                p[3] = 255;
            }
    return out;
}

// Whether a regenerated picture is the source again round the selection (under 1 % changed).
bool came_back_unchanged(const Selection& sel, const raster::Image& answer) {
    const std::uint32_t w = sel.picture.width, h = sel.picture.height;
    const double s = k_thumb_side / double(std::max(w, h));
    const auto scaled = [&](std::uint32_t v) { return std::uint32_t(std::max<long long>(std::llround(v * s), 1)); };
    const std::uint32_t sw = scaled(w), sh = scaled(h);
    const auto thumb = [&](const raster::Image& p) {
        return raster::gaussian_blur(raster::resize(p, sw, sh, raster::Filter::triangle), k_thumb_sigma);
    };
    const raster::Image a = thumb(sel.picture), b = thumb(answer);
    const Window win = window_round(sel.box, sel.box.width() / 2, sel.box.height() / 2, w, h);
    const auto x0s = std::uint32_t(std::floor(win.x0 * s)), y0s = std::uint32_t(std::floor(win.y0 * s));
    const auto x1s = std::min(std::uint32_t(std::ceil(win.x1 * s)), sw), y1s = std::min(std::uint32_t(std::ceil(win.y1 * s)), sh);
    ChangeCount count;
    for (std::uint32_t y = y0s; y < y1s; ++y)
        for (std::uint32_t x = x0s; x < x1s; ++x) {
            ++count.total;
            const std::uint8_t *pa = a.at(x, y), *pb = b.at(x, y);
            int most = 0;
            for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int(pa[c]) - int(pb[c])));
            if (most >= k_changed_from) ++count.changed;
        }
    return counts_as_unchanged(count);
}

Result<EditResult> regenerate_with_move(const MediaService& service, const fs::path& path, const Selection& sel,
                                        std::string_view prompt, const runtime::CancelFlag& stop) {
    std::optional<std::string> name;
    if (auto on_grey = image_to_jpeg_data_url(object_on_grey(sel))) {
        // A name only sharpens the instruction: without one the move is still asked for.
        if (auto reply = call_media_function(service, {{"action", "name"}, {"image", *on_grey}}, k_name_limit, stop))
            name = object_name_from(*reply);
    }
    const std::string highlight = name ? "It is about " + *name + ": the parts left bright in image 2"
                                       : std::string("It is about the parts left bright in image 2");
    const std::string instruction = "Edit image 1: " + std::string(prompt) + ". " + highlight +
                                    ", which is image 1 with everything else darkened. Keep the style, the lighting and "
                                    "everything else in image 1 the same, and do not darken anything.";
    const std::string whole = TRY(image_to_jpeg_data_url(sel.picture));
    const std::string highlighted = TRY(image_to_jpeg_data_url(darkened_around(sel)));
    const nlohmann::json request = {{"action", "move"}, {"image", whole}, {"highlight", highlighted}, {"prompt", instruction}};
    const auto reply = TRY(call_media_function(service, request, k_edit_limit, stop));
    const raster::Image fetched =
        TRY(fetch_result_picture(service, link_of(reply), sel.picture.width, sel.picture.height, stop));
    if (came_back_unchanged(sel, fetched)) return fail(std::string(k_unchanged_text));
    fs::path written = TRY(write_edited_copy(fetched, path));
    return EditResult{std::move(written), true};
}

}  // namespace

bool counts_as_unchanged(const ChangeCount& count) { return count.total > 0 && count.changed * 100 < count.total; }

std::uint32_t erase_grow_radius(std::uint32_t box_side) {
    return std::clamp(box_side / k_erase_radius_divisor, k_erase_radius_min, k_erase_radius_max);
}

Result<fs::path> erase_selected_object(const MediaService& service, const fs::path& path, std::string_view mask) {
    const Selection sel = TRY(read_selection(path, mask));
    const raster::Image grown = grow_mask(sel.mask, erase_grow_radius(sel.box.side()));
    const std::string image = TRY(image_to_jpeg_data_url(sel.picture));
    const raster::Size sent = upload_size(grown.width, grown.height);
    const std::string upload_mask = TRY(mask_to_png_data_url(
        sent.width == grown.width && sent.height == grown.height ? grown : fit_mask_to_picture(grown, sent.width, sent.height)));
    const nlohmann::json request = {
        {"action", "erase"}, {"image", image}, {"mask", upload_mask}, {"prompt", std::string(k_erase_prompt)}};
    // Nothing ever raises this: an erase, once sent, runs until it is answered or times out.
    runtime::CancelFlag stop;
    const auto reply = TRY(call_media_function(service, request, k_erase_limit, stop));
    const raster::Image result =
        TRY(fetch_result_picture(service, link_of(reply), sel.picture.width, sel.picture.height, stop));
    return write_edited_copy(blend_edited_picture(sel.picture, result, grown), path);
}

Result<EditResult> edit_picture(const MediaService& service, const fs::path& path, std::string_view mask,
                                std::string_view prompt) {
    const std::string_view trimmed = text::trim(prompt);
    if (trimmed.empty()) return fail("say what to change");
    const Selection sel = TRY(read_selection(path, mask));
    runtime::CancelFlag stop;
    if (is_move_instruction(trimmed)) return regenerate_with_move(service, path, sel, trimmed, stop);
    return edit_around_selection(service, path, sel, trimmed, stop);
}

std::vector<std::string> alphanumeric_words(std::string_view text) {
    const std::string valid = text::lossy_utf8(text);
    std::vector<std::string> words;
    std::string word;
    for (const char* p = valid.c_str(); *p;) {
        const char* next = g_utf8_next_char(p);
        if (g_unichar_isalnum(g_utf8_get_char(p))) {
            word.append(p, next);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
        p = next;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool is_move_instruction(std::string_view prompt) {
    std::string normalised = " ";
    for (const auto& word : alphanumeric_words(text::unicode_lower(text::trim(prompt)))) normalised += word + " ";
    return std::any_of(k_move_phrases.begin(), k_move_phrases.end(),
                       [&](std::string_view phrase) { return normalised.find(phrase) != std::string::npos; });
}

std::optional<std::string> object_name_from(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto output = reply.find("output");
    if (output == reply.end() || !output->is_string()) return std::nullopt;
    std::string_view rest = output->get_ref<const std::string&>();
    std::string_view line;
    while (true) {
        const auto end = rest.find('\n');
        line = rest.substr(0, end);
        if (!text::trim(line).empty() || end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Quotes, full stops and white space in any mix at either end.
    for (bool changed = true; changed;) {
        const std::size_t before = line.size();
        line = text::trim(line);
        while (!line.empty() && (line.front() == '"' || line.front() == '.')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '"' || line.back() == '.')) line.remove_suffix(1);
        changed = line.size() != before;
    }
    if (line.empty() || text::char_count(line) > k_name_max_chars) return std::nullopt;
    return std::string(line);
}

}  // namespace brind::media
