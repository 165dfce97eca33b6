// view_image: one picture, or up to twelve tiled, written as one JPEG for the model. PNG and
// JPEG are read directly; other formats go through ffmpeg into a private temporary file.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/files.hpp"
#include "platform/images.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/files/file_access.hpp"
#include "tools/viewing/viewing_detail.hpp"
#include "tools/viewing/viewing_tools.hpp"

namespace brind::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t k_view_gap = 8;
constexpr std::uint8_t k_view_background[] = {18, 18, 22};
constexpr int k_view_quality = 86;

// The picture names of the call: `path` when it is not blank, then the texts of `paths`.
Result<std::vector<std::string>> picture_names(const json& args) {
    std::vector<std::string> names;
    if (args.is_object()) {
        if (const auto it = args.find("path"); it != args.end() && it->is_string() &&
                                               !text::trim(it->get_ref<const std::string&>()).empty())
            names.push_back(*it);
        if (const auto it = args.find("paths"); it != args.end() && it->is_array())
            for (const auto& p : *it)
                if (p.is_string()) names.push_back(p);
    }
    if (names.empty()) return fail("name an image with path, or several with paths");
    if (names.size() > k_max_view_pictures)
        return fail("at most " + std::to_string(k_max_view_pictures) + " images per call - look at the rest in a second call");
    return names;
}

struct RemoveFile {
    fs::path path;
    ~RemoveFile() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

// A picture that is no PNG or JPEG, converted by ffmpeg into a PNG of this call's own in our
// private folder (a shared folder could hold a planted link that ffmpeg would write through).
Result<raster::Image> convert_with_ffmpeg(const fs::path& picture, const ToolContext& ctx, const ViewingSetup& setup) {
    const auto ffmpeg = find_ffmpeg(setup.programs);
    if (!ffmpeg)
        return fail(path_text(picture) + " is not a PNG or JPEG, and opening other formats needs ffmpeg (" +
                    std::string(k_ffmpeg_missing_text) + ")");
    std::string pattern = (TRY(private_temp_folder(setup.temp_root)) / "view-XXXXXX.png").string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return fail(os_error("run ffmpeg", errno));
    ::close(fd);
    const RemoveFile temp{pattern};
    process::SpawnOptions command;
    command.argv = {ffmpeg->string(), "-v", "error", "-y", "-i", picture.string(), "-frames:v", "1", pattern};
    auto ran = run_with_deadline(std::move(command), setup.conversion_deadline, ctx.stop);
    if (!ran) return fail(Error("run ffmpeg", std::move(ran).error()));
    if (!ran->status.success()) return fail(path_text(picture) + " could not be opened as an image");
    auto image = detail::read_picture_file(temp.path);
    if (!image) return fail(Error("open " + path_text(picture), std::move(image).error()));
    return image;
}

// A picture as decoded and the size its file declares: a JPEG may come out smaller than it
// is when the view needs less, and the layout is worked out from the declared size.
struct Opened {
    raster::Image image;
    PictureSize size;
};

Result<Opened> open_picture(const fs::path& picture, std::uint32_t needed_side, const ToolContext& ctx,
                            const ViewingSetup& setup) {
    std::error_code ec;
    if (!fs::is_regular_file(picture, ec)) return fail("no image at " + path_text(picture));
    const std::string bytes = TRY_CTX(files::read_file(picture), "open " + path_text(picture));
    const auto size = raster::read_size(bytes);
    auto image = raster::decode(bytes, {.needed_side = needed_side});
    if (image) {
        const PictureSize declared = size ? PictureSize{size->width, size->height} : PictureSize{image->width, image->height};
        return Opened{std::move(*image), declared};
    }
    // A PNG or JPEG the core refused (too large, or damaged) stays refused: ffmpeg would spend
    // far more time and memory on the same bytes, as a file built to waste both intends.
    const auto type = images::sniff_media_type(bytes);
    if (size || type == "image/png" || type == "image/jpeg") return fail(path_text(picture) + ": " + image.error().message());
    raster::Image converted = TRY(convert_with_ffmpeg(picture, ctx, setup));
    const PictureSize own{converted.width, converted.height};
    return Opened{std::move(converted), own};
}

// The picture scaled to fit `width` × `height` as its declared size would be.
raster::Image fit(const Opened& picture, std::uint32_t width, std::uint32_t height) {
    const double s = std::min(double(width) / std::max(picture.size.width, 1u), double(height) / std::max(picture.size.height, 1u));
    const PictureSize size = scaled_size(picture.size, s);
    return raster::resize(picture.image, size.width, size.height, raster::Filter::triangle);
}

raster::Image lay_out_one(const Opened& picture) {
    if (picture.size.width <= k_view_side && picture.size.height <= k_view_side)
        return raster::convert(picture.image, raster::Layout::rgb);
    return raster::convert(fit(picture, k_view_side, k_view_side), raster::Layout::rgb);
}

raster::Image lay_out_several(const std::vector<Opened>& pictures) {
    std::vector<PictureSize> sizes;
    for (const auto& picture : pictures) sizes.push_back(picture.size);
    const ViewLayout grid = view_layout(sizes);
    raster::Image canvas = raster::filled(grid.canvas_width, grid.canvas_height, raster::Layout::rgb,
                                          {std::begin(k_view_background), std::end(k_view_background)});
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        const auto& picture = pictures[k];
        const bool exact = picture.image.width == grid.cell_width && picture.image.height == grid.cell_height;
        const raster::Image cell =
            raster::convert(exact ? picture.image : fit(picture, grid.cell_width, grid.cell_height), raster::Layout::rgb);
        const std::uint32_t column = std::uint32_t(k) % grid.columns, row = std::uint32_t(k) / grid.columns;
        raster::paste(canvas, cell, column * (grid.cell_width + k_view_gap) + k_view_gap + (grid.cell_width - cell.width) / 2,
                      row * (grid.cell_height + k_view_gap) + k_view_gap + (grid.cell_height - cell.height) / 2);
    }
    return canvas;
}

}  // namespace

