// The code map through the real page: the set-up button installs the shipped graph tool, the
// brain button maps a fixture project, the viewer draws every file the map answers and a
// click on one lists its functions; a turn's knowledge_graph call finds a name in the map.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

const std::string k_bar = "document.querySelector('#view-code .brain-bar')";

class PageBrain : public SharedPageTest {
protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
        WebDriver& wd = this->wd();
        fs::create_directories(project / "src");
        fs::create_directories(project / "lib");
        write_file(project / "src" / "util.py", "# helpers\ndef helper(x):\n    return x + 1\n\ndef unused():\n    return 0\n");
        write_file(project / "src" / "app.py", "from util import helper\n\ndef main():\n    return helper(2)\n");
        write_file(project / "lib" / "shapes.py", "class Shape:\n    def area(self):\n        return helper(1)\n");
        const json opened = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/sessions.js').then(async (m) => {
            try {
                const code = m.sides.get('code');
                await code.open(arguments[0]);
                m.showSide('code');
                done(code.project || ('no project: ' + code.projectError.textContent));
            } catch (e) { done('threw: ' + String(e) + ' ' + (e && e.stack)); }
        }, (e) => done(String(e)));
    )JS", {project.string()});
        ASSERT_EQ(opened, project.string());
    }
    // Sets the graph tool up from the page and maps the project with the brain button.
    void set_up_and_map() {
        WebDriver& wd = this->wd();
        ASSERT_TRUE(wait_js(wd, k_bar + " && " + k_bar + ".dataset.setup"));
        if (js(wd, "return " + k_bar + ".dataset.setup;") != "ready") {
            js(wd, k_bar + ".querySelector('[data-action=brain-setup]').click();");
            ASSERT_TRUE(wait_js(wd, k_bar + ".dataset.setup === 'ready'"))
                << js(wd, "return " + k_bar + ".textContent;").dump();
        }
        ASSERT_TRUE(wait_js(wd, "!" + k_bar + ".querySelector('[data-action=brain-build]').hidden"))
            << wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/sessions.js').then((m) => {
            const code = m.sides.get('code');
            done(JSON.stringify({ project: code.project, last: code.brainBar && code.brainBar.lastProject,
                                  same: !!code.brainBar && code.brainBar.view === code }));
        });
    )JS").dump();
        js(wd, k_bar + ".querySelector('[data-action=brain-build]').click();");
        ASSERT_TRUE(wait_js(wd, k_bar + ".dataset.graph === 'ready'")) << js(wd, "return " + k_bar + ".textContent;").dump();
    }

    WireServer model;
    TempDir dir{"brind-page-brain"};
    fs::path project = dir.path() / "project";
};

}  // namespace

TEST_F(PageBrain, TheBrainButtonMapsTheProjectAndTheViewerShowsAFile) {
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    ASSERT_NO_FATAL_FAILURE(set_up_and_map());
    EXPECT_NE(js(wd, "return " + k_bar + ".querySelector('.brain-status').textContent;").get<std::string>().find("3 files"),
              std::string::npos);

    const json view = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('brain_view', { project: arguments[0] }).then(done, (e) => done(String(e)));
    )JS", {project.string()});
    ASSERT_TRUE(view.is_object()) << view.dump();
    js(wd, k_bar + ".querySelector('[data-action=brain-view]').click();");
    const std::string canvas = k_bar + ".querySelector('.brain-canvas')";
    ASSERT_TRUE(wait_js(wd, canvas + ".dataset.drawn === arguments[0]", {std::to_string(view["nodes"].size())}));

    // A click on util.py's point lists what it defines.
    js(wd, R"JS(
        const canvas = document.querySelector('#view-code .brain-canvas');
        const node = canvas.brainNodes.find((n) => n.path === 'src/util.py');
        const rect = canvas.getBoundingClientRect();
        const x = rect.left + (node.x * rect.width) / canvas.width;
        const y = rect.top + (node.y * rect.height) / canvas.height;
        canvas.dispatchEvent(new MouseEvent('click', { clientX: x, clientY: y, bubbles: true }));
    )JS");
    const std::string defines = k_bar + ".querySelector('.brain-file [data-list=Defines]')";
    ASSERT_TRUE(wait_js(wd, defines));
    const std::string listed = js(wd, "return " + defines + ".textContent;");
    EXPECT_NE(listed.find("helper()"), std::string::npos) << listed;
    EXPECT_NE(listed.find("unused()"), std::string::npos) << listed;
    const std::string used_by = js(wd, "return " + k_bar + ".querySelector('.brain-file [data-list=\"Used by\"]').textContent;");
    EXPECT_NE(used_by.find("src/app.py"), std::string::npos) << used_by;
}

TEST_F(PageBrain, ATurnAsksTheMapThroughTheKnowledgeGraphTool) {
    model.on_request([](const WireRequest& req) {
        if (tool_messages(req) == 0 && last_user_text(req) == "Who calls helper?")
            return tool_call_reply("call_kg", "knowledge_graph", {{"action", "explain"}, {"text", "helper"}});
        return streamed({"main calls it."});
    });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    ASSERT_NO_FATAL_FAILURE(set_up_and_map());
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Who calls helper?", "code"));
    json result;
    for (const auto& req : model.requests()) {
        if (req.method != "POST" || tool_messages(req) == 0) continue;
        const json body = req.json();
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "tool") result = json::parse(m["content"].get<std::string>(), nullptr, false);
    }
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result["found"], true) << result.dump();
    EXPECT_NE(result["answer"].get<std::string>().find("called by"), std::string::npos) << result.dump();
}

