#include "state/paths.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include "fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brind::state;

namespace {

using EnvGuard = brind::testing::ScopedEnv;

// A canonical temporary folder, removed at the end of the test.
using brind::testing::TempDir;

using brind::testing::touch;

std::string error_of(const brind::Result<fs::path>& r) { return r ? "<ok>" : r.error().message(); }

}  // namespace

TEST(Paths, IdentifierAndDotFolder) {
    EXPECT_EQ(app_identifier(), "com.tessevarn.brindlemarsh");
    EXPECT_EQ(&app_identifier(), &app_identifier());
    EXPECT_EQ(k_project_dot_folder, ".brindlemarsh");
}

TEST(Paths, DataFolderFromEnvironment) {
    // Without a usable HOME the user database names the home folder, as it does for every
    // other start of the same user.
    const std::string user_home = ::getpwuid(::getuid())->pw_dir;
    const std::string from_db = user_home + "/.local/share/com.tessevarn.brindlemarsh";
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    for (const Case& c : {
             Case{"/x/data", "/home/u", "/x/data/com.tessevarn.brindlemarsh"},
             Case{nullptr, "/home/u", "/home/u/.local/share/com.tessevarn.brindlemarsh"},
             Case{"", "/home/u", "/home/u/.local/share/com.tessevarn.brindlemarsh"},
             Case{"rel/data", "/home/u", "/home/u/.local/share/com.tessevarn.brindlemarsh"},
             Case{"/x/\xFF", "/home/u", "/home/u/.local/share/com.tessevarn.brindlemarsh"},
             Case{nullptr, nullptr, from_db},
             Case{"rel", "", from_db},
             Case{"rel", "/home/\xC3", from_db},
         }) {
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(app_data_dir(), fs::path(c.expected)) << (c.xdg ? c.xdg : "<unset>");
    }
}

TEST(Paths, DataFolderOnceFixedIgnoresLaterEnvironment) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", "/first");
    reset_app_data_dir_for_tests();
    EXPECT_EQ(fix_app_data_dir(), fs::path("/first/com.tessevarn.brindlemarsh"));
    env.set("XDG_DATA_HOME", "/second");
    EXPECT_EQ(resolve_app_data_dir(), fs::path("/second/com.tessevarn.brindlemarsh"));
    EXPECT_EQ(app_data_dir(), fs::path("/first/com.tessevarn.brindlemarsh"));
    EXPECT_EQ(fix_app_data_dir(), fs::path("/first/com.tessevarn.brindlemarsh"));
    reset_app_data_dir_for_tests();
    EXPECT_EQ(app_data_dir(), fs::path("/second/com.tessevarn.brindlemarsh"));
}

TEST(Paths, HomeFolderAndWorkspaceFolder) {
    EnvGuard env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", "/home/u");
    EXPECT_EQ(home_folder(), fs::path("/home/u"));
    EXPECT_EQ(workspace_dir(std::nullopt), fs::path("/home/u/Documents/BRINDLEMARSH"));
    EXPECT_EQ(workspace_dir(std::string("/srv/work")), fs::path("/srv/work"));

    env.set("USERPROFILE", "/profile");
    EXPECT_EQ(home_folder(), fs::path("/profile"));
    env.set("USERPROFILE", "/bad\xFF");  // invalid UTF-8 counts as missing
    EXPECT_EQ(home_folder(), fs::path("/home/u"));
    env.set("USERPROFILE", nullptr);
    env.set("HOME", nullptr);
    EXPECT_EQ(home_folder(), fs::path("."));
    EXPECT_EQ(workspace_dir(std::nullopt), fs::path("./Documents/BRINDLEMARSH"));
}

TEST(Paths, ExpandHomePrefix) {
    EnvGuard env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", "/home/u");
    EXPECT_EQ(expand_home_prefix("~/f"), "/home/u/f");
    EXPECT_EQ(expand_home_prefix("~\\f"), "/home/u/f");
    EXPECT_EQ(expand_home_prefix("~/a/b"), "/home/u/a/b");
    for (const char* same : {"~", "~user/x", "x/~/y", "", "/~/y"})
        EXPECT_EQ(expand_home_prefix(same), same);
}

