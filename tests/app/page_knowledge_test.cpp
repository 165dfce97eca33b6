// Memory, skills and the user's own modes and commands through the real page: the project
// memory editor keeps a note a turn saved while it was open; switching a built-in skill off
// writes the off list and takes it out of the "/" menu; a custom mode's instructions reach
// the model; a custom command is sent as its prompt.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

bool has_text(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void show_settings_screen(WebDriver& wd, const std::string& id) {
    js(wd, R"JS(
        import('./chat/sessions.js').then((m) => m.showSide('settings'));
        document.getElementById('settings-nav-' + arguments[0]).click();
    )JS", {id});
}

// Types into a field as the page reads it (value, then an input event).
void fill(WebDriver& wd, const std::string& selector, const std::string& value) {
    js(wd, R"JS(
        const node = document.querySelector(arguments[0]);
        node.value = arguments[1];
        node.dispatchEvent(new Event('input', { bubbles: true }));
        node.dispatchEvent(new Event('change', { bubbles: true }));
    )JS", {selector, value});
}

void click(WebDriver& wd, const std::string& selector) { js(wd, "document.querySelector(arguments[0]).click();", {selector}); }

class PageKnowledge : public SharedPageTest {
protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
        fs::create_directories(project);
        ASSERT_TRUE(open_code_project(wd(), project).is_string());
    }
    json request_with_prompt(const std::string& prompt) {
        for (const auto& req : model.requests())
            if (req.method == "POST" && last_user_text(req) == prompt) return req.json();
        return json();
    }

    WireServer model;
    TempDir dir{"brind-page-knowledge"};
    fs::path project = dir.path() / "project";
};

}  // namespace

TEST_F(PageKnowledge, MemoryEditorKeepsTheNoteATurnSavedMeanwhile) {
    model.on_request([](const WireRequest& req) {
        if (tool_messages(req) == 0 && last_user_text(req) == "Remember pnpm")
            return tool_call_reply("call_mem", "remember", {{"note", "use pnpm"}});
        return streamed({"Noted."});
    });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    click(wd, "#view-code [data-action=project-memory]");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#project-memory-editor-save') && "
                            "!document.querySelector('#project-memory-editor-save').disabled"));
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Remember pnpm", "code"));
    const fs::path file = project / ".brindlemarsh" / "memory.md";
    ASSERT_TRUE(has_text(read_text(file), ") use pnpm")) << read_text(file);

    fill(wd, "#project-memory-editor-text", "- typed by hand");
    click(wd, "#project-memory-editor-save");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('project-memory-editor-status').textContent.includes('1 note kept')"))
        << js(wd, "return document.getElementById('project-memory-editor-status').textContent;").dump();
    const std::string stored = read_text(file);
    EXPECT_TRUE(stored.starts_with("- typed by hand\n")) << stored;
    EXPECT_TRUE(has_text(stored, ") use pnpm\n")) << stored;
}

TEST_F(PageKnowledge, SwitchingOffABuiltInSkillTakesItOutOfTheSlashMenu) {
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    const std::string menu_has = "[...document.querySelectorAll('#view-code .slash-menu:not([hidden]) .slash-item')]"
                                 ".some((i) => i.dataset.slash === arguments[0])";
    // The side is shown once the module has loaded: typing before that can race the switch.
    const auto show_code_side = [&] {
        ASSERT_EQ(wd.execute_async("const done = arguments[arguments.length - 1];"
                                   "import('./chat/sessions.js').then((m) => { m.showSide('code'); done(true); },"
                                   " (e) => done(String(e)));"),
                  true);
    };
    ASSERT_NO_FATAL_FAILURE(show_code_side());
    fill(wd, "#view-code .composer-input", "/seo");
    ASSERT_TRUE(wait_js(wd, menu_has, {"seo-basics"}));

    show_settings_screen(wd, "skills");
    const std::string row = "document.querySelector('#skills-list [data-skill=\"seo-basics\"] input[type=checkbox]')";
    ASSERT_TRUE(wait_js(wd, row + " && " + row + ".checked"));
    js(wd, "const b = " + row + "; b.checked = false; b.dispatchEvent(new Event('change', { bubbles: true }));");
    const fs::path off = data_folder(wd) / "skills-builtin-off.json";
    ASSERT_TRUE(WebDriver::wait_until([&] { return read_text(off) == "[\"seo-basics\"]"; })) << read_text(off);

    ASSERT_NO_FATAL_FAILURE(show_code_side());
    fill(wd, "#view-code .composer-input", "/s");
    ASSERT_TRUE(wait_js(wd, menu_has, {"supabase"}));
    EXPECT_EQ(js(wd, "return " + menu_has + ";", {"seo-basics"}), false);
}

TEST_F(PageKnowledge, CustomModeInstructionsReachTheModel) {
    model.on_request([](const WireRequest&) { return streamed({"Done."}); });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    show_settings_screen(wd, "modes");
    click(wd, "#mode-save");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('mode-error').textContent === 'give the mode a name of up to 40 characters'"));
    fill(wd, "#mode-name", "Game builder");
    fill(wd, "#mode-instructions", "Always answer like a pirate.");
    fill(wd, "#mode-base", "ask");
    click(wd, "#mode-save");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#modes-list [data-mode=\"game-builder\"]')"));
    ASSERT_TRUE(wait_js(wd, "[...document.querySelector('#view-code .composer-mode').options].some((o) => o.value === 'custom:game-builder')"));
    js(wd, R"JS(
        const select = document.querySelector('#view-code .composer-mode');
        select.value = 'custom:game-builder';
        select.dispatchEvent(new Event('change', { bubbles: true }));
        import('./chat/sessions.js').then((m) => m.showSide('code'));
    )JS");
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Build the level", "code"));
    const json body = request_with_prompt("Build the level");
    ASSERT_TRUE(body.is_object());
    EXPECT_TRUE(has_text(system_text(body), "Always answer like a pirate.")) << system_text(body);
    EXPECT_TRUE(has_text(system_text(body), "Game builder"));
}

TEST_F(PageKnowledge, CustomCommandIsSentAsItsPrompt) {
    model.on_request([](const WireRequest&) { return streamed({"Here it is."}); });
    ASSERT_NO_FATAL_FAILURE(start());
    WebDriver& wd = this->wd();
    show_settings_screen(wd, "modes");
    fill(wd, "#command-name", "/goal");
    fill(wd, "#command-prompt", "x");
    click(wd, "#command-save");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('command-error').textContent === '\"/goal\" is already one of the app\\'s own commands'"));
    fill(wd, "#command-name", "FB Post");
    fill(wd, "#command-prompt", "Write a Facebook post for my shop.");
    click(wd, "#command-save");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#commands-list [data-command=\"fb-post\"]')"));
    js(wd, "import('./chat/sessions.js').then((m) => m.showSide('code'));");
    const std::string expanded = "Write a Facebook post for my shop.\n\nabout the new shoes";
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "/fb-post about the new shoes", "code"));
    EXPECT_TRUE(request_with_prompt(expanded).is_object());
}
