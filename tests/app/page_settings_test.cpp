// The settings screens of the real page, worked as a user works them, against the real
// program started by WebKitWebDriver: changes are stored when made and survive a restart, a
// save the disk refuses leaves the field on the stored value with the error beside it, the
// connection test shows what a good and a refusing provider answer, the user's own
// providers are added, edited and removed, and every screen passes the accessibility check.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

// A model server that lists two models and answers every chat with "ready".
void serve_ready(WireServer& model) {
    model.on_request([](const WireRequest& req) {
        if (req.method == "GET" && req.target.ends_with("/models"))
            return WireReply::json(200, {{"object", "list"},
                                         {"data", json::array({{{"id", "loop-model"}, {"object", "model"}},
                                                               {{"id", "loop-model-2"}, {"object", "model"}}})}});
        if (is_chat_call(req)) return streamed({"ready"});
        return not_here();
    });
}

// Opens the Settings side of a page that is up, on the screen `screen`.
void show_settings(WebDriver& wd, const std::string& screen = "providers") {
    // "Saved." stays for a moment only, and a starved page can take longer than that to answer a
    // poll: the note is held until the next save, so every save's outcome is there to read.
    ASSERT_EQ(wd.execute_async("const done = arguments[arguments.length - 1];"
                               "import('./settings/settings_field.js').then((m) => { m.fieldTimings.savedNoteMs = 3600000; done(true); },"
                               " (e) => done(String(e)));"),
              true);
    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#settings-provider option[value=\"custom-loop\"]')"));
    js(wd, "document.getElementById('settings-nav-' + arguments[0]).click();", {screen});
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('settings-screen-' + arguments[0]).hidden", {screen}));
}

// Starts a program of the case's own and opens the Settings side on the screen `screen`.
void open_settings(WebDriver& wd, const std::string& launcher, const std::string& screen = "providers") {
    ASSERT_NO_FATAL_FAILURE(wd.start(launcher));
    ASSERT_TRUE(wait_js(wd, k_started));
    ASSERT_NO_FATAL_FAILURE(show_settings(wd, screen));
}

void show_screen(WebDriver& wd, const std::string& screen) {
    js(wd, "document.getElementById('settings-nav-' + arguments[0]).click();", {screen});
}

// Changes a control the way a user does: focus, new value, the events a browser sends.
void change(WebDriver& wd, const std::string& id, const json& value) {
    js(wd, R"JS(
        const c = document.getElementById(arguments[0]);
        c.focus();
        if (c.type === 'checkbox') c.checked = arguments[1];
        else c.value = arguments[1];
        c.dispatchEvent(new Event('input', { bubbles: true }));
        c.dispatchEvent(new Event('change', { bubbles: true }));
    )JS", {id, value});
}

// Waits for the field's own save to end: "Saved." or its error line.
std::string save_outcome(WebDriver& wd, const std::string& id) {
    const std::string status = "document.getElementById('" + id + "-status').textContent";
    const std::string error = "document.querySelector('#" + id + "-error .error')";
    if (!wait_js(wd, status + " || " + error)) return "no outcome";
    json e = js(wd, "const e = " + error + "; return e ? 'error: ' + e.textContent : " + status + ";");
    return e.is_string() ? e.get<std::string>() : e.dump();
}

json value_of(WebDriver& wd, const std::string& id) {
    return js(wd, "const c = document.getElementById(arguments[0]); return c.type === 'checkbox' ? c.checked : c.value;", {id});
}

void press_escape(WebDriver& wd) {
    js(wd, "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));");
}

// Makes a file that no one, root included, may replace, for as long as the guard lives;
// the atomic writer's rename over it then fails. False when the file system or the
// process's rights do not allow it.
class ImmutableFile {
public:
    explicit ImmutableFile(fs::path path) : path_(std::move(path)) { set_ = flip(true); }
    ~ImmutableFile() { release(); }
    bool set() const { return set_; }
    void release() {
        if (set_) flip(false);
        set_ = false;
    }

private:
    bool flip(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    fs::path path_;
    bool set_ = false;
};

// The cases that need a program of their own: a restart, a key in the program's environment,
// a provider list written before the start.
class PageSettingsOwn : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
        serve_ready(model);
    }

    WireServer model;
    TempDir dir{"brind-page-settings"};
    WebDriver wd;
};

