// move_path, copy_path and delete_path on real trees: their refusals leave the tree as it was,
// and what they change the run checkpoint can put back.
#include "tools/files/path_operations.hpp"
#include "tools/files/file_tools.hpp"

#include "fixtures/as_test_user.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "threads/run_checkpoint.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace brind::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void put(const fs::path& p, const std::string& bytes, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

std::string get(const fs::path& p) {
    auto r = files::read_file(p);
    return r ? *r : std::string("<missing>");
}

// Every entry under `root`: its type, permission bits and contents (or link target).
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string value = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode))
            value += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            value += " " + get(it->path());
        out[fs::relative(it->path(), root).string()] = value;
    }
    return out;
}

// A shell line's exit status and output, through a real shell.
std::pair<int, std::string> shell(const std::string& line) {
    std::string out;
    FILE* p = ::popen((line + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct PathTools : ::testing::Test {
    brind::testing::TempDir tmp;
    fs::path ws = tmp.path() / "ws";
    fs::path checkpoints = tmp.path() / "checkpoints";
    ToolContext ctx;

    PathTools() {
        fs::create_directories(ws);
        ctx.workspace_root = ws.string();
        ctx.checkpoint_dir = checkpoints.string();
        ctx.session_id = "tools-1";
    }
    threads::RunCheckpoint checkpoint() {
        auto r = threads::load_run_checkpoint(checkpoints, ctx.session_id);
        EXPECT_TRUE(r);
        return r ? *r : threads::RunCheckpoint{};
    }
    std::string w(std::string_view rel) { return (ws / rel).string(); }
};

struct Refusal {
    const char* name;
    ToolResult (*tool)(const ToolContext&, const json&);
    json args;
    std::string message;  // with "{ws}" for the workspace
    bool prefix = false;  // the message is the start of the text (a context over the system's reason)
};

std::string fill(std::string text, const std::string& ws) {
    for (std::size_t at; (at = text.find("{ws}")) != std::string::npos;) text.replace(at, 4, ws);
    return text;
}

TEST_F(PathTools, RefusalsNameTheirReasonAndLeaveTheTreeAsItWas) {
    put(ws / "a/f.txt", "f");
    put(ws / "file.txt", "x");
    put(ws / "other.txt", "y");
    put(ws / "full/inside.txt", "z");
    fs::create_symlink(ws / "nowhere", ws / "dangling");
    fs::create_directories(ws / "loop/sub");
    fs::create_symlink(ws / "loop", ws / "loop/sub/back");
    const Refusal cases[] = {
        {"copy into itself", tool_copy_path, {{"from", "a"}, {"to", "a/b"}},
         "the destination {ws}/a/b is inside the source {ws}/a, so the copy would nest into itself. Pick a "
         "destination outside it."},
        {"copy onto itself", tool_copy_path, {{"from", "a"}, {"to", "a"}},
         "the destination {ws}/a is inside the source {ws}/a, so the copy would nest into itself. Pick a "
         "destination outside it."},
        {"move into itself", tool_move_path, {{"from", "a"}, {"to", "a/b/c"}},
         "the destination {ws}/a/b/c is inside the source {ws}/a, so the copy would nest into itself. Pick a "
         "destination outside it."},
        {"move onto a file", tool_move_path, {{"from", "file.txt"}, {"to", "other.txt"}},
         "destination already exists: {ws}/other.txt"},
        {"move onto a dangling link", tool_move_path, {{"from", "file.txt"}, {"to", "dangling"}},
         "destination already exists: {ws}/dangling"},
        {"move of nothing", tool_move_path, {{"from", "none"}, {"to", "x"}}, "source does not exist: {ws}/none"},
        {"copy of nothing", tool_copy_path, {{"from", "none"}, {"to", "x"}}, "source does not exist: {ws}/none"},
        {"copy without to", tool_copy_path, {{"from", "a"}}, "missing string argument 'to'"},
        {"copy out of the workspace", tool_copy_path, {{"from", "a"}, {"to", "../out"}},
         "path escapes the workspace root"},
        {"copy of a looping link", tool_copy_path, {{"from", "loop"}, {"to", "loopcopy"}},
         "copy {ws}/loop to {ws}/loopcopy", true},
        {"delete of nothing", tool_delete_path, {{"path", "none"}}, "path does not exist: {ws}/none"},
        {"delete of a dangling link", tool_delete_path, {{"path", "dangling"}}, "path does not exist: {ws}/dangling"},
        {"delete of the root", tool_delete_path, {{"path", "/"}}, "refusing to delete a filesystem root"},
        {"delete of the workspace", tool_delete_path, {{"path", "."}, {"recursive", true}},
         "refusing to delete the workspace root"},
        {"delete of a full folder", tool_delete_path, {{"path", "full"}}, "delete {ws}/full", true},
    };
    ctx.unrestricted_paths = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = tree_state(ws);
        ToolContext call = ctx;
        call.unrestricted_paths = std::string_view(c.name) == "delete of the root";
        auto r = c.tool(call, c.args);
        ASSERT_FALSE(r) << r->dump();
        const std::string expected = fill(c.message, ws.string());
        if (c.prefix)
            EXPECT_EQ(r.error().message(), expected) << r.error().long_form();
        else
            EXPECT_EQ(r.error().long_form(), expected);
        EXPECT_EQ(tree_state(ws), before);
    }
    // The looping link is named.
    auto loop = tool_copy_path(ctx, {{"from", "loop"}, {"to", "loopcopy"}});
    EXPECT_NE(loop.error().long_form().find(w("loop/sub/back")), std::string::npos) << loop.error().long_form();
}

TEST_F(PathTools, TheHomeFolderIsNeverDeleted) {
    put(ws / "home/notes.txt", "n");
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", (ws / "home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    auto r = tool_delete_path(ctx, {{"path", "home"}, {"recursive", true}});
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to delete the home folder");
    EXPECT_EQ(get(ws / "home/notes.txt"), "n");
}

TEST_F(PathTools, AllowedNearMissesAndCreatedFolders) {
    put(ws / "a/f.txt", "f");
    // "ab" is not inside "a".
    auto sibling = tool_copy_path(ctx, {{"from", "a"}, {"to", "ab"}});
    ASSERT_TRUE(sibling) << sibling.error().long_form();
    EXPECT_EQ(*sibling, (json{{"ok", true}, {"from", w("a")}, {"to", w("ab")}}));
    EXPECT_EQ(get(ws / "ab/f.txt"), "f");
    // Missing folders are made for a file copy and for a move.
    ASSERT_TRUE(tool_copy_path(ctx, {{"from", "a/f.txt"}, {"to", "x/y/f2.txt"}}));
    EXPECT_EQ(get(ws / "x/y/f2.txt"), "f");
    auto moved = tool_move_path(ctx, {{"from", "x/y/f2.txt"}, {"to", "p/q/r.txt"}});
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (json{{"ok", true}, {"from", w("x/y/f2.txt")}, {"to", w("p/q/r.txt")}}));
    EXPECT_EQ(get(ws / "p/q/r.txt"), "f");
    // A file copied onto a folder lands in it, and that file is what gets the earlier state.
    put(ws / "into/f.txt", "old");
    auto into = tool_copy_path(ctx, {{"from", "a/f.txt"}, {"to", "into"}});
    ASSERT_TRUE(into);
    EXPECT_EQ((*into)["to"], w("into/f.txt"));
    EXPECT_EQ(get(ws / "into/f.txt"), "f");
    const auto snaps = checkpoint().snapshots;
    EXPECT_TRUE(std::any_of(snaps.begin(), snaps.end(),
                            [&](const auto& s) { return s.absolute_path == w("into/f.txt") && s.blob; }));
}

TEST_F(PathTools, WhatEachToolRecords) {
    put(ws / "dir/one.txt", "1");
    put(ws / "dir/sub/two.txt", "2");
    put(ws / "dst/one.txt", "old one");
    put(ws / "dst/mine.txt", "mine");
    // A folder copy names every destination file, replaced or new, and merges.
    auto copied = tool_copy_path(ctx, {{"from", "dir"}, {"to", "dst"}});
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied->contains("undo"));
    EXPECT_EQ(get(ws / "dst/mine.txt"), "mine");
    EXPECT_EQ(get(ws / "dst/one.txt"), "1");
    // A folder move: one move entry.
    ASSERT_TRUE(tool_move_path(ctx, {{"from", "dir"}, {"to", "dir2"}}));
    // A recursive delete keeps every file under the folder that has no earlier state yet.
    ASSERT_TRUE(tool_delete_path(ctx, {{"path", "dst"}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(ws / "dst"));
    const auto c = checkpoint();
    ASSERT_EQ(c.snapshots.size(), 6u);
    const std::set<std::string> copy_targets{c.snapshots[0].absolute_path, c.snapshots[1].absolute_path};
    EXPECT_EQ(copy_targets, (std::set<std::string>{w("dst/one.txt"), w("dst/sub/two.txt")}));
    for (int i : {0, 1}) EXPECT_EQ(c.snapshots[i].existed, c.snapshots[i].absolute_path == w("dst/one.txt"));
    EXPECT_EQ(c.snapshots[2].moved_from, w("dir"));
    EXPECT_EQ(c.snapshots[2].absolute_path, w("dir2"));
    // The deleted folders, the folder first, then the one file not recorded yet.
    const std::set<std::string> folders{c.snapshots[3].absolute_path, c.snapshots[4].absolute_path};
    EXPECT_EQ(c.snapshots[3].absolute_path, w("dst"));
    EXPECT_EQ(folders, (std::set<std::string>{w("dst"), w("dst/sub")}));
    EXPECT_TRUE(c.snapshots[3].folder && c.snapshots[4].folder && c.snapshots[3].existed);
    EXPECT_EQ(c.snapshots[5].absolute_path, w("dst/mine.txt"));
    EXPECT_TRUE(c.snapshots[5].blob);
    // Each copied file is recorded as the copy left it; a deleted folder, a deleted file and a
    // moved file are recorded as gone; moves of folders are not recorded as written.
    ASSERT_EQ(c.written.size(), 3u);
    const std::set<std::string> copied_files{c.written[0].absolute_path, c.written[1].absolute_path};
    EXPECT_EQ(copied_files, (std::set<std::string>{w("dst/one.txt"), w("dst/sub/two.txt")}));
    EXPECT_EQ(c.written[0].len, 1u);
    EXPECT_EQ(c.written[2], (threads::WrittenFile{w("dst"), false, 0, 0}));
    put(ws / "f.txt", "f");
    ASSERT_TRUE(tool_move_path(ctx, {{"from", "f.txt"}, {"to", "g.txt"}}));
    ASSERT_TRUE(tool_delete_path(ctx, {{"path", "g.txt"}}));
    const auto after = checkpoint().written;
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3], (threads::WrittenFile{w("f.txt"), false, 0, 0}));
    EXPECT_EQ(after[4], (threads::WrittenFile{w("g.txt"), false, 0, 0}));
}

