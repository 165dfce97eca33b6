// A writer killed at any moment leaves the file it was replacing whole: the old content or
// the new, never a part of either.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_tool_fixture.hpp"
#include "tools/file_tools.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using testing::FileWorkspace;

constexpr const char* k_file_variable = "BRIND_ATOMIC_REWRITE_FILE";
constexpr std::size_t k_size = 20u << 20;

// 20 MB of text lines with a state marker in the middle; the two states differ only there.
std::string content(char state) {
    std::string out;
    out.reserve(k_size);
    const std::string line = "0123456789 the quick brown fox jumps over the lazy dog 0123456789\n";
    while (out.size() + line.size() <= k_size / 2) out += line;
    out += "state=";
    out += state;
    out += '\n';
    while (out.size() + line.size() <= k_size) out += line;
    out.append(k_size - out.size(), '.');
    return out;
}

// The child: rewrites the file with write_file, then turns it back with edit_file, forever.
TEST(AtomicRewriterChild, DISABLED_Loop) {
    const char* file = std::getenv(k_file_variable);
    if (!file) GTEST_SKIP() << "run by AtomicWrites only";
    const std::filesystem::path path(file);
    ToolContext ctx;
    ctx.workspace_root = path.parent_path().string();
    const json write_b{{"path", path.filename().string()}, {"content", content('B')}};
    const json edit_to_a{{"path", path.filename().string()}, {"old_string", "state=B"}, {"new_string", "state=A"}};
    (void)!::write(1, "r", 1);
    for (;;) {
        ASSERT_TRUE(tool_write_file(ctx, write_b));
        ASSERT_TRUE(tool_edit_file(ctx, edit_to_a));
    }
}

TEST(AtomicWrites, AKilledWriterLeavesTheOldOrTheNewFile) {
    FileWorkspace ws;
    const std::string a = content('A');
    const std::string b = content('B');
    const auto path = ws.put("big.txt", a);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 600);
    int seen_a = 0, seen_b = 0;
    for (int round = 0; round < 50; ++round) {
        process::SpawnOptions options;
        options.argv = {"/proc/self/exe", "--gtest_filter=AtomicRewriterChild.DISABLED_Loop",
                        "--gtest_also_run_disabled_tests"};
        options.env_set = {{k_file_variable, path.string()}};
        options.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(options);
        ASSERT_TRUE(child) << child.error().long_form();
        process::UniqueFd out = (*child)->take_stdout();
        // Waits until the child has started its loop (the byte), then kills it a random
        // moment later: before, inside or after one of its writes.
        std::string ready;
        for (char c = 0; ready.find('r') == std::string::npos && ::read(out.get(), &c, 1) == 1;) ready += c;
        ASSERT_NE(ready.find('r'), std::string::npos) << "the child did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        (*child)->kill_group();
        ASSERT_TRUE((*child)->wait());

        const std::string now = FileWorkspace::bytes_of(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << " (seed " << seed << "): " << now.size() << " bytes";
        (now == a ? seen_a : seen_b)++;
        for (const auto& entry : std::filesystem::directory_iterator(ws.root()))
            if (files::atomic_temp_writer_pid(entry.path().filename().string())) std::filesystem::remove(entry.path());
    }
    std::cout << "old/new states after the kills: " << seen_a << " A, " << seen_b << " B\n";
}

}  // namespace
}  // namespace brind::tools
