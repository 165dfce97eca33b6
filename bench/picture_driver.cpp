// The picture paths once each, for bench/compare_pictures.sh to time beside ImageMagick:
//   bench_pictures preview FILE            the page's preview of FILE (prints its size)
//   bench_pictures view FOLDER FILE...     view_image on the files, writing into FOLDER

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "media/picture_previews.hpp"
#include "tools/viewing/viewing_tools.hpp"

int main(int argc, char** argv) {
    using namespace brind;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "preview" && argc == 3) {
        const auto url = media::image_preview_data_url(argv[2]);
        if (!url) return std::fprintf(stderr, "%s\n", url.error().long_form().c_str()), 1;
        std::printf("%zu\n", url->size());
        return 0;
    }
    if (mode == "view" && argc >= 4) {
        tools::ToolContext ctx;
        ctx.workspace_root = argv[2];
        nlohmann::json paths = nlohmann::json::array();
        for (int i = 3; i < argc; ++i) paths.push_back(argv[i]);
        // The pictures it makes go into the given folder, never the user's data folder.
        tools::ViewingSetup setup;
        setup.views_folder = std::filesystem::path(argv[2]) / ".views";
        const auto result = tools::tool_view_image(ctx, {{"paths", paths}}, setup);
        if (!result) return std::fprintf(stderr, "%s\n", result.error().long_form().c_str()), 1;
        std::printf("%s\n", (*result)["path"].get<std::string>().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: bench_pictures preview FILE | view FOLDER FILE...\n");
    return 2;
}
