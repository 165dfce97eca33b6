// The connectors screen of the real page, worked as a user works it, against the real
// program started by WebKitWebDriver and a real MCP server (server-everything over stdio,
// started by node): a connector added from the gallery comes up with its tools, is switched
// off and removed after a confirmation, and connectors.json follows each step; a server
// that cannot start shows why; the form's refusals stay in the dialog; the screen and its
// dialogs pass the accessibility check and work from the keyboard.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "mcp/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

// The stored connectors, or null when the file is not there.
json stored_connectors(WebDriver& wd) {
    std::ifstream in(data_folder(wd) / "connectors.json", std::ios::binary);
    if (!in) return nullptr;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return json::parse(text, nullptr, false);
}

json stored_named(WebDriver& wd, const std::string& name) {
    const json list = stored_connectors(wd);
    if (list.is_array())
        for (const auto& c : list)
            if (c.value("name", "") == name) return c;
    return nullptr;
}

std::string text_of(WebDriver& wd, const std::string& expression) {
    json t = js(wd, "const n = " + expression + "; return n ? n.textContent : null;");
    return t.is_string() ? t.get<std::string>() : t.dump();
}

// The row of the connector named `name`, as a page expression.
std::string connector_row(const std::string& name) {
    return "[...document.querySelectorAll('#connector-list li.connector')].find((li) => "
           "li.querySelector('.connector-name').textContent === " + json(name).dump() + ")";
}

std::string joined(const std::vector<std::string>& findings) {
    std::string out;
    for (const auto& f : findings) out += f + "\n";
    return out;
}

class PageConnectors : public SharedPageTest {
protected:
    void SetUp() override {
        SharedPageTest::SetUp();
        if (IsSkipped()) return;
        if (auto why = brind::testing::mcp_servers_missing(); !why.empty()) GTEST_SKIP() << why;
        model.on_request([](const WireRequest&) { return streamed({"ready"}); });
    }

    // The suite's program, showing Settings → Connectors.
    void open() {
        ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
        WebDriver& wd = this->wd();
        js(wd, "document.getElementById('tab-settings').click();");
        ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-connectors')"));
        js(wd, "document.getElementById('settings-nav-connectors').click();");
        ASSERT_TRUE(wait_js(wd, "!document.getElementById('settings-screen-connectors').hidden"));
    }

    // Opens the gallery, picks `catalog` and fills its form's fields.
    void fill_form(const std::string& catalog, const json& values) {
        WebDriver& wd = this->wd();
        js(wd, "document.getElementById('connector-add').click();");
        ASSERT_TRUE(wait_js(wd, "document.querySelector('#connector-gallery [data-catalog=\"' + arguments[0] + '\"]')", {catalog}));
        js(wd, "document.querySelector('#connector-gallery [data-catalog=\"' + arguments[0] + '\"]').click();", {catalog});
        ASSERT_TRUE(wait_js(wd, "document.getElementById('connector-form')"));
        js(wd, R"JS(
            for (const [key, value] of Object.entries(arguments[0])) {
              const input = document.getElementById('connector-field-' + key);
              input.value = value;
              input.dispatchEvent(new Event('input', { bubbles: true }));
            }
        )JS", {values});
    }

    void submit_form() { js(wd(), "document.getElementById('connector-form-add').click();"); }

    // The command line that starts server-everything over stdio.
    static std::string everything_command() {
        return "node \"" + brind::testing::everything_script() + "\" stdio";
    }

    WireServer model;
    TempDir dir{"brind-page-connectors"};
};

}  // namespace

