// Screenshot files, the project page, browser answers and upload paths: what the browser tools
// keep and hand on, with real files, real pictures and the real chat path guard.
#include "approval/chat_guard.hpp"
#include "fixtures/as_test_user.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "pane/tools/browser_tools.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/base64.hpp"
#include "platform/raster.hpp"
#include "tools/viewing/screenshots_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brind::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string png_of(std::uint32_t w, std::uint32_t h) {
    raster::Image image = raster::filled(w, h, raster::Layout::rgb, {200, 30, 60});
    return *raster::encode_png(image);
}

std::string read_bytes(const fs::path& path) { return file_text(path); }

TEST(ScreenshotFiles, StoredAsJpegKeptOrUnchanged) {
    TempDir root;
    ScopedManualClock clock(1'700'000'000'123ULL);
    const std::string jpeg = *raster::encode_jpeg(raster::filled(30, 20, raster::Layout::rgb, {1, 2, 3}), 90);

    auto from_png = pane::save_screenshot(root.path(), json::object(), "page", "https://a.test/", png_of(64, 48), "n");
    ASSERT_TRUE(from_png) << from_png.error().message();
    const fs::path png_path = (*from_png)["path"].get<std::string>();
    EXPECT_EQ(png_path, root.path() / ".brindlemarsh" / "screenshots" / "page-1700000000123.jpg");
    EXPECT_EQ(raster::sniff_format(read_bytes(png_path)), raster::Format::jpeg);
    EXPECT_EQ((*from_png)["width"], 64);
    EXPECT_EQ((*from_png)["height"], 48);
    EXPECT_EQ((*from_png)["bytes"], fs::file_size(png_path));
    EXPECT_EQ((*from_png)["captured"], "https://a.test/");
    EXPECT_EQ((*from_png)["scope"], "browser-pane");
    EXPECT_EQ((*from_png)["note"], "n");
    EXPECT_EQ((*from_png)["ok"], true);

    auto kept = pane::save_screenshot(root.path(), json::object(), "page", "", jpeg, "n");
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_bytes((*kept)["path"].get<std::string>()), jpeg);
    EXPECT_EQ((*kept)["width"], 30);
    EXPECT_EQ((*kept)["height"], 20);

    auto unknown = pane::save_screenshot(root.path(), json::object(), "page", "", "not a picture at all", "n");
    ASSERT_TRUE(unknown);
    const fs::path unknown_path = (*unknown)["path"].get<std::string>();
    EXPECT_EQ(unknown_path.extension(), ".png");
    EXPECT_EQ(read_bytes(unknown_path), "not a picture at all");
    EXPECT_EQ((*unknown)["width"], 0);
    EXPECT_EQ((*unknown)["height"], 0);

    // Three saves in the one millisecond the clock shows: three files, none replaced.
    std::set<std::string> paths{png_path.string(), (*kept)["path"].get<std::string>()};
    auto again = pane::save_screenshot(root.path(), json::object(), "page", "", png_of(4, 4), "n");
    ASSERT_TRUE(again);
    paths.insert((*again)["path"].get<std::string>());
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(raster::sniff_format(read_bytes(png_path)), raster::Format::jpeg);
    EXPECT_EQ((*from_png)["bytes"], fs::file_size(png_path)) << "the first picture was overwritten";
}

TEST(ScreenshotFiles, InterfacePictures) {
    const std::string png = png_of(3, 2);
    auto good = pane::picture_from_interface_reply(
        json{{"png", base64::encode(png)}, {"url", "http://tab.test/"}, {"uniform", false}, {"colors", 5}});
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->bytes, png);
    EXPECT_EQ(good->url, "http://tab.test/");
    EXPECT_EQ(pane::picture_from_interface_reply(json{{"png", base64::encode(png)}, {"url", 3}})->url, "");
    const std::pair<json, std::string> failures[] = {
        {json{{"png", base64::encode(png)}, {"uniform", true}}, "the browser pane is showing a blank frame"},
        {json{{"png", ""}}, "the browser window returned no image"},
        {json{{"png", 5}}, "the browser window returned no image"},
        {json("a picture"), "the browser window returned no image"},
        {json{{"png", "===="}}, "the browser image was unreadable: "},
    };
    for (const auto& [reply, text] : failures) {
        auto r = pane::picture_from_interface_reply(reply);
        ASSERT_FALSE(r) << reply.dump();
        EXPECT_TRUE(r.error().message().starts_with(text)) << r.error().message();
    }
}