// The other cases share one program (app/shared_page.hpp), its page on the Settings side.
class PageSettings : public SharedPageTest {
protected:
    void SetUp() override {
        SharedPageTest::SetUp();
        serve_ready(model);
    }
    void open(const std::string& screen = "providers") {
        ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
        ASSERT_NO_FATAL_FAILURE(show_settings(wd(), screen));
    }

    WireServer model;
};

}  // namespace

// Changes on four screens are stored as they are made; the program started again on the
// stored file shows every one of them.
TEST_F(PageSettingsOwn, ChangesSurviveARestart) {
    std::string stored;
    {
        WebDriver first;
        ASSERT_NO_FATAL_FAILURE(open_settings(first, make_launcher(dir, model)));
        change(first, "settings-model", "loop-model-2");
        EXPECT_EQ(save_outcome(first, "settings-model"), "Saved.");
        show_screen(first, "replies");
        const std::vector<std::pair<std::string, json>> changes = {
            {"settings-approval", "ask"}, {"settings-reply-length", "long"}, {"settings-diagrams", false}, {"settings-max-steps", "42"}};
        for (const auto& [id, value] : changes) {
            change(first, id, value);
            EXPECT_EQ(save_outcome(first, id), "Saved.") << id;
        }
        show_screen(first, "look");
        change(first, "settings-theme", "dark");
        EXPECT_EQ(save_outcome(first, "settings-theme"), "Saved.");
        EXPECT_EQ(js(first, "return document.documentElement.dataset.theme;"), "dark");
        stored = read_text(data_folder(first) / "settings.json");
    }
    const json file = json::parse(stored);
    EXPECT_EQ(file["provider"], "custom-loop");
    EXPECT_EQ(file["model"], "loop-model-2");
    EXPECT_EQ(file["approval"], "ask");
    EXPECT_EQ(file["replyLength"], "long");
    EXPECT_EQ(file["diagrams"], false);
    EXPECT_EQ(file["maxIterations"], 42);
    EXPECT_EQ(file["theme"], "dark");

    ASSERT_NO_FATAL_FAILURE(open_settings(wd, make_launcher(dir, model.base_url("/v1"), {.settings = stored})));
    Screenshot shot{wd, "settings_restart"};
    EXPECT_EQ(value_of(wd, "settings-provider"), "custom-loop");
    EXPECT_EQ(value_of(wd, "settings-model"), "loop-model-2");
    EXPECT_EQ(value_of(wd, "settings-approval"), "ask");
    EXPECT_EQ(value_of(wd, "settings-reply-length"), "long");
    EXPECT_EQ(value_of(wd, "settings-diagrams"), false);
    EXPECT_EQ(value_of(wd, "settings-max-steps"), "42");
    EXPECT_EQ(value_of(wd, "settings-theme"), "dark");
    EXPECT_EQ(js(wd, "return document.documentElement.dataset.theme;"), "dark");
}

