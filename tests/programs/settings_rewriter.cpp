// Saves settings.json over and over, two records in turn: the writer that the settings kill
// test stops at each of its file operations (see tests/settings/settings_record_test.cpp and
// kill_points.cpp).
//
//   settings_rewriter DATA_DIR FIRST SECOND
// FIRST and SECOND hold the two records as settings.json text; each round saves SECOND, then
// FIRST, with save_settings_file.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/kill_points.hpp"
#include "platform/files.hpp"
#include "state/settings.hpp"

namespace {

int fault(const std::string& what) {
    std::fprintf(stderr, "settings_rewriter: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brind;
    testing::kill_points::arm();
    if (argc != 4) return fault("usage: settings_rewriter DATA_DIR FIRST SECOND");
    const std::filesystem::path data_dir = argv[1];
    state::Settings records[2];
    for (int i = 0; i < 2; ++i) {
        auto text = files::read_file(argv[2 + i]);
        if (!text) return fault(text.error().long_form());
        auto parsed = state::parse_settings_text(*text);
        if (!parsed) return fault(parsed.error().long_form());
        records[i] = std::move(*parsed);
    }
    for (;;) {
        for (const auto& record : {records[1], records[0]})
            if (auto saved = state::save_settings_file(data_dir, record); !saved) return fault(saved.error().long_form());
        testing::kill_points::round_done();
    }
}