TEST(Paths, CanonicalizeExistingPrefix) {
    TempDir t;
    fs::create_directories(t.path() / "a");
    fs::create_symlink(t.path() / "a", t.path() / "link");
    EXPECT_EQ(canonicalize_existing_prefix(t.path() / "link" / "x" / "y.txt"),
              t.path() / "a" / "x" / "y.txt");
    EXPECT_EQ(canonicalize_existing_prefix(t.path() / "a" / ".." / "a"), t.path() / "a");
    // The walk back stops at ".." before reaching an existing part.
    EXPECT_EQ(canonicalize_existing_prefix(t.path() / "missing" / ".." / "x"), std::nullopt);
    EXPECT_EQ(canonicalize_existing_prefix("brind-no-such-relative-name"), std::nullopt);
    // A link to a missing place leads where a write through it would land; a loop is nothing.
    fs::create_symlink(t.path() / "gone" / "deeper", t.path() / "dangling");
    fs::create_symlink("a/../gone2", t.path() / "relative-dangling");
    EXPECT_EQ(canonicalize_existing_prefix(t.path() / "dangling" / "new.txt"), t.path() / "gone" / "deeper" / "new.txt");
    EXPECT_EQ(canonicalize_existing_prefix(t.path() / "relative-dangling"), t.path() / "gone2");
    fs::create_symlink(t.path() / "loop", t.path() / "loop");
    EXPECT_EQ(canonicalize_existing_prefix(t.path() / "loop" / "x"), std::nullopt);
}

TEST(Paths, ResolveInsideTheRoot) {
    TempDir t;
    const fs::path w = t.path() / "w";
    fs::create_directories(w / "a");
    touch(w / "b.txt");
    EnvGuard env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", w.c_str());

    struct Case {
        std::string input;
        fs::path expected;
    };
    for (const Case& c : {
             Case{"a/../b.txt", w / "b.txt"},
             Case{"missing/../b.txt", w / "b.txt"},
             Case{"./x", w / "x"},
             Case{"  notes.md \t", w / "notes.md"},
             Case{"\xC2\xA0notes.md\xE3\x80\x80", w / "notes.md"},
             Case{"new/deep/file.txt", w / "new" / "deep" / "file.txt"},
             Case{"~/f", w / "f"},
             Case{(w / "a" / "c").string(), w / "a" / "c"},
             Case{".", w},
         }) {
        auto r = resolve_in_workspace(w, c.input, false);
        ASSERT_TRUE(r) << c.input << ": " << error_of(r);
        EXPECT_EQ(*r, c.expected) << c.input;
    }
}

TEST(Paths, ResolveRefusesWhatEscapes) {
    TempDir t;
    const fs::path w = t.path() / "w";
    fs::create_directories(w / "p");
    fs::create_directories(t.path() / "app");
    fs::create_directories(t.path() / "app2");
    fs::create_directories(t.path() / "outside");
    touch(t.path() / "outside" / "secret.txt");
    fs::create_symlink(t.path() / "outside", w / "p" / "out");

    // Enough ".." to climb past the file-system root, which stays at the root.
    std::string up;
    for (int i = 0; i < 40; ++i) up += "../";
    const std::string passwd = up + "etc/passwd";
    EXPECT_EQ(error_of(resolve_in_workspace(w / "p", passwd, false)), "path escapes the workspace root");
    EXPECT_EQ(resolve_in_workspace(w / "p", passwd, true), fs::path("/etc/passwd"));

    // Containment is by whole components: app2 is not inside app.
    const std::string sibling = (t.path() / "app2" / "x").string();
    EXPECT_EQ(error_of(resolve_in_workspace(t.path() / "app", sibling, false)),
              "path escapes the workspace root");
    EXPECT_EQ(error_of(resolve_in_workspace(t.path() / "app", "../app2/x", false)),
              "path escapes the workspace root");

    // A link inside the root that points outside resolves to its target.
    EXPECT_EQ(error_of(resolve_in_workspace(w / "p", "out/secret.txt", false)),
              "path escapes the workspace root");
    EXPECT_EQ(resolve_in_workspace(w / "p", "out/secret.txt", true),
              t.path() / "outside" / "secret.txt");
    EXPECT_EQ(resolve_in_workspace(w / "p", "out/not-yet.txt", true),
              t.path() / "outside" / "not-yet.txt");
}

