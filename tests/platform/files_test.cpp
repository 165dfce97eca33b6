#include "platform/files.hpp"

#include "platform/temp_files.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// Runs `work` in a child process in which every chmod of a descriptor fails, so only the bits
// a file was made with can show; the child's exit code is `work`'s. Nothing when the kernel
// refuses the filter.
std::optional<int> with_fchmod_refused(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(99);
        ::_exit(work());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 99) return std::nullopt;
    return WEXITSTATUS(status);
}

// A file that must be private is made with its bits in the open: with no later chmod at all
// (refused here), a token file and a temporary entry asked to be 0600 are 0600, never the
// mask's 0644 for a moment.
TEST(AtomicWrite, APrivateFileIsMadeWithItsBitsNotChangedToThemLater) {
    Folder dir;
    const mode_t old_mask = ::umask(022);
    const auto token = dir.path() / "token";
    const auto entry = dir.path() / "entry";
    const auto code = with_fchmod_refused([&] {
        if (!write_file_atomically(token, "secret", 0600)) return 1;
        auto temp = brind::files::TempEntry::file_beside(entry, 0600);
        if (!temp) return 2;
        return mode_of(temp->path()) == 0600u ? 0 : 3;
    });
    ::umask(old_mask);
    if (!code) GTEST_SKIP() << "no system-call filter here";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(mode_of(token), 0600u);
    EXPECT_EQ(*read_file(token), "secret");
    EXPECT_TRUE(dir.temporaries().empty());
}

// A private folder is 0700 from its mkdir on, whatever the mask; one of ours that others may
// enter is closed to them; a file at the name is refused.
TEST(PrivateFolder, IsTheUsersAloneMadeOrFound) {
    Folder dir;
    const mode_t old_mask = ::umask(0);
    const auto made = dir.path() / "a" / "data";
    ASSERT_TRUE(brind::files::make_private_folder(made));
    EXPECT_EQ(mode_of(made), 0700u);
    const auto open_one = dir.path() / "open";
    ASSERT_EQ(::mkdir(open_one.c_str(), 0755), 0);
    ASSERT_TRUE(brind::files::make_private_folder(open_one));
    EXPECT_EQ(mode_of(open_one), 0700u);
    ::umask(old_mask);
    ASSERT_TRUE(write_file_plain(dir.path() / "file", "x"));
    EXPECT_FALSE(brind::files::make_private_folder(dir.path() / "file"));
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