PictureSize scaled_size(PictureSize size, double s) {
    const auto side = [s](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::clamp(std::round(v * s), 1.0, 4294967295.0));
    };
    return {side(size.width), side(size.height)};
}

ViewLayout view_layout(const std::vector<PictureSize>& sizes) {
    ViewLayout grid;
    const auto n = static_cast<std::uint32_t>(std::max<std::size_t>(sizes.size(), 1));
    grid.columns = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(std::sqrt(double(n)))), 1, 4);
    grid.rows = (n + grid.columns - 1) / grid.columns;
    grid.cell_width = (k_view_side - k_view_gap * (grid.columns + 1)) / grid.columns;
    double shape = 0;
    for (const auto& size : sizes) shape = std::max(shape, double(size.height) / std::max(size.width, 1u));
    shape = std::clamp(shape, 0.3, 2.5);
    grid.cell_height = static_cast<std::uint32_t>(std::round(shape * grid.cell_width));
    grid.canvas_width = grid.columns * (grid.cell_width + k_view_gap) + k_view_gap;
    grid.canvas_height = grid.rows * (grid.cell_height + k_view_gap) + k_view_gap;
    return grid;
}

std::vector<std::string> numbered_path_list(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < paths.size(); ++i) out.push_back(std::to_string(i + 1) + " = " + paths[i]);
    return out;
}

Result<json> tool_view_image(const ToolContext& ctx, const json& args, const ViewingSetup& setup) {
    if (ctx.stopped()) return fail("cancelled");
    const std::vector<std::string> names = TRY(picture_names(args));
    std::vector<fs::path> paths;
    std::vector<std::string> shown;
    std::vector<Opened> images;
    // The longest side any picture can get in the view: the whole view for one, the
    // tallest cell's height for several.
    const std::uint32_t needed = names.size() == 1 ? k_view_side : k_view_side * 5 / 4;
    for (const auto& name : names) {
        paths.push_back(TRY(state::resolve_in_workspace(ctx.workspace_root, name, true)));
        shown.push_back(path_text(paths.back()));
        images.push_back(TRY(open_picture(paths.back(), needed, ctx, setup)));
    }
    const raster::Image view = images.size() == 1 ? lay_out_one(images[0]) : lay_out_several(images);

    detail::StableKey key;
    key.add_u64(paths.size());
    for (const auto& text : shown) {
        key.add_text(text);
        key.add_text("\xff");
    }
    for (const auto& path : paths) key.add_modified_time(path);
    const fs::path folder = TRY(output_folder_or_private(
        setup.views_folder.empty() ? state::app_data_dir() / "views" : setup.views_folder, "views", setup.temp_root));
    const fs::path out = folder / ("view-" + key.hex() + ".jpg");
    const std::string jpeg = TRY(raster::encode_jpeg(view, k_view_quality));
    TRY(detail::write_whole(out, jpeg));

    std::string said;
    if (images.size() == 1) {
        said = "The image is \"" + shown[0] + "\".";
    } else {
        std::vector<PictureSize> sizes;
        for (const auto& image : images) sizes.push_back(image.size);
        const ViewLayout grid = view_layout(sizes);
        std::string list;
        for (const auto& item : numbered_path_list(shown)) list += (list.empty() ? "" : "; ") + item;
        said = "The " + std::to_string(images.size()) + " images are tiled " + std::to_string(grid.columns) +
               " across and " + std::to_string(grid.rows) + " down, numbered left to right and top to bottom: " + list + ".";
    }
    return json{{"ok", true},
                {"path", path_text(out)},
                {"captured", shown[0]},
                {"images", images.size()},
                {"width", view.width},
                {"height", view.height},
                {"attachNote", said + " Look at the picture itself to judge it."}};
}

}  // namespace brind::tools
