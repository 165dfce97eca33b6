// Stores two attachments, round after round: the writer that the test of killed attachment
// stores stops at each of its file operations (see tests/docs/attachments_test.cpp and
// kill_points.cpp).
//
//   attachment_writer FOLDER SOURCE BYTES JOURNALS
// Each round empties FOLDER, stores the bytes of the file BYTES under the name "big.bin"
// (the pasted or dropped bytes' way in) and imports the file SOURCE (the picked file's way
// in), with its temporary files noted in a journal in JOURNALS, as the program's are.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "docs/attachments.hpp"
#include "fixtures/kill_points.hpp"
#include "platform/files.hpp"
#include "platform/temp_files.hpp"

namespace {

int fault(const std::string& what) {
    std::fprintf(stderr, "attachment_writer: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brind;
    brind::testing::kill_points::arm();
    if (argc != 5) return fault("usage: attachment_writer FOLDER SOURCE BYTES JOURNALS");
    auto journal = files::TempJournal::open(argv[4]);
    if (!journal) return fault(journal.error().long_form());
    const std::filesystem::path folder = argv[1], source = argv[2];
    auto bytes = files::read_file(argv[3]);
    if (!bytes) return fault(bytes.error().long_form());
    for (;;) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(entry.path(), ec);
        if (auto stored = docs::store_attachment_bytes(folder, "big.bin", *bytes); !stored)
            return fault(stored.error().long_form());
        if (auto imported = docs::import_attachment_file(folder, source); !imported)
            return fault(imported.error().long_form());
        brind::testing::kill_points::round_done();
    }
}