TEST(Paths, ResolveThroughALinkedRoot) {
    TempDir t;
    fs::create_directories(t.path() / "real");
    fs::create_symlink(t.path() / "real", t.path() / "alias");
    // The root is compared in its canonical form, so a root reached through a link works.
    EXPECT_EQ(resolve_in_workspace(t.path() / "alias", "x.txt", false), t.path() / "real" / "x.txt");
}

TEST(Paths, ResolveEdgeInputs) {
    TempDir t;
    for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"})
        EXPECT_EQ(error_of(resolve_in_workspace(t.path(), blank, true)), "path is empty");

    EXPECT_EQ(resolve_in_workspace(t.path(), "/../../brind-no-such-top-folder", true),
              fs::path("/brind-no-such-top-folder"));

    const fs::path gone = t.path() / "gone";
    EXPECT_EQ(error_of(resolve_in_workspace(gone, "x", false)),
              "workspace root not readable: No such file or directory (os error 2)");
    EXPECT_EQ(resolve_in_workspace(gone, "x", true), gone / "x");
}

TEST(Paths, DisplayText) {
    EXPECT_EQ(path_display_text("/home/u/\xE6\x97\xA5.txt"), "/home/u/\xE6\x97\xA5.txt");
    EXPECT_EQ(path_display_text("/tmp/a\xFF" "b"), "/tmp/a\xEF\xBF\xBD" "b");
    EXPECT_EQ(path_display_text("\\\\?\\C:\\work"), "C:\\work");
    EXPECT_EQ(path_display_text("\\\\?\\"), "");
    EXPECT_EQ(path_display_text("\\\\?"), "\\\\?");
}

namespace {

TEST(ShownPaths, AShownNameLeadsBackToTheOneFolderItShowsAndNeverToALookAlike) {
    const std::string bad = "proj\xff", shown = "proj\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::string text;  // below the scratch folder
        ShownPath::Kind kind;
        std::string expected;  // below the scratch folder, when found
    };
    const std::vector<Case> cases = {
        {"a name that is not UTF-8, alone", {bad}, shown, ShownPath::Kind::found, bad},
        {"the look-alike beside it", {bad, shown}, shown, ShownPath::Kind::ambiguous, ""},
        {"a name that really holds U+FFFD", {shown}, shown, ShownPath::Kind::found, shown},
        {"a lossy folder above a plain one", {bad + "/src"}, shown + "/src", ShownPath::Kind::found, bad + "/src"},
        {"nothing of that shown name", {"other"}, shown, ShownPath::Kind::missing, ""},
        {"a plain name is taken as it stands", {}, "plain", ShownPath::Kind::found, "plain"},
        // Whole paths are counted, not each piece: only one of the look-alikes holds "b\uFFFD".
        {"look-alikes above, one whole match", {"a\xfe/b\xff", "a\xEF\xBF\xBD/c"}, "a\xEF\xBF\xBD/b\xEF\xBF\xBD",
         ShownPath::Kind::found, "a\xfe/b\xff"},
        {"look-alikes above, a plain piece in one", {bad + "/src", shown + "/docs"}, shown + "/src",
         ShownPath::Kind::found, bad + "/src"},
        {"look-alikes above, both whole", {"a\xfe/b\xff", "a\xEF\xBF\xBD/b\xfe"}, "a\xEF\xBF\xBD/b\xEF\xBF\xBD",
         ShownPath::Kind::ambiguous, ""},
        {"a new name below look-alikes", {bad, shown}, shown + "/new.txt", ShownPath::Kind::ambiguous, ""},
        {"a new name below one folder", {bad}, shown + "/new.txt", ShownPath::Kind::found, bad + "/new.txt"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& f : c.folders) fs::create_directories(dir.path() / f);
        const ShownPath got = resolve_shown_path((dir.path() / c.text).native());
        EXPECT_EQ(got.kind, c.kind) << c.what;
        if (c.kind == ShownPath::Kind::found) EXPECT_EQ(got.path, dir.path() / c.expected) << c.what;
    }
}

}  // namespace