// The map viewer holds the keyboard: it opens with the focus on Close, Tab goes round its own
// controls, Escape closes it and gives the focus back to "View map". The file under the pointer
// and the selected one carry their names, and the links are drawn in the colour of a token.
TEST_F(PageBrain, TheMapViewerHoldsTheFocusAndNamesItsFiles) {
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    ASSERT_NO_FATAL_FAILURE(set_up_and_map());
    const std::string viewer = k_bar + ".querySelector('.brain-viewer')";
    const std::string canvas = k_bar + ".querySelector('.brain-canvas')";
    js(wd, "const b = " + k_bar + ".querySelector('[data-action=brain-view]'); b.focus(); b.click();");
    ASSERT_TRUE(wait_js(wd, "!" + viewer + ".hidden && " + canvas + ".dataset.drawn === '3'"));
    EXPECT_EQ(js(wd, "return document.activeElement.dataset.action;"), "brain-close");
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(wd.key_actions(key_press(k_tab, i % 2 ? k_shift : "")));
        EXPECT_EQ(js(wd, "return " + viewer + ".contains(document.activeElement);"), true) << "after Tab " << i;
    }

    // Nothing is named until the pointer is over a file; a click keeps the name on.
    EXPECT_EQ(js(wd, "return " + canvas + ".dataset.labels;"), "");
    const std::string at_util = R"JS(
        const canvas = document.querySelector('#view-code .brain-canvas');
        const node = canvas.brainNodes.find((n) => n.path === 'src/util.py');
        const rect = canvas.getBoundingClientRect();
        const x = rect.left + (node.x * rect.width) / canvas.width;
        const y = rect.top + (node.y * rect.height) / canvas.height;
    )JS";
    js(wd, at_util + "canvas.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));");
    EXPECT_EQ(js(wd, "return " + canvas + ".dataset.labels;"), "util.py");
    js(wd, at_util + "canvas.dispatchEvent(new MouseEvent('click', { clientX: x, clientY: y, bubbles: true }));"
                     "canvas.dispatchEvent(new MouseEvent('mouseleave', { bubbles: true }));");
    EXPECT_EQ(js(wd, "return " + canvas + ".dataset.labels;"), "util.py");
    EXPECT_EQ(js(wd, "const s = getComputedStyle(" + canvas + "); return s.getPropertyValue('--brain-link').trim() !== '';"), true);
    expect_accessible(wd, "#view-code .brain-viewer");

    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, viewer + ".hidden"));
    EXPECT_EQ(js(wd, "return document.activeElement.dataset.action;"), "brain-view");
    // The next click reaches the page again.
    js(wd, k_bar + ".querySelector('[data-action=brain-view]').click();");
    ASSERT_TRUE(wait_js(wd, "!" + viewer + ".hidden"));
    EXPECT_EQ(js(wd, "return document.activeElement.dataset.action;"), "brain-close");
}

// The map works by keyboard too: beside the canvas its files are a list that Tab reaches, the
// arrow keys choose a file, and the chosen one's Defines, Uses and Used by are shown.
TEST_F(PageBrain, TheMapsFilesAreChosenWithTheArrowKeys) {
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    ASSERT_NO_FATAL_FAILURE(set_up_and_map());
    const std::string viewer = k_bar + ".querySelector('.brain-viewer')";
    js(wd, "const b = " + k_bar + ".querySelector('[data-action=brain-view]'); b.focus(); b.click();");
    ASSERT_TRUE(wait_js(wd, "!" + viewer + ".hidden && " + k_bar + ".querySelector('.brain-canvas').dataset.drawn === '3'"));
    const std::string files = k_bar + ".querySelector('.brain-files')";
    EXPECT_EQ(js(wd, "return [...(" + files + ").querySelectorAll('[role=option]')].map((o) => o.textContent);"),
              json({"lib/shapes.py", "src/app.py", "src/util.py"}));
    // From Close, Tab comes to the list.
    for (int i = 0; i < 6 && js(wd, "return document.activeElement === " + files + ";") != true; ++i)
        ASSERT_TRUE(wd.key_actions(key_press(k_tab)));
    ASSERT_EQ(js(wd, "return document.activeElement === " + files + ";"), true);
    const std::string down = "\xEE\x80\x95";  // U+E015
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wd.key_actions(key_press(down)));
    const std::string chosen = "document.getElementById(" + files + ".getAttribute('aria-activedescendant'))";
    ASSERT_TRUE(wait_js(wd, chosen + " && " + chosen + ".textContent === 'src/util.py'"));
    EXPECT_EQ(js(wd, "return " + chosen + ".getAttribute('aria-selected');"), "true");
    const std::string defines = k_bar + ".querySelector('.brain-file [data-list=Defines]')";
    ASSERT_TRUE(wait_js(wd, defines + " && " + k_bar + ".querySelector('.brain-file h3').textContent === 'src/util.py'"));
    EXPECT_NE(js(wd, "return " + defines + ".textContent;").get<std::string>().find("helper()"), std::string::npos);
    EXPECT_NE(js(wd, "return " + k_bar + ".querySelector('.brain-file [data-list=\"Used by\"]').textContent;").get<std::string>().find("src/app.py"),
              std::string::npos);
    EXPECT_EQ(js(wd, "return " + k_bar + ".querySelector('.brain-canvas').dataset.labels;"), "util.py");
    // Up goes back one.
    ASSERT_TRUE(wd.key_actions(key_press("\xEE\x80\x93")));  // U+E013
    ASSERT_TRUE(wait_js(wd, chosen + ".textContent === 'src/app.py' && " + k_bar + ".querySelector('.brain-file h3').textContent === 'src/app.py'"));
    expect_accessible(wd, "#view-code .brain-viewer");
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, viewer + ".hidden"));
}
