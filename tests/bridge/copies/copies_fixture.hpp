#pragma once
// Separate copies in a scratch repository made per test with Debian's git: the project holds
// a branch, a stash entry and uncommitted work (an edit, a deletion, an untracked file), and
// every case compares the project with the snapshot taken before it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridge/copies/copies.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "jobs/git_runner.hpp"
#include "platform/files.hpp"

namespace brind::bridge::copies_test {

namespace cfs = std::filesystem;

inline void copies_put(const cfs::path& p, const std::string& bytes) {
    cfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
inline std::string copies_got(const cfs::path& p) {
    auto r = files::read_file(p);
    return r ? *r : std::string("<missing>");
}

// Everything of the project a copy must leave alone.
struct ProjectSnapshot {
    std::map<std::string, std::string> files;  // every file outside .git, by its path
    std::string status, index, head, refs, stashes;
    bool operator==(const ProjectSnapshot&) const = default;
};

inline std::string describe_difference(const ProjectSnapshot& a, const ProjectSnapshot& b) {
    std::string out;
    for (const auto& [name, bytes] : a.files)
        if (!b.files.contains(name) || b.files.at(name) != bytes) out += " file " + name;
    for (const auto& [name, bytes] : b.files)
        if (!a.files.contains(name)) out += " new " + name;
    if (a.status != b.status) out += " status";
    if (a.index != b.index) out += " index";
    if (a.head != b.head) out += " HEAD";
    if (a.refs != b.refs) out += " refs";
    if (a.stashes != b.stashes) out += " stash";
    return out.empty() ? "the same" : out;
}

class CopiesRepo {
public:
    CopiesRepo() {
        env_.set("HOME", (dir_.path() / "home").c_str());
        env_.set("LOCALAPPDATA", (dir_.path() / "local").c_str());
        env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        cfs::create_directories(dir_.path() / "home");
        cfs::create_directories(repo());
        git({"init", "-q", "-b", "main"});
        git({"config", "user.email", "t@example.com"});
        git({"config", "user.name", "T"});
        copies_put(repo() / ".gitignore", ".env\nnode_modules/\nTarget/\nDIST/\n*.log\n");
        copies_put(repo() / "src" / "main.txt", "one\ntwo\nthree\n");
        copies_put(repo() / "src" / "old.txt", "old\n");
        copies_put(repo() / "app" / "sub" / "inside.txt", "inside\n");
        copies_put(repo() / "top.txt", "top\n");
        git({"add", "-A"});
        git({"commit", "-qm", "first"});
        git({"branch", "feature"});
        copies_put(repo() / "top.txt", "stashed\n");
        git({"stash", "-q"});
        // The user's uncommitted work, which every copy starts from.
        copies_put(repo() / "src" / "main.txt", "one\ntwo\nthree\nedited\n");
        cfs::remove(repo() / "src" / "old.txt");
        copies_put(repo() / "notes.txt", "untracked\n");
        copies_put(repo() / ".env", "SECRET=1\n");
    }

    cfs::path repo() const { return dir_.path() / "proj"; }
    cfs::path root() const { return dir_.path() / "local" / "BRINDLEMARSH" / "bridge-copies"; }

    std::string git(const std::vector<std::string>& args, const cfs::path& in = {}) {
        auto r = jobs::git_stdout(in.empty() ? repo() : in, args);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::string();
    }
    CopyInfo start(const std::string& chat, const cfs::path& folder = {}) {
        auto started = bridge_copy_start(folder.empty() ? repo() : folder, chat);
        EXPECT_TRUE(started) << started.error().long_form();
        return started ? *started : CopyInfo{};
    }
    std::uint64_t changed(const std::string& chat) {
        auto status = bridge_copy_status(chat);
        EXPECT_TRUE(status) << status.error().long_form();
        return status ? status->changed : ~0ull;
    }

    ProjectSnapshot snapshot() {
        ProjectSnapshot s;
        std::error_code ec;
        for (auto it = cfs::recursive_directory_iterator(repo(), ec); it != cfs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) s.files[cfs::relative(it->path(), repo()).string()] = copies_got(it->path());
        }
        // No optional locks: a status that refreshed the index would itself change it.
        auto raw = [&](const std::vector<std::string>& args) {
            auto r = jobs::run_git(repo(), args);
            return r ? *r : "<failed: " + r.error().message() + ">";
        };
        s.status = raw({"--no-optional-locks", "status", "--porcelain=v2", "-z"});
        s.index = copies_got(repo() / ".git" / "index");
        s.head = copies_got(repo() / ".git" / "HEAD") + raw({"rev-parse", "HEAD"});
        s.refs = raw({"for-each-ref"});
        s.stashes = raw({"stash", "list"});
        return s;
    }

    brind::testing::TempDir dir_{"brind-copies"};
    brind::testing::ScopedEnv env_;
};

// A gtest fixture over the repository that checks, after each case, that the project is as it
// was unless the case said which files a keep patched.
class CopiesCase : public ::testing::Test, public CopiesRepo {
protected:
    void SetUp() override { before_ = snapshot(); }
    void TearDown() override {
        ProjectSnapshot now = snapshot();
        if (!patched_.empty()) {
            // A keep changes the patched files and so the status; nothing else.
            for (const auto& [name, bytes] : patched_) {
                if (bytes)
                    before_.files[name] = *bytes;
                else
                    before_.files.erase(name);
            }
            now.status = before_.status;
        }
        EXPECT_EQ(now, before_) << "the project changed:" << describe_difference(before_, now);
    }
    // Declares that a keep wrote `bytes` to the project's `name` (nothing: deleted it).
    void patched(const std::string& name, std::optional<std::string> bytes) { patched_[name] = std::move(bytes); }

    ProjectSnapshot before_;
    std::map<std::string, std::optional<std::string>> patched_;
};

}  // namespace brind::bridge::copies_test