// Added from the gallery's command form, the connector comes up with its tools; switched
// off it shows "Off" with no tools; its removal waits for the confirmation (Escape keeps
// it), and connectors.json holds, then switches off, then drops the record.
TEST_F(PageConnectors, AConnectorIsAddedListedSwitchedOffAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    // Taken once the connector shows its tools (or when the test stops before).
    std::optional<Screenshot> shot;
    shot.emplace(wd, "connectors_lifecycle");
    ASSERT_NO_FATAL_FAILURE(fill_form("custom-command", {{"name", "Everything"}, {"command", everything_command()}}));
    submit_form();
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('connector-gallery')"))
        << text_of(wd, "document.getElementById('connector-form-error')");
    const std::string row = connector_row("Everything");
    ASSERT_TRUE(wait_js(wd, row + " && " + row + ".dataset.state === 'connected'")) << text_of(wd, row);

    const json tools = js(wd, "return [..." + row + ".querySelectorAll('.connector-tools li')].map((li) => li.textContent);");
    EXPECT_NE(std::find(tools.begin(), tools.end(), json("echo")), tools.end()) << tools.dump();
    EXPECT_EQ(text_of(wd, row + ".querySelector('.connector-state')"), "Running · " + std::to_string(tools.size()) + " tools");
    json record = stored_named(wd, "Everything");
    ASSERT_TRUE(record.is_object()) << stored_connectors(wd).dump();
    EXPECT_EQ(record["enabled"], true);
    EXPECT_EQ(record["kind"], "stdio");
    EXPECT_EQ(record["command"], "node");
    EXPECT_EQ(record["args"], json::array({brind::testing::everything_script(), "stdio"}));
    EXPECT_EQ(wd.invoke("connectors_list")["value"].size(), js(wd, "return document.querySelectorAll('#connector-list li.connector').length;"));

    js(wd, row + ".querySelector('.connector-tool-details').open = true;");
    EXPECT_EQ(joined(axe_findings(wd, "#settings-screen-connectors")), "");
    shot.reset();

    js(wd, "const t = " + row + ".querySelector('[data-action=enable]'); t.focus(); t.click();");
    ASSERT_TRUE(wait_js(wd, row + ".dataset.state === 'off'")) << text_of(wd, row);
    EXPECT_EQ(text_of(wd, row + ".querySelector('.connector-state')"), "Off");
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('.connector-tool-details').hidden;"), true);
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-action=restart]').hidden;"), true);
    EXPECT_EQ(stored_named(wd, "Everything")["enabled"], false);
    // The busy controls come back with the focus where the user left it.
    EXPECT_EQ(focused(wd), "connector-everything-on");

    // Escape answers no: the connector stays, and the focus goes back to its button.
    js(wd, row + ".querySelector('[data-action=remove]').focus();");
    js(wd, row + ".querySelector('[data-action=remove]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('connector-remove-dialog')"));
    EXPECT_NE(text_of(wd, "document.getElementById('connector-remove-dialog')").find("“Everything”"), std::string::npos);
    EXPECT_EQ(joined(axe_findings(wd, "#connector-remove-dialog")), "");
    wd.key_actions(key_press(k_escape));
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('connector-remove-dialog')"));
    EXPECT_EQ(focused(wd), "Remove Everything");
    EXPECT_TRUE(stored_named(wd, "Everything").is_object());

    js(wd, row + ".querySelector('[data-action=remove]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#connector-remove-dialog [data-answer=confirm]')"));
    js(wd, "document.querySelector('#connector-remove-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(wait_js(wd, "!(" + row + ")"));
    EXPECT_TRUE(stored_named(wd, "Everything").is_null()) << stored_connectors(wd).dump();
    EXPECT_EQ(focused(wd), "connector-add");
}

