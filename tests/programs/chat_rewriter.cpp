// Saves, renames, flags and groups one chat through the chat files, round after round: the
// writer that the chat files' kill test stops at each of its file operations (see
// tests/threads/chat_files_test.cpp and kill_points.cpp).
//
//   chat_rewriter THREADS_FOLDER
// Each round saves the next version of chat k9 (tests/threads/chat_versions.hpp) with the
// title "v{n}", renames it "r{n}", sets its flags and group and saves two chat groups.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/kill_points.hpp"
#include "threads/chat_files.hpp"
#include "threads/chat_groups.hpp"
#include "threads/chat_versions.hpp"
#include "threads/flags.hpp"

int main(int argc, char** argv) {
    using namespace brind;
    using namespace brind::threads;
    testing::kill_points::arm();
    if (argc != 2) {
        std::fprintf(stderr, "usage: chat_rewriter THREADS_FOLDER\n");
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    std::uint64_t n = 1;
    if (auto old = read_thread_file(folder, std::nullopt, "k9", "chat"); old && old->is_object() && old->contains("n"))
        n = (*old)["n"].get<std::uint64_t>() + 1;
    for (;; ++n) {
        (void)write_thread_file(folder, std::nullopt, testing::chat_version(n, "v" + std::to_string(n)), "chat");
        (void)rename_thread_file(folder, std::nullopt, "k9", "r" + std::to_string(n), "chat");
        const std::string group = "g" + std::to_string(n % 4);
        (void)update_thread_flags(folder, std::nullopt, "k9", n % 2 == 0, n % 3 == 0, group, "chat");
        (void)save_chat_groups(folder, {ChatGroup{group, "Group " + std::to_string(n), ""},
                                        ChatGroup{"keep", "Kept group", "stays in every version"}});
        testing::kill_points::round_done();
    }
}