// While settings.json cannot be replaced, each change shows the write error next to its
// field and the field goes back to the stored value, which memory and file still hold;
// once the file can be written again the same change is stored.
TEST_F(PageSettings, AFailedSaveShowsItsErrorAndTheFieldKeepsTheStoredValue) {
    ASSERT_NO_FATAL_FAILURE(open("replies"));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "settings_failed_save"};
    const fs::path file = data_folder(wd) / "settings.json";
    const std::string before = read_text(file);
    ImmutableFile locked(file);
    if (!locked.set()) GTEST_SKIP() << "this file system or process cannot make settings.json read-only";

    const std::vector<std::tuple<std::string, std::string, json, json>> cases = {
        {"replies", "settings-approval", "ask", "full"},
        {"replies", "settings-reply-length", "long", "short"},
        {"replies", "settings-diagrams", false, true},
        {"providers", "settings-model", "other-model", "loop-model"},
    };
    for (const auto& [screen, id, wanted, kept] : cases) {
        show_screen(wd, screen);
        change(wd, id, wanted);
        const std::string outcome = save_outcome(wd, id);
        EXPECT_TRUE(outcome.starts_with("error: ") && outcome.find("settings.json") != std::string::npos) << id << ": " << outcome;
        EXPECT_EQ(value_of(wd, id), kept) << id;
        EXPECT_EQ(js(wd, "return document.getElementById(arguments[0]).getAttribute('aria-invalid');", {id}), "true") << id;
    }
    const json live = wd.invoke("get_settings");
    EXPECT_EQ(live["value"]["approval"], "full") << live.dump();
    EXPECT_EQ(live["value"]["replyLength"], "short") << live.dump();
    EXPECT_EQ(live["value"]["diagrams"], true) << live.dump();
    EXPECT_EQ(live["value"]["model"], "loop-model") << live.dump();
    EXPECT_EQ(read_text(file), before);

    locked.release();
    show_screen(wd, "replies");
    change(wd, "settings-approval", "ask");
    EXPECT_EQ(save_outcome(wd, "settings-approval"), "Saved.");
    EXPECT_EQ(js(wd, "return document.querySelector('#settings-approval-error .error');"), nullptr);
    EXPECT_EQ(json::parse(read_text(file))["approval"], "ask");
}

// The test sends its one message with the saved provider: the good server's answer is
// shown, and so is the refusal of a server that turns the key down.
TEST_F(PageSettingsOwn, ConnectionTestShowsTheAnswerAndTheRefusal) {
    WireServer& good = model;
    WireServer refusing;
    refusing.on_request([](const WireRequest&) {
        return WireReply::json(401, {{"error", {{"message", "Incorrect API key provided."}, {"type", "invalid_request_error"}}}});
    });
    const std::string launcher = make_launcher(dir, good);
    write_file(dir.path() / "custom-providers.json",
               json::array({{{"id", "custom-loop"}, {"name", "Loopback"}, {"baseUrl", good.base_url("/v1")}, {"models", {"loop-model"}}},
                            {{"id", "custom-refuse"}, {"name", "Refusing"}, {"baseUrl", refusing.base_url("/v1")}, {"models", {"refuse-model"}}}})
                   .dump());
    ASSERT_NO_FATAL_FAILURE(open_settings(wd, launcher));
    Screenshot shot{wd, "settings_connection_test"};
    const std::string result = "document.getElementById('settings-test-result')";

    js(wd, "document.getElementById('settings-test-connection').click();");
    ASSERT_TRUE(wait_js(wd, result + ".classList.contains('ok') || " + result + ".classList.contains('failed')"));
    EXPECT_EQ(js(wd, "return " + result + ".textContent;"), "The model answered: ready");

    // Picking the other provider saves it with its first model, in one change.
    change(wd, "settings-provider", "custom-refuse");
    EXPECT_EQ(save_outcome(wd, "settings-provider"), "Saved.");
    EXPECT_EQ(value_of(wd, "settings-model"), "refuse-model");
    js(wd, "document.getElementById('settings-test-connection').click();");
    ASSERT_TRUE(wait_js(wd, result + ".classList.contains('failed')"));
    const std::string refusal = js(wd, "return " + result + ".textContent;").get<std::string>();
    EXPECT_TRUE(refusal.starts_with("The test failed: ")) << refusal;
    EXPECT_NE(refusal.find("Incorrect API key provided."), std::string::npos) << refusal;
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#settings-test-result [role=alert]').length;"), 1);

    bool asked_for_model = false;
    for (const auto& req : refusing.requests())
        if (req.target.find("/chat/completions") != std::string::npos) asked_for_model = req.json().value("model", "") == "refuse-model";
    EXPECT_TRUE(asked_for_model) << "the refusing server never got the test message";
}