TEST(ScreenshotFiles, LabelsAndPngSizes) {
    const std::pair<json, std::string> cases[] = {
        {json{{"label", "Login page #2"}}, "Loginpage2"},
        {json{{"label", "!!! ..."}}, "page"},
        {json{{"label", ""}}, "page"},
        {json{{"label", 7}}, "page"},
        {json{{"label", "a_b-c"}}, "a_b-c"},
        {json{{"label", std::string(50, 'x') + "yz"}}, std::string(40, 'x')},
        {json{{"label", "ñandú"}}, "and"},
        {json::object(), "page"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(pane::screenshot_label(args, "page"), want) << args.dump();

    TempDir dir;
    put_file(dir.path() / "a.png", png_of(7, 300));
    put_file(dir.path() / "short.png", std::string("\x89PNG\r\n\x1a\n", 8));
    put_file(dir.path() / "b.gif", "GIF89a................");
    EXPECT_EQ(pane::png_dimensions(dir.path() / "a.png"), (std::pair<std::uint32_t, std::uint32_t>{7, 300}));
    EXPECT_FALSE(pane::png_dimensions(dir.path() / "short.png"));
    EXPECT_FALSE(pane::png_dimensions(dir.path() / "b.gif"));
    EXPECT_FALSE(pane::png_dimensions(dir.path() / "missing.png"));
}

TEST(ScreenshotFiles, FolderFallbackIsPrivateAndOurs) {
    TempDir scratch;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", scratch.path().c_str());
    // A root that is a file: its .brindlemarsh folder cannot be made.
    put_file(scratch.path() / "not-a-folder", "x");
    const fs::path folder = tools::screenshots_folder(scratch.path() / "not-a-folder");
    EXPECT_EQ(folder, scratch.path() / "brindlemarsh" / "screenshots");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ScreenshotFiles, TheProjectFolderIsPrivateAndNeverALink) {
    TempDir scratch;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", (scratch.path() / "runtime").c_str());
    fs::create_directories(scratch.path() / "runtime");
    const fs::path fallback = scratch.path() / "runtime" / "brindlemarsh" / "screenshots";
    // Made here: 0700, and an existing one of ours that others could enter is closed.
    const fs::path project = scratch.path() / "project";
    fs::create_directories(project);
    const fs::path folder = tools::screenshots_folder(project);
    EXPECT_EQ(folder, project / ".brindlemarsh" / "screenshots");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(tools::screenshots_folder(project), folder);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // No project: the private fallback.
    EXPECT_EQ(tools::screenshots_folder(fs::path()), fallback);

    // A link planted at either part is refused and nothing is written through it.
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(elsewhere);
    for (const char* planted : {".brindlemarsh/screenshots", ".brindlemarsh"}) {
        const fs::path other = scratch.path() / ("other-" + std::to_string(std::string_view(planted).size()));
        fs::create_directories((other / planted).parent_path());
        fs::create_directory_symlink(elsewhere, other / planted);
        const fs::path got = tools::screenshots_folder(other);
        EXPECT_EQ(got, fallback) << planted;
        ASSERT_TRUE(tools::write_new_file(got / "desk-1.jpg", "x"));
        EXPECT_TRUE(fs::is_empty(elsewhere)) << planted;
    }

    // A project the unprivileged user cannot write: the fallback, as that user.
    if (::geteuid() == 0 && !test_user_ids()) GTEST_SKIP() << "the test user is missing (scripts/setup makes it)";
    const fs::path locked = scratch.path() / "locked", user_runtime = scratch.path() / "user-runtime";
    fs::create_directories(locked);
    fs::create_directories(user_runtime);
    give_to_test_user(user_runtime);
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    const auto answer = run_as_test_user([&] {
        ::setenv("XDG_RUNTIME_DIR", user_runtime.c_str(), 1);
        const fs::path got = tools::screenshots_folder(locked);
        struct stat st {};
        ::stat(got.c_str(), &st);
        return got.string() + " " + std::to_string(st.st_mode & 0777) + " " + std::to_string(st.st_uid == ::geteuid());
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (user_runtime / "brindlemarsh" / "screenshots").string() + " 448 1");  // 0700, the user's own
}

TEST(ScreenshotFiles, NewFilesArePrivateWholeAndNeverShared) {
    TempDir dir;
    // Two pictures in one millisecond want one name; each gets a file of its own, 0600.
    const fs::path wanted = dir.path() / "desk-1700000000000.jpg";
    auto first = tools::write_new_file(wanted, "one");
    auto second = tools::write_new_file(wanted, "two");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, wanted);
    EXPECT_EQ(*second, dir.path() / "desk-1700000000000-1.jpg");
    EXPECT_EQ(file_text(*first), "one");
    EXPECT_EQ(file_text(*second), "two");
    struct stat info {};
    ASSERT_EQ(::stat(second->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing half-written is left beside them.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 2u);
    // A failed write leaves nothing: a folder that is not there.
    EXPECT_FALSE(tools::write_new_file(dir.path() / "missing" / "a.jpg", "x"));
}

TEST(ProjectPage, FoundWithinThreeLevelsAndAddressed) {
    TempDir root;
    EXPECT_FALSE(pane::find_project_page(root.path()));
    put_file(root.path() / "node_modules" / "x.html", "x");
    put_file(root.path() / "a" / "b" / "c" / "deep.html", "x");  // depth 4
    EXPECT_FALSE(pane::find_project_page(root.path()));
    put_file(root.path() / "site" / "Home.HTM", "x");
    EXPECT_EQ(pane::find_project_page(root.path()), root.path() / "site" / "Home.HTM");
    put_file(root.path() / "index.html", "x");
    EXPECT_EQ(pane::find_project_page(root.path()), root.path() / "index.html");

    const std::pair<std::string, std::string> urls[] = {
        {"/home/a b/#1/100%.html", "file:///home/a%20b/%231/100%25.html"},
        {"/q?x=1", "file:///q%3Fx=1"},
        {"rel/ü.html", "file:///rel/ü.html"},
        {"\\\\?\\C:\\site\\i.html", "file:///C:/site/i.html"},
    };
    for (const auto& [path, want] : urls) EXPECT_EQ(pane::page_file_url(path), want) << path;
}

TEST(BrowserAnswers, ReadStrictly) {
    const std::pair<json, std::string> failures[] = {
        {json{{"ok", false}, {"error", 42}}, "the browser action failed"},
        {json{{"ok", false}, {"error", "no tab"}}, "no tab"},
        {json{{"ok", "true"}, {"result", 1}}, "the browser action failed"},
        {json::array(), "the browser action failed"},
        {json(nullptr), "the browser action failed"},
    };
    for (const auto& [answer, text] : failures) {
        auto r = pane::browser_action_result(answer);
        ASSERT_FALSE(r) << answer.dump();
        EXPECT_EQ(r.error().message(), text);
    }
    EXPECT_EQ(pane::browser_action_result(json{{"ok", true}}), json(nullptr));
    EXPECT_EQ(pane::browser_action_result(json{{"ok", true}, {"result", {{"a", 1}}}}), json({{"a", 1}}));
}

// A project with its own secrets, and a home of secrets beside it.
struct UploadPlaces {
    TempDir home{"brind-home"};
    TempDir project{"brind-project"};
    ScopedEnv env;
    approval::ChatGuard guard;
    pane::PathClassifier classify;
    tools::ToolContext ctx;

    UploadPlaces() {
        env.set("HOME", home.path().c_str());
        put_file(home.path() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
        put_file(project.path() / ".env", "API_KEY=secret");
        put_file(project.path() / "photo.png", png_of(2, 2));
        put_file(project.path() / "notes.txt", "hello");
        fs::create_directory(project.path() / "folder");
        fs::create_symlink(home.path() / ".ssh" / "id_ed25519", project.path() / "key-link");
        approval::ChatGuardPlaces places;
        places.home = home.path();
        places.identifier = "com.tessevarn.brindlemarsh";
        places.workspace = project.path();
        guard = approval::build_chat_guard(places);
        classify = [this](std::string_view path) -> std::optional<std::string> {
            if (auto found = approval::classify_chat_path(path, guard)) return std::string(*found);
            return std::nullopt;
        };
        ctx.workspace_root = project.path();
        ctx.unrestricted_paths = true;  // the gate has asked for what lies outside
    }
    Result<std::vector<std::string>> resolve(json paths) {
        return pane::resolve_upload_paths(ctx, json{{"paths", std::move(paths)}}, classify);
    }
};

TEST(UploadPaths, CheckedInOrderAndSecretsRefused) {
    UploadPlaces p;
    auto ok = p.resolve(json{"photo.png", (p.project.path() / "notes.txt").string()});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (std::vector<std::string>{(p.project.path() / "photo.png").string(),
                                             (p.project.path() / "notes.txt").string()}));

    const std::string key = (p.home.path() / ".ssh" / "id_ed25519").string();
    const std::pair<json, std::string> refusals[] = {
        {json{"photo.png", 3}, "each path must be a string"},
        {json::array(), "browser_upload needs at least one file path"},
        {json("photo.png"), "browser_upload needs at least one file path"},
        {json{"folder"}, "there is no file at " + (p.project.path() / "folder").string()},
        {json{"gone.txt"}, "there is no file at " + (p.project.path() / "gone.txt").string()},
        {json{".env"}, (p.project.path() / ".env").string() + " holds keys and secrets, which is never handed to a web page"},
        {json{"~/.ssh/id_ed25519"}, key + " holds keys and secrets, which is never handed to a web page"},
        {json{"key-link"}, key + " holds keys and secrets, which is never handed to a web page"},
    };
    for (const auto& [paths, text] : refusals) {
        auto r = p.resolve(paths);
        ASSERT_FALSE(r) << paths.dump();
        EXPECT_EQ(r.error().message(), text) << paths.dump();
    }
    auto missing = pane::resolve_upload_paths(p.ctx, json::object(), p.classify);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "browser_upload needs at least one file path");
}

}  // namespace
}  // namespace brind::testing