// Confined to the project, a copy never follows a link out of it: the link is copied as a
// link (replacing a file in its way, which undo puts back); links inside the project are
// followed as before. With outside paths allowed every link is followed.
TEST_F(PathTools, ACopyInsideTheProjectCopiesLinksOutOfItAsLinks) {
    const fs::path outside = tmp.path() / "home-ssh";
    put(outside / "id_key", "secret");
    put(ws / "src/real.txt", "real");
    fs::create_directories(ws / "src/sub");
    fs::create_symlink(outside, ws / "src/ssh");
    fs::create_symlink(outside / "id_key", ws / "src/sub/key");
    fs::create_symlink("../real.txt", ws / "src/sub/inside");
    put(ws / "dst/sub/key", "the user's file");

    auto copied = tool_copy_path(ctx, {{"from", "src"}, {"to", "dst"}});
    ASSERT_TRUE(copied) << copied.error().long_form();
    EXPECT_TRUE(fs::is_symlink(ws / "dst/ssh"));
    EXPECT_EQ(fs::read_symlink(ws / "dst/ssh"), outside);
    EXPECT_TRUE(fs::is_symlink(ws / "dst/sub/key"));
    EXPECT_FALSE(fs::is_symlink(ws / "dst/sub/inside"));
    EXPECT_EQ(get(ws / "dst/sub/inside"), "real");
    for (const auto& e : fs::recursive_directory_iterator(ws / "dst"))
        if (!e.is_symlink()) EXPECT_NE(get(e.path()), "secret") << e.path() << " is a copy from outside the project";
    std::set<std::string> recorded;
    for (const auto& snap : checkpoint().snapshots) recorded.insert(snap.absolute_path);
    EXPECT_EQ(recorded, (std::set<std::string>{w("dst/real.txt"), w("dst/sub/key"), w("dst/sub/inside")}));
    auto restored = threads::restore_run_checkpoint(checkpoints, ctx.session_id);
    ASSERT_TRUE(restored) << restored.error().long_form();
    EXPECT_EQ(get(ws / "dst/sub/key"), "the user's file");
    EXPECT_FALSE(fs::exists(ws / "dst/real.txt"));

    ctx.unrestricted_paths = true;
    ASSERT_TRUE(tool_copy_path(ctx, {{"from", "src"}, {"to", "open"}}));
    EXPECT_FALSE(fs::is_symlink(ws / "open/ssh"));
    EXPECT_EQ(get(ws / "open/ssh/id_key"), "secret");
}