// A server that exits at once shows "Failed: " with its reason and keeps its restart; the
// form's refusals (an empty required field, a relative program without its folder) stay in
// the dialog and add nothing. A restart keeps the row busy until the list shows the new
// start: the server here asks a loopback server first, which holds that start for as long as
// the test looks at it, and fails when it gets its answer.
TEST_F(PageConnectors, FailuresAreShownWhereTheyHappen) {
    std::atomic<bool> hold{false};
    WireServer gate;
    gate.on_request([&](const WireRequest&) {
        WireReply held;
        held.never_answer = true;
        return hold ? held : WireReply::text(503, "no server here");
    });
    const fs::path script = dir.path() / "gated_server.js";
    write_file(script, "const fail = () => { console.error('the gate said no'); process.exit(1); };\n"
                       "require('http').get(process.argv[2], fail).on('error', fail);\n");
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "connectors_failures"};
    const std::vector<std::tuple<std::string, json, std::string>> refused = {
        {"missing name", {{"name", ""}, {"command", "node x.js"}}, "Name is required"},
        {"relative program", {{"name", "Rel"}, {"command", "./server --stdio"}}, "relative path"},
    };
    for (const auto& [what, values, expected] : refused) {
        ASSERT_NO_FATAL_FAILURE(fill_form("custom-command", values));
        // The browser's own check of required fields is bypassed so the back end's refusal shows.
        js(wd, "document.getElementById('connector-form').noValidate = true;");
        submit_form();
        ASSERT_TRUE(wait_js(wd, "document.querySelector('#connector-form-error .error')")) << what;
        EXPECT_NE(text_of(wd, "document.querySelector('#connector-form-error .error')").find(expected), std::string::npos) << what;
        EXPECT_EQ(js(wd, "return document.getElementById('connector-form-add').disabled;"), false) << what;
        wd.key_actions(key_press(k_escape));
        ASSERT_TRUE(wait_js(wd, "!document.getElementById('connector-gallery')")) << what;
    }
    EXPECT_TRUE(stored_named(wd, "Rel").is_null());

    const std::string command = "node \"" + script.string() + "\" " + gate.base_url("/start");
    ASSERT_NO_FATAL_FAILURE(fill_form("custom-command", {{"name", "Broken"}, {"command", command}}));
    submit_form();
    const std::string row = connector_row("Broken");
    ASSERT_TRUE(wait_js(wd, row + " && " + row + ".dataset.state === 'error'")) << text_of(wd, row);
    const std::string state = text_of(wd, row + ".querySelector('.connector-state')");
    EXPECT_TRUE(state.starts_with("Failed: ") && state.size() > 8) << state;
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-action=restart]').hidden;"), false);

    // Busy from the click on (read in the same script, before the page can take an answer),
    // and until the list shows the new start, held at the gate; then it fails in its turn.
    hold = true;
    const json clicked = js(wd, "const r = " + row + "; const b = r.querySelector('[data-action=restart]'); b.click();"
                                "return [r.classList.contains('busy'), b.disabled];");
    EXPECT_EQ(clicked, json::array({true, true}));
    ASSERT_TRUE(gate.wait_for_stalls(1));
    ASSERT_TRUE(wait_js(wd, "!" + row + ".classList.contains('busy')"));
    EXPECT_EQ(js(wd, "return " + row + ".dataset.state;"), "starting");
    EXPECT_EQ(text_of(wd, row + ".querySelector('.connector-state')"), "Starting…");
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('.field-error .error');"), nullptr);
    gate.release();
    ASSERT_TRUE(wait_js(wd, row + ".dataset.state === 'error'")) << text_of(wd, row);
    EXPECT_TRUE(text_of(wd, row + ".querySelector('.connector-state')").starts_with("Failed: "));
}

