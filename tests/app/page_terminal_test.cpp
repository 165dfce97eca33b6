// The terminal pane of the real page, with a fixture `devin` that starts an interactive bash
// or dash on our pseudo-terminal.
#include "app/page_session.hpp"
#include "fixtures/eventually.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

// The lines on the open tab's screen, trimmed.
const std::string k_screen_lines =
    "[...document.querySelectorAll('.term-body:not([hidden]) .xterm-rows > div')].map((r) => r.textContent.trim())";

bool screen_has_line(WebDriver& wd, const std::string& line) {
    return wait_js(wd, k_screen_lines + ".includes(arguments[0])", {line});
}

void type(WebDriver& wd, const std::string& text) {
    js(wd, "document.querySelector('.term-body:not([hidden]) .xterm-helper-textarea').focus();");
    json actions = json::array();
    for (char c : text) {
        actions.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
        actions.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
    }
    actions.push_back({{"type", "keyDown"}, {"value", "\uE007"}});
    actions.push_back({{"type", "keyUp"}, {"value", "\uE007"}});
    ASSERT_TRUE(wd.key_actions(actions));
}

void press(WebDriver& wd, const std::string& key) {
    ASSERT_TRUE(wd.key_actions(json::array({{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}})));
}

class PageTerminal : public ::testing::TestWithParam<std::string> {
protected:
    void open(const std::string& name) {
        const fs::path home = dir_.path() / "home";
        const std::string flags = GetParam() == "/bin/bash" ? " --norc --noprofile" : "";
        fs::create_directories(home / ".local" / "bin");
        write_file(home / ".local" / "bin" / "devin",
                   "#!/bin/sh\necho $$ > \"$HOME/devin.pid\"\nfor a in \"$@\"; do echo \"arg:$a\"; done\nPS1='ready$ ' exec " + GetParam() + flags +
                       " -i\n");
        ::chmod((home / ".local" / "bin" / "devin").c_str(), 0755);
        LaunchOptions options;
        options.env = {{"HOME", home.string()}, {"SHELL", GetParam()}};
        ASSERT_NO_FATAL_FAILURE(wd_.start(make_launcher(dir_, model_.base_url("/v1"), options)));
        ASSERT_TRUE(wait_js(wd_, "document.querySelector('#view-chat .composer-input')"));
        shot_ = std::make_unique<Screenshot>(Screenshot{wd_, name});
        js(wd_, "document.getElementById('tab-terminal').click();");
        ASSERT_TRUE(wait_js(wd_, "document.querySelector('.term-kind option[value=devin]').dataset.available === 'true'"));
        EXPECT_EQ(js(wd_, "return document.querySelector('.term-kind option[value=brind]').disabled;"), true);
    }
    fs::path home() const { return dir_.path() / "home"; }

    WireServer model_;
    TempDir dir_{"brind-page-terminal"};
    WebDriver wd_;
    std::unique_ptr<Screenshot> shot_;
};

TEST_P(PageTerminal, TypeResizeAndExit) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(open("terminal"));
    js(wd_, "document.querySelector('[data-action=term-new]').click();");
    ASSERT_TRUE(screen_has_line(wd_, "ready$"));
    type(wd_, "echo $((6*7))");
    EXPECT_TRUE(screen_has_line(wd_, "42"));

    // A key's echo is on the tab's rows as soon as its output reaches the page, not in a
    // later animation frame: a listener that runs after the pane's sees it drawn.
    js(wd_, R"JS(
        const rows = document.querySelector('.term-body:not([hidden]) .xterm-rows');
        window.__echoDrawn = [];
        window.__brind.listen('term-data', ({ payload }) => {
            if (payload.data.includes('q')) window.__echoDrawn.push(rows.textContent.includes('ready$ q'));
        });
    )JS");
    ASSERT_NO_FATAL_FAILURE(press(wd_, "q"));
    ASSERT_TRUE(wait_js(wd_, "window.__echoDrawn.length > 0"));
    EXPECT_EQ(js(wd_, "return window.__echoDrawn[0];"), true);
    ASSERT_NO_FATAL_FAILURE(press(wd_, "\uE003"));  // Backspace: the next command starts clean
    ASSERT_TRUE(wait_js(wd_, k_screen_lines + ".includes('ready$')"));

    // The program sees the size the widget fits into, after the window changes too.
    ASSERT_TRUE(wd_.set_window_size(900, 700));
    const std::string rows = "document.querySelectorAll('.term-body:not([hidden]) .xterm-rows > div').length";
    ASSERT_TRUE(wait_js(wd_, rows + " > 2"));
    // The new size reaches the program a moment after the widget has it: ask until it shows.
    const std::string sized = k_screen_lines + ".some((l) => l.split(' ')[0] === String(" + rows + "))";
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        type(wd_, "clear; stty size");
        seen = WebDriver::wait_until([&] { return js(wd_, "return !!(" + sized + ");") == true; }, std::chrono::seconds(3));
    }
    EXPECT_TRUE(seen);

    type(wd_, "exit");
    EXPECT_TRUE(wait_js(wd_, "document.querySelector('.term-tab.ended')"));
}

