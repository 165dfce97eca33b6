// Replaces two files through the file tools, round after round: the writer that the test of
// killed writers stops at each of its file operations (see tests/tools/files/atomic_write_test.cpp
// and kill_points.cpp).
//
//   file_rewriter BIG OLD NEW SMALL [JOURNALS]
// BIG starts as the bytes of the file OLD. Each round writes NEW over BIG with write_file,
// turns it back into OLD with an exact edit ("state=B" to "state=A") written whole, and
// toggles "state=A"/"state=B" in SMALL with edit_file. SMALL's state is read, not assumed: a
// rewriter killed after its toggle leaves SMALL in either state for the next one. With
// JOURNALS, its temporary files are noted in a journal in that folder, as the program's are.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/kill_points.hpp"
#include "platform/files.hpp"
#include "platform/temp_files.hpp"
#include "tools/files/file_edit.hpp"
#include "tools/files/file_tools.hpp"

namespace {

int fault(const std::string& what) {
    std::fprintf(stderr, "file_rewriter: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brind;
    using nlohmann::json;
    testing::kill_points::arm();
    if (argc != 5 && argc != 6) return fault("usage: file_rewriter BIG OLD NEW SMALL [JOURNALS]");
    std::unique_ptr<files::TempJournal> journal;
    if (argc == 6) {
        auto opened = files::TempJournal::open(argv[5]);
        if (!opened) return fault(opened.error().long_form());
        journal = std::move(*opened);
    }
    const std::filesystem::path big = argv[1], small = argv[4];
    auto new_bytes = files::read_file(argv[3]);
    if (!new_bytes) return fault(new_bytes.error().long_form());

    tools::ToolContext ctx;
    ctx.workspace_root = big.parent_path().string();
    const json write_new{{"path", big.string()}, {"content", *new_bytes}};
    std::vector<tools::EditSpec> back_to_old{{"state=B", "state=A"}};
    for (;;) {
        if (auto w = tools::tool_write_file(ctx, write_new); !w) return fault(w.error().long_form());
        auto text = files::read_file(big);
        if (!text) return fault(text.error().long_form());
        auto edits = back_to_old;
        auto edited = tools::apply_edits_keeping_crlf(*text, edits);
        if (!edited) return fault(edited.error());
        if (auto w = files::write_file_atomically(big, edited->file_text); !w) return fault(w.error().long_form());
        auto small_text = files::read_file(small);
        if (!small_text) return fault(small_text.error().long_form());
        const bool is_a = small_text->find("state=A") != std::string::npos;
        const json toggle{{"path", small.string()},
                          {"old_string", is_a ? "state=A" : "state=B"},
                          {"new_string", is_a ? "state=B" : "state=A"}};
        if (auto e = tools::tool_edit_file(ctx, toggle); !e) return fault(e.error().long_form());
        testing::kill_points::round_done();
    }
}
