// The preview file server on its own, for bench/compare_preview_server.sh: serves the folder
// given as the only argument on a port of the system's choice, prints that port on one line and
// runs until its standard input closes.
#include "pane/preview_server.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    brind::pane::PreviewServerConfig config;
    config.local_root = [root = std::filesystem::path(argv[1])] { return root; };
    auto server = brind::pane::PreviewServer::start(std::move(config));
    if (!server) {
        std::fprintf(stderr, "the preview server could not start: %s\n", server.error().message().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