// The gallery from the keyboard: it opens on its first kind, Tab reaches its Cancel and
// wraps, a kind's form opens on its first field, Back returns to the list, Escape closes it
// with the focus back on "Add a connector"; the gallery and a form pass the accessibility check.
TEST_F(PageConnectors, TheGalleryWorksFromTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    // Taken while a kind's form is shown (or when the test stops before).
    std::optional<Screenshot> shot;
    shot.emplace(wd, "connectors_gallery");
    js(wd, "document.getElementById('connector-add').focus();");
    wd.key_actions(key_press(k_enter));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#connector-gallery .connector-gallery-item')"));
    const json first = js(wd, "return document.querySelector('#connector-gallery .connector-gallery-item').dataset.catalog;");
    EXPECT_EQ(js(wd, "return document.activeElement.dataset.catalog;"), first);
    EXPECT_EQ(joined(axe_findings(wd, "#connector-gallery")), "");
    wd.key_actions(key_press(k_tab, k_shift));
    EXPECT_EQ(focused(wd), "connector-gallery-cancel");
    wd.key_actions(key_press(k_tab));
    EXPECT_EQ(js(wd, "return document.activeElement.dataset.catalog;"), first);

    js(wd, "document.querySelector('#connector-gallery [data-catalog=\"custom-url\"]').focus();");
    wd.key_actions(key_press(k_enter));
    ASSERT_TRUE(wait_js(wd, "document.getElementById('connector-form')"));
    EXPECT_EQ(focused(wd), "connector-field-name");
    EXPECT_EQ(joined(axe_findings(wd, "#connector-gallery")), "");
    EXPECT_EQ(js(wd, "return document.getElementById('connector-field-token').type;"), "password");
    // Fields without help show none: the form's text is its labels, hints and buttons only.
    EXPECT_EQ(text_of(wd, "document.getElementById('connector-form')"),
              "Custom (web address)Any hosted MCP server reached by its address.NameServer addressBearer token (optional)"
              "Sent as Authorization: Bearer <token>.AddBackCancel");
    shot.reset();
    js(wd, "document.getElementById('connector-form-back').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#connector-gallery .connector-gallery-item')"));
    wd.key_actions(key_press(k_escape));
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('connector-gallery')"));
    EXPECT_EQ(focused(wd), "connector-add");
}

// A hosted connector whose service turns every request down: its row says it needs a
// sign-in, and signing in shows its progress at once (with the way to stop waiting) for as
// long as the service holds the sign-in's request, then the failure with its reason, the
// controls back on.
TEST_F(PageConnectors, ASignInShowsItsProgressAndItsFailure) {
    std::atomic<bool> hold{false};
    WireServer service;
    service.on_request([&](const WireRequest&) {
        WireReply held;
        held.never_answer = true;
        return hold ? held : WireReply::json(401, {{"error", "unauthorized"}});
    });
    ASSERT_NO_FATAL_FAILURE(open());
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "connectors_sign_in"};
    write_file(data_folder(wd) / "connectors.json",
               json::array({{{"id", "hosted"}, {"name", "Hosted"}, {"catalog", "custom-url"}, {"kind", "http"},
                             {"command", ""}, {"args", json::array()}, {"dir", ""}, {"url", service.base_url("/mcp")},
                             {"secretEnv", json::array()}, {"secretHeader", nullptr}, {"auth", "oauth"}, {"enabled", true}}})
                   .dump());
    const std::string row = connector_row("Hosted");
    ASSERT_TRUE(wait_js(wd, row));
    js(wd, row + ".querySelector('[data-action=restart]').click();");
    ASSERT_TRUE(wait_js(wd, row + ".dataset.state === 'signin'")) << text_of(wd, row);
    EXPECT_EQ(text_of(wd, row + ".querySelector('.connector-state')"), "Needs sign-in");
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-action=sign-out]').hidden;"), true);

    hold = true;
    js(wd, row + ".querySelector('[data-action=sign-in]').click();");
    ASSERT_TRUE(service.wait_for_stalls(1));
    const json waiting = js(wd, "const r = " + row + "; const p = r.querySelector('.connector-progress');"
                                "return [p.hidden, p.textContent, r.querySelector('[data-action=cancel-sign-in]').hidden,"
                                " r.querySelector('[data-action=sign-in]').disabled];");
    EXPECT_EQ(waiting, json::array({false, "Finish signing in in the browser window that opened…Cancel sign-in", false, true}));
    service.release();
    ASSERT_TRUE(wait_js(wd, row + ".querySelector('.field-error .error') && !" + row + ".classList.contains('busy')"));
    const std::string failure = text_of(wd, row + ".querySelector('.field-error .error')");
    EXPECT_TRUE(failure.starts_with("Sign-in failed: ") && failure.size() > 16) << failure;
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('.connector-progress').hidden;"), true);
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-action=sign-in]').disabled;"), false);
    EXPECT_EQ(stored_connectors(wd)[0].value("enabled", false), true);
}
