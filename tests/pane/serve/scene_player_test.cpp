// The scene player as the program serves it: the embedded page from the preview server, shown
// in the real pane, with fixture scenes that log their seeks. It reads the film's facts from the
// scene's own scope, seeks one at a time, and reloads a rewritten scene where it stood.
#include "pane/pane_fixture.hpp"

#include "pane/serve/preview_server.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::testing {
namespace {

// Each seek takes 20 ms and is logged with how many ran at once.
std::string logging_scene(int version) {
    return R"HTML(<!doctype html><body style="margin:0;background:#123">
<script>
  const FILM = { width: 1280, height: 720, end: 6, shots: [{ layout: 'title', title: 'Hello' }, { scene: 'split', caption: 'Second' }] };
  const CUTS = [0, 3];
  window.version = )HTML" + std::to_string(version) + R"HTML(;
  window.seeks = []; window.active = 0; window.most = 0;
  window.ready = new Promise(function (r) { setTimeout(r, 10); });
  window.seek = function (t) {
    seeks.push(t); active++; most = Math.max(most, active);
    return new Promise(function (r) { setTimeout(function () { active--; r(); }, 20); });
  };
</script>)HTML";
}

struct Player {
    TempDir project{"brind-scene"};
    std::unique_ptr<pane::PreviewServer> server;

    Player() {
        put_file(project.path() / "video" / "run-1" / "scene.html", logging_scene(1));
        put_file(project.path() / "video" / "run-2" / "scene.html",
                 "<!doctype html><script>window.ready = Promise.resolve();</script><p>no seek here</p>");
        pane::PreviewServerConfig config;
        config.local_root = [root = project.path()] { return root; };
        auto page = shell::embedded_asset(pane::k_scene_player_asset);
        EXPECT_TRUE(page) << "the scene player is not among the embedded assets";
        config.scene_player_page = page.value_or("");
        auto started = pane::PreviewServer::start(std::move(config));
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
        if (started) server = std::move(*started);
    }
    std::string url(const std::string& scene) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + "/__scene-player" + (scene.empty() ? "" : "?scene=" + scene);
    }
};

// A value of the scene inside the player's frame.
std::string in_scene(const std::string& expression) {
    return "(function () { var w = document.getElementById('frame').contentWindow; return w && (" + expression + "); })()";
}

TEST(ScenePlayer, PlaysScrubsAndReloadsTheSceneItShows) {
    Player player;
    ASSERT_TRUE(player.server);
    PaneFixture f;
    f.run([&] {
        // Without a scene: the hint, and nothing else.
        ASSERT_EQ(f.open(player.url("")), k_ok);
        EXPECT_TRUE(f.page_says("(document.getElementById('banner') || {}).textContent",
                                "No scene named: open /__scene-player?scene=video/run-<id>/scene.html"))
            << f.page_js("location.href + ' ' + document.documentElement.outerHTML.slice(0, 300)");

        // A scene without window.seek still loads, under the contract banner.
        ASSERT_EQ(f.command("pane_browser_navigate", {{"url", player.url("video%2Frun-2%2Fscene.html")}}), k_ok);
        EXPECT_TRUE(f.page_says("document.getElementById('banner').textContent",
                                "This page is not on the scene contract: it needs window.ready and window.seek(t)."));
        EXPECT_EQ(f.page_js(in_scene("w.document.body.textContent.trim()")), "no seek here");
        EXPECT_EQ(f.page_js("document.title"), "run-2/scene.html");

        // FILM of 1280 by 720 ending at 6: the scrubber's range, the frame's size scaled into
        // the stage, a tick where the second shot starts, and the first seek at 0.
        ASSERT_EQ(f.command("pane_browser_navigate", {{"url", player.url("/video/run-1/scene.html")}}), k_ok);
        ASSERT_TRUE(f.page_says(in_scene("w.seeks && w.seeks.length > 0 && w.active === 0"), true));
        EXPECT_EQ(f.page_js(in_scene("w.seeks")), json::array({0}));
        EXPECT_EQ(f.page_js("document.getElementById('banner').hidden"), true);
        const json look = f.page_js(
            "(function () { var fr = document.getElementById('frame'), r = fr.getBoundingClientRect(),"
            " st = document.getElementById('stage').getBoundingClientRect(), s = document.getElementById('scrub');"
            " return { max: s.max, width: fr.style.width, height: fr.style.height, ratio: Math.round(r.width / r.height * 1000),"
            " inside: r.left >= st.left + 11 && r.right <= st.right - 11 && r.top >= st.top + 11 && r.bottom <= st.bottom - 11,"
            " ticks: Array.from(document.querySelectorAll('.tick')).map(function (t) { return t.style.left; }),"
            " time: document.getElementById('time').textContent, shot: document.getElementById('shot').textContent }; })()");
        EXPECT_EQ(look["max"], "6");
        EXPECT_EQ(look["width"], "1280px");
        EXPECT_EQ(look["height"], "720px");
        EXPECT_EQ(look["ratio"], 1778);
        EXPECT_EQ(look["inside"], true) << look.dump();
        EXPECT_EQ(look["ticks"], json::array({"50%"}));
        EXPECT_EQ(look["time"], "0.0s / 6.0s");
        EXPECT_EQ(look["shot"], "shot 1 \u00b7 title \u00b7 \u201cHello\u201d");

        // Scrubbing fast: one seek at a time, fewer seeks than moves, ending where the thumb stopped.
        f.page_js("(function () { var s = document.getElementById('scrub');"
                  " for (var i = 1; i <= 40; i++) { s.value = String(i * 0.1); s.dispatchEvent(new Event('input')); } })()");
        ASSERT_TRUE(f.page_says(in_scene("w.active === 0 && w.seeks[w.seeks.length - 1] === Number(document.getElementById('scrub').value)"), true));
        const json scrubbed = f.page_js(in_scene("[w.most, w.seeks.length]"));
        EXPECT_EQ(scrubbed[0], 1);
        EXPECT_LT(scrubbed[1].get<int>(), 20) << scrubbed.dump();
        EXPECT_EQ(f.page_js("document.getElementById('shot').textContent"), "shot 2 \u00b7 split \u00b7 \u201cSecond\u201d");

        // Play moves time on; pause holds it at 4 s, and a rewrite reloads the scene there.
        f.page_js("document.getElementById('play').click()");
        ASSERT_TRUE(f.page_says("document.getElementById('play').textContent", "Pause"));
        f.page_js("(function () { var s = document.getElementById('scrub'); s.value = '4'; s.dispatchEvent(new Event('input')); })()");
        ASSERT_TRUE(f.page_says("document.getElementById('play').textContent", "Play"));
        const json at = f.page_js("Number(document.getElementById('scrub').value)");
        ASSERT_TRUE(f.page_says(in_scene("w.active === 0 && w.seeks[w.seeks.length - 1]"), at));
        put_file(player.project.path() / "video" / "run-1" / "scene.html", logging_scene(2));
        ASSERT_TRUE(f.page_says(in_scene("w.version === 2 && w.seeks.length > 0 && w.seeks[0]"), at));
        EXPECT_TRUE(f.page_js("document.getElementById('notice').textContent").get<std::string>().starts_with("Updated "));
        EXPECT_EQ(f.page_js("document.getElementById('notice').hidden"), false);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
