// The chat's document reading once, for bench/compare_office_text.sh: an Office file's text
// (beside docx2txt and xlsx2csv), or a find_files search of a folder (beside fdfind).
//
//   bench_office_text read FILE           prints the text
//   bench_office_text find FOLDER NAME    prints the answer's match count and cut_short
//
// bench_office_read is this driver built with BRIND_OFFICE_READ_ONLY: the reading alone,
// linked without the tools library, whose shared libraries take longer to load than a large
// document takes to read.

#include "docs/office_text.hpp"
#ifndef BRIND_OFFICE_READ_ONLY
#include "tools/files/chat_files.hpp"
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "read" && argc == 3) {
        std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
        std::string bytes(std::size_t(in.tellg()), '\0');
        in.seekg(0);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        auto read = brind::docs::read_office_text(bytes, true);
        if (!read) {
            std::fprintf(stderr, "%s\n", read.error().message().c_str());
            return 1;
        }
        std::fwrite(read->text.data(), 1, read->text.size(), stdout);
        return 0;
    }
#ifndef BRIND_OFFICE_READ_ONLY
    if (mode == "find" && argc == 4) {
        brind::tools::ChatFileServices services;
        services.guard = [] { return brind::tools::ChatFileGuard{"/", {}}; };
        brind::tools::ToolContext ctx;
        int present = 0;
        ctx.app = reinterpret_cast<brind::shell::App*>(&present);
        ctx.stop = brind::runtime::make_cancel_token();
        auto found = brind::tools::tool_chat_files(services, ctx, "find_files", {{"folder", argv[2]}, {"name", argv[3]}});
        if (!found) {
            std::fprintf(stderr, "%s\n", found.error().message().c_str());
            return 1;
        }
        std::printf("%zu matches, %llu more, cut_short %s\n", (*found)["matches"].size(),
                    (unsigned long long)(*found)["more"].get<std::uint64_t>(), (*found)["cut_short"].dump().c_str());
        return 0;
    }
#endif
    std::fprintf(stderr, "usage: %s read FILE | find FOLDER NAME\n", argv[0]);
    return 2;
}