TEST_F(PathTools, ARecursiveDeleteNamesWhatUndoCannotKeep) {
    put(ws / "gone/a.txt", "a");
    fs::create_symlink("a.txt", ws / "gone/link");
    auto r = tool_delete_path(ctx, {{"path", "gone"}, {"recursive", true}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["undo"], "Undo cannot put back " + w("gone/link") + ": links and special files are not kept.");
}

TEST_F(PathTools, PermissionDeniedChangesNothing) {
    ASSERT_TRUE(brind::testing::test_user_ids()) << "the user brind-test is missing: run scripts/setup";
    put(ws / "locked/keep.txt", "keep");
    put(ws / "locked/full/inner.txt", "inner");
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(checkpoints);
    brind::testing::give_to_test_user(checkpoints);
    brind::testing::give_to_test_user(ws);  // the workspace is the user's, the folder "locked" root's
    const auto before = tree_state(ws / "locked");
    auto texts = brind::testing::run_as_test_user([&] {
        std::string out;
        auto del = tool_delete_path(ctx, {{"path", "locked/keep.txt"}});
        out += del ? "deleted" : del.error().message();
        auto mv = tool_move_path(ctx, {{"from", "locked/keep.txt"}, {"to", "moved.txt"}});
        out += "|" + (mv ? std::string("moved") : mv.error().message());
        auto rec = tool_delete_path(ctx, {{"path", "locked/full"}, {"recursive", true}});
        out += "|" + (rec ? std::string("deleted") : rec.error().message());
        auto cp = tool_copy_path(ctx, {{"from", "locked/keep.txt"}, {"to", "locked/copy.txt"}});
        out += "|" + (cp ? std::string("copied") : cp.error().message());
        return out;
    });
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, "delete " + w("locked/keep.txt") + "|move " + w("locked/keep.txt") + " to " + w("moved.txt") +
                          "|delete " + w("locked/full") + "|copy " + w("locked/keep.txt") + " to " + w("locked/copy.txt"));
    EXPECT_EQ(tree_state(ws / "locked"), before);
    EXPECT_FALSE(fs::exists(ws / "moved.txt"));
}