TEST_P(PageTerminal, HandOverTheCodeChat) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(open("terminal_handover"));
    wd_.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/sessions.js').then((m) => {
            m.sides.get('code').chat.history = [{ role: 'user', content: 'Build the parser' },
                                                { role: 'assistant', content: 'Started on it.' }];
            done(true);
        });
    )JS");
    js(wd_, "document.querySelector('[data-action=term-handover]').click();");
    ASSERT_TRUE(screen_has_line(wd_, "arg:--"));
    ASSERT_TRUE(screen_has_line(wd_, "ready$"));
    const fs::path folder = home() / ".brindlemarsh" / "handoff";
    std::string note;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".md") note = *brind::files::read_file(entry.path());
    EXPECT_NE(note.find("## You\n\nBuild the parser"), std::string::npos) << note;
    EXPECT_NE(note.find("Started on it."), std::string::npos);
    EXPECT_EQ(*brind::files::read_file(folder / ".gitignore"), "*\n");
}

// Whether a process is gone (or only waits to be reaped).
bool process_gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z');
}

// The page builds the terminal pane only when it is shown, yet a reloaded page still ends
// the sessions the earlier page left running, with the Terminal side never shown.
TEST_P(PageTerminal, AReloadEndsTheSessionsOfTheEarlierPage) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() != "/bin/bash") GTEST_SKIP() << "the reload's reset does not depend on the shell";
    ASSERT_NO_FATAL_FAILURE(open("terminal_reload"));
    js(wd_, "document.querySelector('[data-action=term-new]').click();");
    ASSERT_TRUE(screen_has_line(wd_, "ready$"));
    auto pid_text = brind::files::read_file(home() / "devin.pid");
    ASSERT_TRUE(pid_text) << "the stand-in program noted no process id";
    const int pid = std::stoi(*pid_text);
    ASSERT_FALSE(process_gone(pid));

    js(wd_, "window.__brind_old_page = true; location.reload();");
    ASSERT_TRUE(wait_js(wd_, "!window.__brind_old_page && document.body.dataset.started === 'true'"));
    EXPECT_EQ(js(wd_, "return document.getElementById('view-terminal').hidden;"), true);
    EXPECT_TRUE(brind::testing::eventually([&] { return process_gone(pid); }, std::chrono::seconds(20)));
}

// "Bring the CLI chat here": the stand-in CLI, installed by npm into a scratch prefix, hands
// its newest session over, and a new code chat starts with it.
TEST(PageTerminalTranscript, TheCliChatComesIntoANewCodeChat) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-transcript");
    const fs::path prefix = dir.path() / "prefix";
    fs::create_directories(dir.path() / "pack");
    auto packed = brind::process::run(
        {.argv = {"npm", "pack", "--silent", "--pack-destination", (dir.path() / "pack").string(), BRIND_CLI_FIXTURE}},
        std::chrono::seconds(120), nullptr);
    if (!packed || !packed->status.success()) GTEST_SKIP() << "npm could not pack the stand-in CLI";
    std::string name = packed->out;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    auto installed = brind::process::run({.argv = {"npm", "install", "-g", "--offline", "--no-audit", "--no-fund",
                                                   "--prefix", prefix.string(), (dir.path() / "pack" / name).string()}},
                                         std::chrono::seconds(120), nullptr);
    if (!installed || !installed->status.success()) GTEST_SKIP() << "npm could not install the stand-in CLI";
    fs::create_directories(dir.path() / "home");
    WireServer model;
    LaunchOptions options;
    options.env = {{"HOME", (dir.path() / "home").string()}, {"NPM_CONFIG_PREFIX", prefix.string()},
                   {"BRIND_FIXTURE_CLI", "warn"}};
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model.base_url("/v1"), options)));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input')"));
    Screenshot shot{wd, "terminal_transcript"};
    js(wd, "document.getElementById('tab-terminal').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.term-kind option[value=brind]').dataset.available === 'true'"));
    js(wd, "document.querySelector('[data-action=term-transcript]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .composer-input').value.includes('## BRINDLEMARSH CLI')"));
    const std::string text = js(wd, "return document.querySelector('#view-code .composer-input').value;");
    EXPECT_NE(text.find("# Parser work\n\nHanded over from the BRINDLEMARSH CLI.\n\n## You\n\nBuild the parser"),
              std::string::npos)
        << text;
    EXPECT_EQ(js(wd, "return !document.getElementById('view-code').hidden;"), true);
}

INSTANTIATE_TEST_SUITE_P(Shells, PageTerminal, ::testing::Values("/bin/bash", "/bin/dash"),
                         [](const auto& info) { return info.param == "/bin/bash" ? "bash" : "dash"; });

}  // namespace