// A provider of the user's own is added (after a refused address), edited in place and
// removed after a confirmation that Escape cancels; list, provider choice and file follow.
TEST_F(PageSettings, CustomProvidersAreAddedEditedAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "settings_custom_providers"};
    const fs::path file = data_folder(wd) / "custom-providers.json";
    auto saved = [&] { return json::parse(read_text(file)); };
    auto fill = [&](const std::string& name, const std::string& url, const std::string& models) {
        js(wd, R"JS(
            document.getElementById('custom-provider-name').value = arguments[0];
            document.getElementById('custom-provider-url').value = arguments[1];
            document.getElementById('custom-provider-models').value = arguments[2];
            document.getElementById('custom-provider-save').click();
        )JS", {name, url, models});
    };
    const std::string dialog_open = "document.getElementById('custom-provider-dialog')";
    const std::string row = "document.querySelector('#custom-provider-list li[data-id=\"custom-acme-ai\"]')";

    // The dialog takes the focus, and Escape closes it and gives the focus back.
    js(wd, "document.getElementById('custom-provider-add').focus(); document.getElementById('custom-provider-add').click();");
    ASSERT_TRUE(wait_js(wd, dialog_open));
    EXPECT_EQ(js(wd, "return document.activeElement.id;"), "custom-provider-name");
    press_escape(wd);
    ASSERT_TRUE(wait_js(wd, "!" + dialog_open));
    EXPECT_EQ(js(wd, "return document.activeElement.id;"), "custom-provider-add");

    js(wd, "document.getElementById('custom-provider-add').click();");
    ASSERT_TRUE(wait_js(wd, dialog_open));
    fill("Acme AI", "ftp://acme.test", "");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#custom-provider-error .error')"));
    EXPECT_EQ(js(wd, "return document.querySelector('#custom-provider-error .error').textContent;"),
              "The address must start with http:// or https://");
    fill("Acme AI", "http://127.0.0.1:9/v1///", "m1\n m2 \n\nm1");
    ASSERT_TRUE(wait_js(wd, "!" + dialog_open + " && " + row));
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('.custom-provider-name').textContent;"), "Acme AI");
    EXPECT_EQ(js(wd, "return !!document.querySelector('#settings-provider option[value=\"custom-acme-ai\"]');"), true);
    json list = saved();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[1], json({{"id", "custom-acme-ai"}, {"name", "Acme AI"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"models", {"m1", "m2"}}}));

    js(wd, row + ".querySelector('[data-action=edit]').click();");
    ASSERT_TRUE(wait_js(wd, dialog_open));
    EXPECT_EQ(js(wd, "return document.getElementById('custom-provider-models').value;"), "m1\nm2");
    fill("Acme Cloud", "http://127.0.0.1:9/v1", "m3");
    ASSERT_TRUE(wait_js(wd, "!" + dialog_open + " && " + row + ".querySelector('.custom-provider-name').textContent === 'Acme Cloud'"));
    list = saved();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[1]["id"], "custom-acme-ai");
    EXPECT_EQ(list[1]["models"], json({"m3"}));
    EXPECT_EQ(list[0]["id"], "custom-loop");

    const std::string confirm = "document.getElementById('custom-provider-remove-dialog')";
    js(wd, row + ".querySelector('[data-action=remove]').click();");
    ASSERT_TRUE(wait_js(wd, confirm));
    EXPECT_EQ(js(wd, "return document.activeElement.dataset.answer;"), "cancel");
    press_escape(wd);
    ASSERT_TRUE(wait_js(wd, "!" + confirm));
    EXPECT_EQ(js(wd, "return !!" + row + ";"), true);
    EXPECT_EQ(saved().size(), 2u);

    js(wd, row + ".querySelector('[data-action=remove]').click();");
    ASSERT_TRUE(wait_js(wd, confirm));
    js(wd, "document.querySelector('#custom-provider-remove-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(wait_js(wd, "!" + row));
    list = saved();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "custom-loop");
    EXPECT_EQ(js(wd, "return !!document.querySelector('#settings-provider option[value=\"custom-acme-ai\"]');"), false);
}

