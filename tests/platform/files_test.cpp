#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using brind::files::read_file;
using brind::files::write_file_atomically;
using brind::files::write_file_plain;

namespace {

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/brind-files-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(path_))
            if (e.path().extension() == ".tmp") out.push_back(e.path().string());
        return out;
    }

private:
    fs::path path_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(AtomicWrite, ReplacesContentKeepsPermissionsLeavesNoTemporary) {
    Folder dir;
    auto target = dir.path() / "settings.json";
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_file_atomically(target, "one"));
    EXPECT_EQ(mode_of(target), 0644u);
    ::chmod(target.c_str(), 0600);
    ASSERT_TRUE(write_file_atomically(target, std::string(300000, 'z')));
    ::umask(old_mask);
    EXPECT_EQ(*read_file(target), std::string(300000, 'z'));
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(*read_file(target), "");
    EXPECT_TRUE(dir.temporaries().empty());
}

// A forced mode is the final file's, whatever was at the name: a wider file, or a link, which
// is replaced and not written through.
TEST(AtomicWrite, AForcedModeIsTheFinalFilesWhateverWasThere) {
    Folder dir;
    auto target = dir.path() / "private";
    ASSERT_TRUE(write_file_plain(target, "old"));
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write_file_atomically(target, "new", 0600, brind::files::ModeRule::force));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    // Without the force the wider bits would stay.
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write_file_atomically(target, "kept", 0600));
    EXPECT_EQ(mode_of(target), 0644u);
    auto other = dir.path() / "other";
    ASSERT_TRUE(write_file_plain(other, "theirs"));
    ::chmod(other.c_str(), 0644);
    fs::remove(target);
    fs::create_symlink(other, target);
    ASSERT_TRUE(write_file_atomically(target, "mine", 0600, brind::files::ModeRule::force));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(*read_file(target), "mine");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(*read_file(other), "theirs");
    EXPECT_EQ(mode_of(other), 0644u);
    EXPECT_TRUE(dir.temporaries().empty());
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndRemovesTemporary) {
    // Running as root, permissions stop nothing; a non-empty folder in the target's place
    // makes the rename itself fail.
    Folder dir;
    struct Case {
        std::string target;  // relative to the folder
        std::string temp_prefix;
    } cases[] = {
        {"settings.json", ".settings.json.brind-"},
        {"\xff.json", ".\xEF\xBF\xBD.json.brind-"},  // invalid UTF-8 in the name is replaced
        {"sub/", "sub/.file.brind-"},                // no final component: "file"
    };
    for (const auto& c : cases) {
        fs::path blocked = dir.path() / c.target;
        fs::create_directories(blocked / "inside");
        auto r = write_file_atomically(blocked, "new");
        ASSERT_FALSE(r) << c.target;
        std::string prefix = "rename " + (dir.path() / c.temp_prefix).string();
        std::string suffix = ".tmp -> " + (dir.path() / (c.target == "\xff.json" ? "\xEF\xBF\xBD.json" : c.target)).string();
        const std::string& msg = r.error().message();
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        EXPECT_TRUE(msg.ends_with(suffix)) << msg;
        ASSERT_TRUE(r.error().cause());
        EXPECT_TRUE(fs::is_directory(blocked / "inside"));
        EXPECT_TRUE(dir.temporaries().empty());
        fs::remove_all(blocked);
    }
}

TEST(AtomicWrite, MissingFolderIsAWriteError) {
    Folder dir;
    auto target = dir.path() / "no" / "such" / "notes.json";
    auto r = write_file_atomically(target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().long_form(), "write " + target.string() + ": No such file or directory (os error 2)");
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneCompleteVersion) {
    Folder dir;
    auto target = dir.path() / "shared.json";
    constexpr int k_writers = 8;
    std::vector<std::string> versions;
    for (int i = 0; i < k_writers; ++i) versions.emplace_back(256 * 1024 + i, static_cast<char>('a' + i));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < k_writers; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 20; ++n)
                if (!write_file_atomically(target, versions[static_cast<std::size_t>(i)])) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto content = read_file(target);
    ASSERT_TRUE(content);
    EXPECT_NE(std::find(versions.begin(), versions.end(), *content), versions.end());
    EXPECT_TRUE(dir.temporaries().empty());
}

TEST(Files, ReadErrorsNameThePath) {
    Folder dir;
    struct Case {
        fs::path path;
        std::string text;
    } cases[] = {
        {dir.path() / "absent", "open " + (dir.path() / "absent").string() + ": No such file or directory (os error 2)"},
        {dir.path(), "read " + dir.path().string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto r = read_file(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().long_form(), c.text);
    }
}

TEST(Files, PlainWriteCreatesAndTruncates) {
    Folder dir;
    auto note = dir.path() / "show-window.json";
    ASSERT_TRUE(write_file_plain(note, "a longer first version"));
    ASSERT_TRUE(write_file_plain(note, "short"));
    EXPECT_EQ(*read_file(note), "short");
    auto r = write_file_plain(dir.path() / "missing" / "x", "y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write " + (dir.path() / "missing" / "x").string());
}

TEST(Files, ReadToEndIntoAReusedBufferGivesOnlyTheNewFile) {
    Folder dir;
    // Every byte of the large file differs from the small file's, so any left over shows.
    const std::string large(3 * 1024 * 1024 + 17, 'L');
    const std::string small = "small file\nwith two lines\n";
    ASSERT_TRUE(write_file_plain(dir.path() / "large", large));
    ASSERT_TRUE(write_file_plain(dir.path() / "small", small));
    auto read_into = [&](const char* name, std::string& buffer, std::size_t max_bytes) {
        auto file = brind::files::open_regular_file(dir.path() / name);
        ASSERT_TRUE(file);
        ASSERT_TRUE(brind::files::read_to_end(file->fd.get(), buffer, max_bytes));
    };
    std::string buffer;
    read_into("large", buffer, SIZE_MAX);
    ASSERT_EQ(buffer, large);

    struct Case {
        const char* what;
        std::string kept;      // what the buffer holds before the read
        std::size_t max_bytes;
        std::string expected;
    } cases[] = {
        {"whole", "", SIZE_MAX, small},
        {"appended", "head:", SIZE_MAX, "head:" + small},
        {"capped", "", 5, small.substr(0, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        buffer.assign(c.kept);  // the capacity the large file grew stays
        ASSERT_GE(buffer.capacity(), large.size());
        read_into("small", buffer, c.max_bytes);
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST(Files, ReadToEndTakesAPipeInShortReads) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string sent(200 * 1024, 'p');
    std::thread writer([&] {
        (void)brind::files::write_all(fds[1], sent);
        ::close(fds[1]);
    });
    std::string got = "x";
    auto read = brind::files::read_to_end(fds[0], got);
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(got, "x" + sent);
}
