// Rewrites the engine's settings file over and over: the writer that the engine settings
// kill test stops at each of its file operations (see tests/engine/engine_settings_kill_test.cpp
// and kill_points.cpp).
//
//   engine_settings_rewriter SETTINGS_FILE
// Each round sets the resource filter of the entry "npm:x" to ["b"], then to ["a"].
#include <cstdio>
#include <string>

#include "engine/engine_packages.hpp"
#include "fixtures/kill_points.hpp"

int main(int argc, char** argv) {
    brind::testing::kill_points::arm();
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_settings_rewriter SETTINGS_FILE\n");
        return 1;
    }
    for (;;) {
        for (const char* filter : {"b", "a"})
            if (auto written = brind::engine::write_resource_filter(argv[1], "npm:x", {filter}); !written) {
                std::fprintf(stderr, "engine_settings_rewriter: %s\n", written.error().message().c_str());
                return 1;
            }
        brind::testing::kill_points::round_done();
    }
}
