// A writer killed at any moment leaves the files it was replacing whole: the old content or
// the new, never a part of either. The writer is tests/programs/file_rewriter.
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tools/file_tool_fixture.hpp"

namespace brind::tools {
namespace {

using testing::FileWorkspace;

// Text lines with a state marker in the middle; the two states differ only there.
std::string content(std::size_t size, char state) {
    std::string out;
    out.reserve(size);
    const std::string line = "0123456789 the quick brown fox jumps over the lazy dog 0123456789\n";
    while (out.size() + line.size() <= size / 2) out += line;
    out += "state=";
    out += state;
    out += '\n';
    while (out.size() + line.size() <= size) out += line;
    out.append(size - out.size(), '.');
    return out;
}

TEST(AtomicWrites, AKilledWriterLeavesTheOldOrTheNewFile) {
    FileWorkspace ws;
    const std::string big_a = content(20u << 20, 'A'), big_b = content(20u << 20, 'B');
    const std::string small_a = content(8u << 20, 'A'), small_b = content(8u << 20, 'B');
    const auto old_src = ws.put("old.src", big_a);
    const auto new_src = ws.put("new.src", big_b);
    const auto big = ws.put("big.txt", big_a);
    const auto small = ws.put("small.txt", small_a);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 1500);
    int steps_seen[5] = {};
    for (int round = 0; round < 50; ++round) {
        process::SpawnOptions options;
        options.argv = {BRIND_FILE_REWRITER, big.string(), old_src.string(), new_src.string(), small.string()};
        options.err = process::SpawnOptions::Stdio::inherit;
        auto child = process::spawn(options);
        ASSERT_TRUE(child) << child.error().long_form();
        process::UniqueFd out = (*child)->take_stdout();
        char step = 0;
        ASSERT_EQ(::read(out.get(), &step, 1), 1) << "the rewriter did not start";
        // Killed a random moment after it started: before, inside or after one of its writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        (*child)->kill_group();
        auto status = (*child)->wait();
        ASSERT_TRUE(status);
        ASSERT_TRUE(status->signal) << "the rewriter ended by itself: " << status->to_string();
        for (char c; ::read(out.get(), &c, 1) == 1;) step = c;
        ++steps_seen[static_cast<int>(step)];

        const std::string big_now = FileWorkspace::bytes_of(big);
        ASSERT_TRUE(big_now == big_a || big_now == big_b)
            << "round " << round << " (seed " << seed << "): " << big_now.size() << " bytes";
        const std::string small_now = FileWorkspace::bytes_of(small);
        ASSERT_TRUE(small_now == small_a || small_now == small_b)
            << "round " << round << " (seed " << seed << "): " << small_now.size() << " bytes";
        for (const auto& entry : std::filesystem::directory_iterator(ws.root()))
            if (files::atomic_temp_writer_pid(entry.path().filename().string())) std::filesystem::remove(entry.path());
    }
    std::cout << "last step finished before the kills (start, write, edit, small edit): " << steps_seen[1] << ", "
              << steps_seen[2] << ", " << steps_seen[3] << ", " << steps_seen[4] << "\n";
}

}  // namespace
}  // namespace brind::tools