// One scripted run over a tree of text, CRLF, binary, an executable, a link and nested
// folders; undo puts back every byte and every mode.
TEST_F(PathTools, UndoPutsTheTreeBackByteForByte) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    put(ws / "text.txt", "hello\n");
    put(ws / "crlf.txt", "one\r\ntwo\r\n");
    put(ws / "bin.dat", binary);
    put(ws / "run.sh", "#!/bin/sh\necho hi\n", 0755);
    fs::create_symlink("text.txt", ws / "link");
    put(ws / "nested/a/b/deep.txt", "deep");
    put(ws / "movedir/m.txt", "m", 0600);
    fs::create_symlink("m.txt", ws / "movedir/m-link");
    put(ws / "src/one.txt", "new one");
    put(ws / "src/two.txt", "two");
    put(ws / "dst/one.txt", "old one");
    put(ws / "dst/keep.txt", "keep");
    put(ws / "todelete.txt", "bye");
    put(ws / "tree/z.txt", "z", 0640);
    put(ws / "tree/x/y.txt", "y");
    fs::create_directories(ws / "tree/empty");
    fs::create_directories(ws / "hollow/inner");  // folders and nothing else
    put(ws / "shm/tool.sh", "#!/bin/sh\n", 0700);
    fs::create_symlink("tool.sh", ws / "shm/tool-link");
    const fs::path reference = tmp.path() / "reference";
    ASSERT_EQ(shell("cp -a '" + ws.string() + "' '" + reference.string() + "'").first, 0);

    const fs::path dir = checkpoints;
    const auto& s = ctx.session_id;
    ctx.unrestricted_paths = true;
    auto ok = [](const ToolResult& r) {
        EXPECT_TRUE(r) << r.error().long_form();
        return r.has_value();
    };
    // Every arm through the file tools' own handler, as the dispatcher calls it.
    auto arm = [&](std::string_view name, const nlohmann::json& args) { return ok(file_tool(ctx, name, args)); };
    std::uint64_t expected = 0;
    arm("write_file", {{"path", "text.txt"}, {"content", "rewritten"}}), ++expected;
    arm("edit_file", {{"path", "crlf.txt"}, {"old_string", "two"}, {"new_string", "TWO"}}), ++expected;
    arm("edit_file", {{"path", "crlf.txt"}, {"old_string", "one\n"}, {"new_string", "ONE\n"}});
    EXPECT_EQ(files::read_file(ws / "crlf.txt").value_or(""), "ONE\r\nTWO\r\n");
    arm("write_file", {{"path", "nested/a/created.txt"}, {"content", "new"}}), ++expected;
    arm("write_file", {{"path", "run.sh"}, {"content", "#!/bin/sh\necho changed\n"}}), ++expected;
    ::chmod((ws / "run.sh").c_str(), 0644);
    ok(tool_move_path(ctx, {{"from", "bin.dat"}, {"to", "nested/bin2.dat"}})), ++expected;
    ok(tool_move_path(ctx, {{"from", "movedir"}, {"to", "movedir2"}})), ++expected;
    ok(tool_copy_path(ctx, {{"from", "src"}, {"to", "dst"}})), expected += 2;
    ok(tool_delete_path(ctx, {{"path", "todelete.txt"}})), ++expected;
    ok(tool_delete_path(ctx, {{"path", "tree"}, {"recursive", true}})), expected += 2;
    ok(tool_delete_path(ctx, {{"path", "hollow"}, {"recursive", true}}));
    struct stat ws_st {}, shm_st {};
    ::stat(ws.c_str(), &ws_st);
    std::string shm_dir = "/dev/shm/brind-undo-XXXXXX";
    struct RemoveAfter {
        const std::string& dir;
        ~RemoveAfter() {
            std::error_code ec;
            if (!dir.ends_with("XXXXXX")) fs::remove_all(dir, ec);
        }
    } remove_after{shm_dir};
    if (::stat("/dev/shm", &shm_st) == 0 && shm_st.st_dev != ws_st.st_dev) {
        ASSERT_TRUE(::mkdtemp(shm_dir.data()));
        ok(tool_move_path(ctx, {{"from", "shm"}, {"to", shm_dir + "/shm"}})), ++expected;
        EXPECT_FALSE(fs::exists(ws / "shm"));
        EXPECT_TRUE(fs::is_symlink(fs::path(shm_dir) / "shm/tool-link"));
    } else {
        std::cout << "[  NOTE    ] /dev/shm is on the workspace's file system: the move across file systems is not "
                     "exercised\n";
    }
    ASSERT_NE(tree_state(ws), tree_state(reference));

    auto restored = threads::restore_run_checkpoint(dir, s);
    ASSERT_TRUE(restored) << restored.error().long_form();
    EXPECT_EQ(restored->files, expected);
    EXPECT_EQ(restored->folders, 2u);  // tree/empty and hollow/inner (with hollow)
    EXPECT_TRUE(restored->kept_aside.empty());
    const auto diff = shell("diff -r --no-dereference '" + reference.string() + "' '" + ws.string() + "'");
    EXPECT_EQ(diff.first, 0) << diff.second;
    auto listing = [&](const fs::path& p) {
        return shell("cd '" + p.string() + "' && find . -printf '%p %m %y %l\\n' | sort").second;
    };
    EXPECT_EQ(listing(ws), listing(reference));
    EXPECT_EQ(tree_state(ws), tree_state(reference));

    // Restoring again replays the same entries and changes nothing.
    ASSERT_TRUE(threads::restore_run_checkpoint(dir, s));
    EXPECT_EQ(tree_state(ws), tree_state(reference));
}

TEST_F(PathTools, AFileInTheWayKeepsTheCheckpoint) {
    put(ws / "a.txt", "a");
    ASSERT_TRUE(tool_move_path(ctx, {{"from", "a.txt"}, {"to", "b.txt"}}));
    put(ws / "a.txt", "again");
    auto r = threads::restore_run_checkpoint(checkpoints, ctx.session_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "1 file(s) could not be put back: " + w("b.txt") + " (" + w("a.txt") + " is in the way)");
    EXPECT_TRUE(fs::exists(checkpoints / "tools-1.json"));
    EXPECT_EQ(get(ws / "a.txt"), "again");
    EXPECT_EQ(get(ws / "b.txt"), "a");
}

}  // namespace

}  // namespace brind::tools
