// A writer killed at any moment leaves the files it was replacing whole: the old content or
// the new, never a part of either, and the clean-up of the next start removes the temporary
// file it left and nothing else. The writer is tests/programs/file_rewriter; it is killed
// before, halfway through and after each write, fsync and rename of a round of its work
// (see tests/fixtures/kill_points.hpp).
#include <filesystem>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "fixtures/kill_points.hpp"
#include "platform/files.hpp"
#include "platform/temp_files.hpp"
#include "tools/files/file_tool_fixture.hpp"

namespace brind::tools {
namespace {

using brind::testing::FileWorkspace;
namespace kp = brind::testing::kill_points;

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

// The bytes a round writes to the files whose names start with `prefix`.
std::size_t bytes_written(const std::vector<kp::Event>& events, const std::string& prefix) {
    return std::accumulate(events.begin(), events.end(), std::size_t{0}, [&](std::size_t sum, const kp::Event& e) {
        return e.kind == "write" && e.file.starts_with(prefix) ? sum + e.bytes : sum;
    });
}

TEST(AtomicWrites, AKilledWriterLeavesTheOldOrTheNewFile) {
    FileWorkspace ws;
    const std::string big_a = content(1u << 20, 'A'), big_b = content(1u << 20, 'B');
    const std::string small_a = content(256u << 10, 'A'), small_b = content(256u << 10, 'B');
    const auto old_src = ws.put("old.src", big_a);
    const auto new_src = ws.put("new.src", big_b);
    const auto big = ws.put("big.txt", big_a);
    const auto small = ws.put("small.txt", small_a);
    // Files of the user's with temporary-looking names: an old writer's form, and ours.
    ws.put("notes.txt.4711.0.tmp", "mine");
    ws.put(".notes.txt.brind-0123456789abcdef.tmp", "mine too");
    std::set<std::string> users_files;
    for (const auto& entry : std::filesystem::directory_iterator(ws.root()))
        users_files.insert(entry.path().filename().string());
    brind::testing::TempDir journals_parent;
    const auto journals = journals_parent.path() / "temp-journal";
    process::SpawnOptions writer;
    writer.argv = {BRIND_FILE_REWRITER, big.string(), old_src.string(), new_src.string(), small.string(),
                   journals.string()};
    writer.err = process::SpawnOptions::Stdio::inherit;

    std::string problem;
    const auto events = kp::trace(writer, ws.root(), problem);
    ASSERT_FALSE(events.empty()) << problem;
    // Each of the round's three replacements is seen whole, so each has its kill points.
    ASSERT_EQ(bytes_written(events, "big.txt"), 2 * big_a.size()) << "a write of big.txt went by unseen";
    ASSERT_EQ(bytes_written(events, "small.txt"), small_a.size()) << "the write of small.txt went by unseen";

    bool big_was[2] = {}, small_was[2] = {};
    bool left_temp = false;
    kp::Writer served(writer, ws.root());
    for (const auto& point : kp::points_of(events)) {
        ASSERT_EQ(served.kill_at(point), "");
        bool killed_with_temp = false;
        for (const auto& entry : std::filesystem::directory_iterator(ws.root())) {
            const std::string name = entry.path().filename().string();
            killed_with_temp = killed_with_temp || (files::is_temp_name(name) && !users_files.contains(name));
        }
        const std::string big_now = files::read_file(big).value_or("");
        ASSERT_TRUE(big_now == big_a || big_now == big_b)
            << "killed " << point.describe() << ": big.txt holds " << big_now.size() << " bytes of neither version";
        big_was[big_now == big_b] = true;
        const std::string small_now = files::read_file(small).value_or("");
        ASSERT_TRUE(small_now == small_a || small_now == small_b)
            << "killed " << point.describe() << ": small.txt holds " << small_now.size() << " bytes of neither version";
        small_was[small_now == small_b] = true;
        // What the next start does: the killed writer's temporary file goes, nothing else.
        files::remove_journaled_leftovers(journals);
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(ws.root()))
            left.insert(entry.path().filename().string());
        ASSERT_EQ(left, users_files) << "killed " << point.describe();
        left_temp = left_temp || killed_with_temp;
    }
    EXPECT_TRUE(left_temp) << "no kill fell while a temporary file existed";
    // The kills fell on both sides of each replacement.
    EXPECT_TRUE(big_was[0] && big_was[1]);
    EXPECT_TRUE(small_was[0] && small_was[1]);
}

}  // namespace
}  // namespace brind::tools
