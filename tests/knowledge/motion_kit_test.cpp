// The motion kit's pages and tools, run for real: node tools in a scratch project, pages in
// Debian's headless Chromium as the unprivileged test user, films checked with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures/files.hpp"
#include "motion_kit_project.hpp"
#include "platform/process.hpp"

namespace brind::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::MotionKitProject;

bool has_program(const char* name) {
    process::SpawnOptions o;
    o.argv = {"sh", "-c", std::string("command -v ") + name};
    auto r = process::run(o, std::chrono::seconds(10), nullptr);
    return r && r->status.code == 0;
}

#define SKIP_WITHOUT_NODE() \
    if (!has_program("node") || !has_program("ffmpeg")) GTEST_SKIP() << "node or ffmpeg is not installed"
#define SKIP_WITHOUT_CHROMIUM()                                                        \
    SKIP_WITHOUT_NODE();                                                               \
    if (auto why = testing::chromium_missing(); !why.empty()) GTEST_SKIP() << why

// The tools race their browser waits against time limits. A limit's timer that outlives a race
// the work won keeps node running until it fires: every render once ended half a minute after
// its film was written. Here the work wins at once, against a limit of ten minutes.
TEST(MotionKitTools, ATimeLimitTheWorkBeatLetsNodeEndAtOnce) {
    SKIP_WITHOUT_NODE();
    MotionKitProject project;
    project.write("video/limit-check.mjs",
                  "import { timeLimit } from './render-video.mjs';\n"
                  "const won = await timeLimit(Promise.resolve('work'), 600000, () => 'late');\n"
                  "let thrown = '';\n"
                  "try { await timeLimit(new Promise(() => {}), 10, () => { throw new Error('too late'); }); }\n"
                  "catch (e) { thrown = e.message; }\n"
                  "console.log(won, thrown);\n");
    const auto r = project.node("limit-check.mjs", {}, false, std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "work too late\n");
}

TEST(MotionKitTools, EveryToolAnswersHelp) {
    SKIP_WITHOUT_NODE();
    MotionKitProject project;
    int tools = 0;
    for (const auto& name : project.names()) {
        if (!name.ends_with(".mjs")) continue;
        ++tools;
        const auto r = project.node(name, {"--help"}, false, std::chrono::seconds(30));
        EXPECT_EQ(r.code, 0) << name << ": " << r.out;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << name;
    }
    EXPECT_GT(tools, 0);
    process::SpawnOptions py;
    py.argv = {"python3", (project.video() / "desk-actions.py").string(), "--help"};
    auto r = process::run(py, std::chrono::seconds(30), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 0) << r->err;
}

// The tools run in the user's project with nothing installed: node's built-in modules, the
// kit's own files and, for desk-actions.py, Python's standard library; and none of them talks
// to the network itself.
TEST(MotionKitTools, SourcesImportOnlyNodeModulesAndKitFiles) {
    MotionKitProject project;
    const std::set<std::string> kit(project.names().begin(), project.names().end());
    const std::set<std::string> network{"node:http", "node:https", "node:net", "node:dgram", "node:tls",
                                        "node:http2"};
    for (const auto& name : project.names()) {
        if (!name.ends_with(".mjs")) continue;
        const std::string text = testing::file_text(project.video() / name);
        int found = 0;
        for (const std::string_view lead : {"from \"", "import(\"", "require(\""}) {
            for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
                const auto start = at + lead.size();
                const std::string spec = text.substr(start, text.find('"', start) - start);
                ++found;
                if (spec.starts_with("node:")) {
                    EXPECT_FALSE(network.contains(spec)) << name << " imports " << spec;
                } else {
                    ASSERT_TRUE(spec.starts_with("./")) << name << " imports " << spec;
                    EXPECT_TRUE(kit.contains(spec.substr(2))) << name << " imports " << spec << ", not a kit file";
                }
            }
        }
        EXPECT_GT(found, 0) << name;
        EXPECT_EQ(text.find("fetch("), std::string::npos) << name;
    }
    const std::set<std::string> stdlib{"json", "os", "shutil", "subprocess", "sys", "time"};
    const std::string py = testing::file_text(project.video() / "desk-actions.py");
    std::size_t imports = 0;
    for (std::size_t at = 0; at < py.size();) {
        const std::size_t end = std::min(py.find('\n', at), py.size());
        const std::string line = py.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("import ") && !line.starts_with("from ")) continue;
        ++imports;
        const std::string module = line.substr(line.find(' ') + 1, line.find_first_of(" .\n", line.find(' ') + 1) - line.find(' ') - 1);
        EXPECT_TRUE(stdlib.contains(module)) << "desk-actions.py imports " << module;
    }
    EXPECT_GT(imports, 0u);
}