// The keys screen names each source of the chosen provider's key (the key variable, a key
// for this run) and never shows a key back: the field is empty once the key was taken.
TEST_F(PageSettingsOwn, KeysScreenTellsWhereTheKeyComesFrom) {
    ASSERT_NO_FATAL_FAILURE(
        open_settings(wd, make_launcher(dir, model.base_url("/v1"), {.env = {{"OPENAI_API_KEY", "sk-env-0123456789"}}}), "keys"));
    Screenshot shot{wd, "settings_keys"};
    const std::string lines = "[...document.querySelectorAll('#settings-key-state li')].map((l) => l.textContent)";
    const std::string env_line = "The environment variable OPENAI_API_KEY holds a key.";
    const std::string run_line = "A key is set for this run only.";
    change(wd, "settings-key-provider", "openai");
    ASSERT_TRUE(wait_js(wd, lines + ".includes(arguments[0])", {env_line})) << js(wd, "return " + lines + ";").dump();
    EXPECT_EQ(js(wd, "return " + lines + ".includes(arguments[0]);", {run_line}), false);

    change(wd, "settings-key", "sk-run-0123456789");
    js(wd, "document.getElementById('settings-runtime-key').click();");
    ASSERT_TRUE(wait_js(wd, lines + ".includes(arguments[0])", {run_line})) << js(wd, "return " + lines + ";").dump();
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key').value;"), "");
    EXPECT_EQ(js(wd, "return document.body.textContent.includes('sk-run-0123456789') || document.body.textContent.includes('sk-env');"), false);
    EXPECT_EQ(wd.invoke("api_key_state", {{"provider", "openai"}})["value"]["runtime"], true);

    js(wd, "document.getElementById('settings-clear-runtime-key').click();");
    // The list is drawn afresh from the answer: wait for the new list, not for the old one to go.
    EXPECT_TRUE(wait_js(wd, "!" + lines + ".includes(arguments[0]) && " + lines + ".includes(arguments[1])",
                        {run_line, env_line}))
        << js(wd, "return " + lines + ";").dump();
}

// The per-model tables go to the back end whole: a cell that does not read sends nothing
// and says why, and the back end's pace rule (a pace above 100 is measured) follows each
// table that was sent, the house table ahead of the alias paces.
TEST_F(PageSettings, ModelTablesAreSentWhole) {
    ASSERT_NO_FATAL_FAILURE(open("aliases"));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "settings_model_tables"};
    auto set_cell = [&](const std::string& table, int row, const std::string& key, const std::string& value) {
        js(wd, R"JS(
            const c = document.querySelector(`#${arguments[0]} tbody tr:nth-child(${arguments[1]}) input[data-key=${arguments[2]}]`);
            c.focus();
            c.value = arguments[3];
            c.dispatchEvent(new Event('change', { bubbles: true }));
        )JS", {table, row, key, value});
    };
    auto measured = [&] { return wd.invoke("measures_speed", {{"model", "page-model"}})["value"]; };
    auto table_outcome = [&](const std::string& table) { return save_outcome(wd, table); };

    js(wd, "document.getElementById('alias-paces-add').click();");
    set_cell("alias-paces", 1, "aliasId", "page-model");
    set_cell("alias-paces", 1, "tps", "150");
    EXPECT_EQ(table_outcome("alias-paces"), "Saved for this run.");
    EXPECT_EQ(measured(), true);

    js(wd, "document.getElementById('alias-paces-add').click();");
    set_cell("alias-paces", 2, "aliasId", "other-model");
    set_cell("alias-paces", 2, "tps", "fast");
    EXPECT_EQ(table_outcome("alias-paces"), "error: Row 2: tokens per second must be a number.");
    set_cell("alias-paces", 1, "tps", "50");
    EXPECT_EQ(table_outcome("alias-paces"), "error: Row 2: tokens per second must be a number.");
    EXPECT_EQ(measured(), true) << "a table that does not read was sent";

    js(wd, "document.querySelector('#alias-paces tbody tr:nth-child(2) button').click();");
    EXPECT_EQ(table_outcome("alias-paces"), "Saved for this run.");
    EXPECT_EQ(measured(), false);

    show_screen(wd, "house");
    js(wd, "document.getElementById('house-settings-add').click();");
    set_cell("house-settings", 1, "aliasId", "page-model");
    set_cell("house-settings", 1, "paceMin", "20");
    set_cell("house-settings", 1, "paceMax", "120");
    EXPECT_EQ(table_outcome("house-settings"), "Saved for this run.");
    EXPECT_EQ(measured(), true);
}

// Tab moves in reading order, from the list of screens into the screen shown, with the
// focus drawn, and the provider dialog keeps it inside itself both ways.
TEST_F(PageSettings, TabWalksInReadingOrderAndADialogKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "settings_tab_order"};
    show_screen(wd, "replies");
    js(wd, "document.getElementById('settings-nav-app').focus();");
    std::vector<std::string> walked;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(wd.key_actions(key_press(k_tab)));
        walked.push_back(focused(wd));
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"settings-approval", "settings-reply-length", "settings-diagrams", "settings-max-steps"}));
    show_screen(wd, "providers");
    js(wd, "document.getElementById('custom-provider-add').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('custom-provider-dialog')"));
    walked = {focused(wd)};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(wd.key_actions(key_press(k_tab)));
        walked.push_back(focused(wd));
    }
    ASSERT_TRUE(wd.key_actions(key_press(k_tab, k_shift)));
    walked.push_back(focused(wd));
    EXPECT_EQ(walked, (std::vector<std::string>{"custom-provider-name", "custom-provider-url", "custom-provider-models", "custom-provider-key",
                                                "custom-provider-save", "custom-provider-cancel", "custom-provider-name",
                                                "custom-provider-cancel"}));
    press_escape(wd);
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('custom-provider-dialog')"));
}

// Every settings screen, and the provider dialog, in one theme (a test per theme, so that
// they run side by side): no serious or critical finding of axe, no control taken out of
// the Tab order or put ahead of it.
class PageSettingsAccessibility : public PageSettings, public ::testing::WithParamInterface<const char*> {};

TEST_P(PageSettingsAccessibility, EveryScreenPassesTheCheck) {
    BRIND_REQUIRE_AXE();
    const std::string theme = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "settings_accessibility_" + theme};
    // The house and alias tables are checked with a row in them.
    js(wd, "document.getElementById('house-settings-add').click(); document.getElementById('alias-routes-add').click();");

    const json screens = js(wd, "return [...document.querySelectorAll('.settings-nav-item')].map((b) => b.id.replace('settings-nav-', ''));");
    ASSERT_EQ(screens.size(), 15u) << screens.dump();
    show_screen(wd, "look");
    change(wd, "settings-theme", theme);
    ASSERT_EQ(save_outcome(wd, "settings-theme"), "Saved.");
    for (const auto& s : screens) {
        const std::string screen = s.get<std::string>();
        show_screen(wd, screen);
        for (const auto& finding : axe_findings(wd, "#view-settings")) ADD_FAILURE() << theme << " " << screen << ": " << finding;
        EXPECT_EQ(js(wd, R"JS(
            return [...document.querySelectorAll('#view-settings .settings-screen:not([hidden]) :is(button, input, select, textarea)')]
                .filter((c) => c.tabIndex !== 0).map((c) => c.id || c.outerHTML);
        )JS"), json::array()) << theme << " " << screen;
    }
    show_screen(wd, "providers");
    js(wd, "document.getElementById('custom-provider-add').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('custom-provider-dialog')"));
    for (const auto& finding : axe_findings(wd, "#custom-provider-dialog")) ADD_FAILURE() << theme << " dialog: " << finding;
    press_escape(wd);
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('custom-provider-dialog')"));
}

INSTANTIATE_TEST_SUITE_P(Themes, PageSettingsAccessibility, ::testing::Values("light", "dark"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