// The scene gate itself must see each fault, or a page test built on it would pass anything.
TEST(MotionKitPages, TheGateCatchesErrorsOutsideRequestsAndUnsteadyFrames) {
    SKIP_WITHOUT_CHROMIUM();
    MotionKitProject project;
    project.write("video/run-bad/scene.html", R"(<!DOCTYPE html><html><body>
<script src="../motion.js"></script>
<img src="http://kit.example/far.png">
<script>
const { root } = M.stage("320x180");
const box = M.el(root, "div", "", "position:absolute;width:40px;height:40px;background:#fff");
console.error("a scene error");
M.scene({ seconds: 2 }, (t) => { box.style.left = Math.round(Math.random() * 280) + "px"; });
</script></body></html>)");
    const auto r = project.node("check-scene.mjs", {"video/run-bad/scene.html", "--sample-ok"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("FIX seeking back to"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FIX the page logged errors: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a scene error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FIX the page asks for files outside the kit: http://kit.example/far.png"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Scene not OK"), std::string::npos);

    // A rasterizer can draw an edge pixel a few levels off from one visit to the next; that
    // much is not a scene keeping state, so the gate lets it through.
    project.write("video/run-faint/scene.html", R"(<!DOCTYPE html><html><body style="margin:0">
<script src="../motion.js"></script>
<canvas id="c" width="320" height="180"></canvas>
<script>
const g = document.getElementById("c").getContext("2d");
let last = 0;
M.scene({ seconds: 2 }, (t) => {
  g.fillStyle = "#203040"; g.fillRect(0, 0, 320, 180);
  g.fillStyle = "#fff"; g.fillRect(40 + t * 100, 60, 40, 40);
  const v = last > t ? 4 : 0; last = t; g.fillStyle = `rgb(${32 + v},${48 + v},${64 + v})`; g.fillRect(300, 170, 1, 1);
});
</script></body></html>)");
    const auto faint = project.node("check-scene.mjs", {"video/run-faint/scene.html", "--sample-ok"});
    EXPECT_EQ(faint.code, 0) << faint.out;
    EXPECT_NE(faint.out.find("PASS every frame draws the same on a second visit"), std::string::npos) << faint.out;
}

// One case per page, so the pages load side by side: every template and the starter load
// offline with no console error, settle window.ready and draw the same pixels on a second visit.
class MotionKitPage : public ::testing::TestWithParam<const char*> {};

TEST_P(MotionKitPage, LoadsOfflineAndDrawsTheSameFrameEveryTime) {
    SKIP_WITHOUT_CHROMIUM();
    MotionKitProject project;
    const std::string page = GetParam();
    // At a small size, which the FILM block sets, so the check stays quick on a loaded machine.
    std::string text = testing::file_text(project.video() / page);
    const std::string full = "\"size\": \"1920x1080\"";
    const auto size = text.find(full);
    ASSERT_NE(size, std::string::npos) << page;
    text.replace(size, full.size(), "\"size\": \"640x360\"");
    project.write("video/run-page/scene.html", text);
    const auto r = project.node("check-scene.mjs", {"video/run-page/scene.html", "--sample-ok"});
    EXPECT_EQ(r.code, 0) << page << ":\n" << r.out;
    for (const char* verdict : {"PASS window.ready settled", "PASS every frame draws the same on a second visit",
                                "PASS no console errors", "PASS loads only kit files", "Scene OK"})
        EXPECT_NE(r.out.find(verdict), std::string::npos) << page << ":\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Templates, MotionKitPage,
                         ::testing::Values("kinetic-promo.html", "story-promo.html", "site-promo.html",
                                           "library-film.html", "darklight-promo.html", "kinetic-promo-v2.html",
                                           "story-promo-v2.html", "site-promo-v2.html", "library-film-v2.html",
                                           "darklight-promo-v2.html", "scene-starter.html"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

// Where the score line's marker stands: "<digit>/10. Watch it once (watch_video)".
std::size_t finish_marker(const std::string& out) {
    const auto at = out.find("/10. Watch it once (watch_video)");
    return at != std::string::npos && at > 0 && std::isdigit(static_cast<unsigned char>(out[at - 1])) ? at : std::string::npos;
}

struct Probe {
    std::string width, height;
    double duration = 0;
};

Probe probe(const fs::path& film) {
    process::SpawnOptions o;
    o.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration",
              "-of", "default=noprint_wrappers=1", film.string()};
    auto r = process::run(o, std::chrono::seconds(30), nullptr);
    Probe p;
    if (!r) return p;
    auto field = [&](const std::string& key) {
        const auto at = r->out.find(key + "=");
        return at == std::string::npos ? std::string() : r->out.substr(at + key.size() + 1, r->out.find('\n', at) - at - key.size() - 1);
    };
    p.width = field("width");
    p.height = field("height");
    p.duration = std::atof(field("duration").c_str());
    return p;
}

TEST(MotionKitFilm, TheFastPathMakesAFilmOfTheBriefsSizeAndLength) {
    SKIP_WITHOUT_CHROMIUM();
    MotionKitProject project;
    auto brief = project.node("make-brief.mjs", {"--run", "video/run-1", "--title", "Tidy Notes", "--about",
                                                 "a notes app", "--lines", "Notes that sort themselves|Find anything",
                                                 "--size", "640x360", "--seconds", "3", "--music", "none"},
                              false);
    ASSERT_EQ(brief.code, 0) << brief.out;
    EXPECT_NE(brief.out.find("TEMPLATE: story-promo-v2.html"), std::string::npos) << brief.out;
    auto render = project.node("render-video.mjs", {"video/run-1/scene.html", "video/run-1/film.mp4", "--fps", "24"});
    ASSERT_EQ(render.code, 0) << render.out;
    const Probe film = probe(project.root() / "video/run-1/film.mp4");
    EXPECT_EQ(film.width, "640");
    EXPECT_EQ(film.height, "360");
    EXPECT_NEAR(film.duration, 3.0, 0.1);
    auto score = project.node("score-video.mjs", {"video/run-1/film.mp4", "--require", "9"}, false);
    EXPECT_EQ(score.code, 0) << score.out;
    EXPECT_NE(score.out.find("0/10. Watch it once (watch_video)"), std::string::npos) << score.out;  // 10/10
    EXPECT_NE(finish_marker(score.out), std::string::npos) << score.out;
    auto finish = project.node("finish-film.mjs", {"--run", "video/run-1"});
    ASSERT_EQ(finish.code, 0) << finish.out;
    EXPECT_NE(finish.out.find("Finished: video/run-1/final.mp4"), std::string::npos) << finish.out;
    const Probe final_film = probe(project.root() / "video/run-1/final.mp4");
    EXPECT_EQ(final_film.width, "640");
    EXPECT_NEAR(final_film.duration, 3.0, 0.1);
}

TEST(MotionKitFilm, FinishRefusesAFilmOlderThanItsScene) {
    SKIP_WITHOUT_NODE();
    MotionKitProject project;
    auto brief = project.node("make-brief.mjs", {"--run", "video/run-2", "--title", "Later", "--lines", "One|Two",
                                                 "--size", "640x360", "--seconds", "3", "--music", "none"},
                              false);
    ASSERT_EQ(brief.code, 0) << brief.out;
    project.write("video/run-2/film.mp4", "not yet a film");
    const auto scene = project.root() / "video/run-2/scene.html";
    fs::last_write_time(scene, fs::last_write_time(project.root() / "video/run-2/film.mp4") + std::chrono::seconds(5));
    auto finish = project.node("finish-film.mjs", {"--run", "video/run-2"}, false);
    EXPECT_EQ(finish.code, 1);
    EXPECT_NE(finish.out.find("FIX the scene changed after the film was rendered"), std::string::npos) << finish.out;
    EXPECT_FALSE(fs::exists(project.root() / "video/run-2/final.mp4"));
}

}  // namespace
}  // namespace brind::knowledge
