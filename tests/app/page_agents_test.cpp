// The coding agents' screen on the real page: it lists stand-in instances with their status,
// an edit made in its editor survives a reload, and its usage view shows the buckets of a
// Claude Code log fixture. The pi instance is the RPC stand-in of tests/programs.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "bridge/programs/usage_limits.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

using namespace brind::page_testing;

class PageAgents : public SharedPageTest {};

namespace {

namespace fs = std::filesystem;

json agents_instance(const std::string& id, const std::string& driver, const std::string& name) {
    return {{"id", id},          {"driver", driver},     {"displayName", name}, {"accentColor", ""},
            {"enabled", true},   {"binaryPath", ""},     {"homePath", ""},      {"shadowHomePath", ""},
            {"autoCompactWindow", ""}, {"launchArgs", ""}, {"environment", json::array()}};
}

std::string agents_iso(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t s = ms / 1000;
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + ".000Z";
}

}  // namespace

TEST_F(PageAgents, ListsInstancesKeepsAnEditAndShowsUsage) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"ok"}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();

    const fs::path root = program_dir().path() / "agents";
    const fs::path wrapper = root / "bin/pi", script = root / "pi.json", claude_home = root / "claude-home";
    brind::testing::put_file(wrapper, "#!/bin/sh\nexec /usr/bin/node " + std::string(BRIND_TEST_PROGRAMS) +
                                          "/stand_in_pi_rpc.js \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    brind::testing::put_file(script, R"({"state":{"model":{"provider":"p","id":"a"}},
        "models":{"models":[{"provider":"p","id":"a","name":"Model A","reasoning":true}]},"levels":{"levels":["low","high"]}})");
    const auto hour_ago = agents_iso(std::chrono::system_clock::now() - std::chrono::minutes(5));
    std::string lines;
    for (const char* id : {"m1", "m2"})
        lines += json({{"type", "assistant"}, {"timestamp", hour_ago}, {"sessionId", "s1"}, {"requestId", std::string("r") + id},
                       {"message", {{"id", id}, {"model", "claude-fixture"}, {"usage", {{"input_tokens", 1200}, {"output_tokens", 30}}}}}})
                     .dump() + "\n";
    brind::testing::put_file(claude_home / "projects/p/s.jsonl", lines);

    json pi = agents_instance("pi-one", "pi", "Stand-in One");
    pi["binaryPath"] = wrapper.string();
    pi["environment"] = json::array({{{"name", "STAND_IN_PI_RPC"}, {"value", script.string()}, {"sensitive", false}}});
    json logs = agents_instance("claude-logs", "claude", "Claude logs");
    logs["enabled"] = false;
    logs["homePath"] = claude_home.string();
    const json saved = wd.invoke("bridge_save_providers", {{"list", json::array({pi, logs})}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();

    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-agents')"));
    js(wd, "document.getElementById('settings-nav-agents').click();");
    const std::string item = "document.querySelector('#settings-screen-agents li[data-instance=\"pi-one\"]')";
    ASSERT_TRUE(wait_js(wd, "(" + item + " || {dataset: {}}).dataset.status === 'ready'"));
    EXPECT_EQ(js(wd, "return " + item + ".querySelector('.agent-name').textContent;"), "Stand-in One");
    EXPECT_EQ(js(wd, "return " + item + ".querySelector('.agent-version').textContent.trim();"), "1.9.1");
    EXPECT_TRUE(js(wd, "return !!document.querySelector('#settings-screen-agents li[data-instance=\"claude-logs\"][data-status]');").get<bool>());

    // The models of the instance, with the program's levels for its current model.
    js(wd, item + ".querySelector('.agent-models-show').click();");
    ASSERT_TRUE(wait_js(wd, "!!" + item + ".querySelector('.agent-models li[data-value=\"p/a\"]')"));
    EXPECT_EQ(js(wd, "return " + item + ".querySelector('.agent-models li').textContent;"), "Model A (low, high)");

    // An edit through the editor is saved, and is there after a reload.
    js(wd, item + ".querySelector('.agent-edit').click();");
    ASSERT_TRUE(wait_js(wd, "!!" + item + ".querySelector('.agent-editor')"));
    js(wd, "const f = " + item + ".querySelector('.agent-edit-displayName'); f.value = 'Renamed One';"
           + item + ".querySelector('.agent-edit-save').click();");
    ASSERT_TRUE(wait_js(wd, "(" + item + " || {textContent: ''}).querySelector('.agent-name').textContent === 'Renamed One'"));
    js(wd, "window.__brind_old_page = true; location.reload();");
    ASSERT_TRUE(wait_js(wd, "!window.__brind_old_page && !!document.querySelector('#view-chat .composer-input') && " +
                                k_started));
    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-agents')"));
    js(wd, "document.getElementById('settings-nav-agents').click();");
    ASSERT_TRUE(wait_js(wd, "!!" + item + " && " + item + ".querySelector('.agent-name').textContent === 'Renamed One'"));

    // The usage view: hourly buckets over the fixture's log, its two lines in one row.
    js(wd, "const s = document.querySelector('#settings-screen-agents .agents-usage-period'); s.value = '1';"
           "document.querySelector('#settings-screen-agents .agents-usage-show').click();");
    const std::string row = "document.querySelector('#settings-screen-agents tr[data-model=\"claude-fixture\"]')";
    ASSERT_TRUE(wait_js(wd, "!!" + row));
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-key=input]').textContent;"), "2,400");
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-key=output]').textContent;"), "60");
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('td').textContent;"), "Claude Code") << "the table names the program";
    EXPECT_EQ(js(wd, "const d = document.querySelector('#settings-screen-agents .agents-usage-summary').dataset;"
                     "return [d.resolution, d.buckets];"),
              json({"hour", "24"}));

    const json cleared = wd.invoke("bridge_save_providers", {{"list", json::array()}});
    EXPECT_TRUE(cleared.value("ok", false)) << cleared.dump();
    js(wd, "document.getElementById('tab-chat').click();");
}

// "Add an agent" lists every program the registry knows and adds an instance with a fresh id
// (a second one of a program gets a name of its own); Remove takes one off; a save keeps an
// instance the screen has no status for; the editor names the row, labels Secret and hides a
// value as soon as it is marked secret.
TEST_F(PageAgents, AgentsAreAddedAndRemovedAndTheEditorHidesASecretAtOnce) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"ok"}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    ASSERT_TRUE(wd.invoke("bridge_save_providers", {{"list", json::array()}}).value("ok", false));
    const fs::path file = data_folder(wd) / "bridge-providers.json";
    const auto instances_of = [&](const std::string& driver) {
        json out = json::array();
        for (const auto& i : read_json(file))
            if (i.value("driver", "") == driver) out.push_back(i);
        return out;
    };
    // The loaded list may hold a default instance for a program found here.
    std::size_t claudes_before = 0;
    for (const auto& st : wd.invoke("bridge_providers", json::object()).value("value", json::array()))
        if (st["instance"].value("driver", "") == "claude") ++claudes_before;
    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-agents')"));
    js(wd, "document.getElementById('settings-nav-agents').click();");
    const std::string add = "document.querySelector('#settings-screen-agents .agents-add-driver')";
    ASSERT_TRUE(wait_js(wd, add + ".options.length > 1"));
    const json names = js(wd, "return [..." + add + ".options].map((o) => o.textContent);");
    for (const char* name : {"Claude Code", "Pi"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << names.dump();
    const auto add_claude = [&](std::size_t expected) {
        js(wd, "const s = " + add + "; s.value = 'claude'; document.querySelector('#settings-screen-agents .agents-add-button').click();");
        ASSERT_TRUE(WebDriver::wait_until([&] { return instances_of("claude").size() == expected; })) << read_text(file);
    };
    ASSERT_NO_FATAL_FAILURE(add_claude(claudes_before + 1));
    ASSERT_NO_FATAL_FAILURE(add_claude(claudes_before + 2));
    const json claudes = instances_of("claude");
    const json second = claudes.back();
    const std::string id = second.value("id", "");
    EXPECT_NE(id, claudes[claudes.size() - 2].value("id", ""));
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z][A-Za-z0-9_-]{0,63}"))) << id;
    EXPECT_EQ(second.value("displayName", ""), "Claude Code " + std::to_string(claudes.size()));
    const std::string item = "document.querySelector('#settings-screen-agents li[data-instance=\"" + id + "\"]')";
    ASSERT_TRUE(wait_js(wd, item));

    // Limits a running session reports rewrite that instance's line, in the back end's form.
    brind::bridge::UsageLimits limits;
    limits.windows.push_back({.id = "primary", .kind = "session", .label = "Session", .used_percent = 42.4});
    js(wd, "window.__brind.__emit('bridge-usage-live', arguments[0]);",
       {json{{"agent", id}, {"limits", json::parse(brind::bridge::usage_limits_json(limits).dump())}}});
    ASSERT_TRUE(wait_js(wd, item + ".querySelector('.agent-limits')"));
    EXPECT_EQ(js(wd, "return " + item + ".querySelector('.agent-limits').textContent;"), "Session: 42%");

    // The editor of the first one: its name as the row shows it, and a labelled Secret box.
    const std::string first = "document.querySelector('#settings-screen-agents li[data-instance=\"" +
                              claudes[claudes.size() - 2].value("id", "") + "\"]')";
    js(wd, first + ".querySelector('.agent-edit').click();");
    ASSERT_TRUE(wait_js(wd, first + ".querySelector('.agent-editor')"));
    EXPECT_EQ(js(wd, "return " + first + ".querySelector('.agent-edit-displayName').value;"),
              js(wd, "return " + first + ".querySelector('.agent-name').textContent;"));
    js(wd, "[...(" + first + ").querySelectorAll('.agent-editor button')].find((b) => b.textContent === 'Add variable').click();");
    const std::string env = first + ".querySelector('.agent-env')";
    EXPECT_EQ(js(wd, "return " + env + ".querySelector('.agent-env-sensitive').closest('label').textContent.trim();"), "Secret");
    js(wd, "const r = " + env + "; r.querySelector('.agent-env-value').value = 'hunter2'; r.querySelector('.agent-env-sensitive').click();");
    EXPECT_EQ(js(wd, "return " + env + ".querySelector('.agent-env-value').type;"), "password");

    // A program the save keeps one instance of says so rather than adding a second.
    js(wd, "const s = " + add + "; s.value = 'gemini'; document.querySelector('#settings-screen-agents .agents-add-button').click();");
    // (The loaded list may already hold one, when the program is found here.)
    ASSERT_TRUE(wait_js(wd, "['Added Gemini CLI.', 'Gemini CLI can be set up only once.']"
                            ".includes(document.querySelector('#settings-screen-agents .agents-add-note').textContent)"));
    js(wd, "const s = " + add + "; s.value = 'gemini'; document.querySelector('#settings-screen-agents .agents-add-button').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#settings-screen-agents .agents-add-note').textContent === 'Gemini CLI can be set up only once.'"))
        << js(wd, "return document.querySelector('#settings-screen-agents .agents-add-note').textContent;").dump();
    EXPECT_EQ(instances_of("gemini").size(), 1u);

    // Remove the second one, answering the question.
    js(wd, item + ".querySelector('.agent-remove').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#agent-remove-dialog [data-answer=confirm]')"));
    js(wd, "document.querySelector('#agent-remove-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(WebDriver::wait_until([&] { return instances_of("claude").size() == claudes_before + 1; })) << read_text(file);
    ASSERT_TRUE(wait_js(wd, "!" + item));

    ASSERT_TRUE(wd.invoke("bridge_save_providers", {{"list", json::array()}}).value("ok", false));
    js(wd, "document.getElementById('tab-chat').click();");
}

// An Add pressed while the screen is still loading its list waits for that list: a save sends
// the list whole, so one made from the list the screen had before would drop the instances the
// load is bringing.
TEST_F(PageAgents, AnAddWhileTheScreenLoadsKeepsTheInstancesTheLoadBrings) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"ok"}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const fs::path file = data_folder(wd) / "bridge-providers.json";
    ASSERT_TRUE(wd.invoke("bridge_save_providers", {{"list", json::array()}}).value("ok", false));
    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-agents')"));
    js(wd, "document.getElementById('settings-nav-agents').click();");
    const std::string add = "document.querySelector('#settings-screen-agents .agents-add-driver')";
    ASSERT_TRUE(wait_js(wd, add + ".options.length > 1"));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#settings-screen-agents .agents-note').textContent === ''"));

    // An instance saved behind the screen's back, which only its next load brings.
    ASSERT_TRUE(wd.invoke("bridge_save_providers", {{"list", json::array({agents_instance("pi-kept", "pi", "Kept")})}})
                    .value("ok", false));
    const auto has = [&](const std::string& driver) {
        for (const auto& i : read_json(file))
            if (i.value("driver", "") == driver) return true;
        return false;
    };
    // Away and back, and Add at once, in the same task as the load the screen starts.
    js(wd, "document.getElementById('settings-nav-keys').click(); document.getElementById('settings-nav-agents').click();"
           "const s = " + add + "; s.value = 'claude';"
           "document.querySelector('#settings-screen-agents .agents-add-button').click();");
    ASSERT_TRUE(WebDriver::wait_until([&] { return has("claude"); })) << read_text(file);
    EXPECT_TRUE(has("pi")) << read_text(file);
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#settings-screen-agents li[data-instance=\"pi-kept\"]')"));

    ASSERT_TRUE(wd.invoke("bridge_save_providers", {{"list", json::array()}}).value("ok", false));
    js(wd, "document.getElementById('tab-chat').click();");
}

// Sign in on a stand-in Codex instance: its login shows the device code in the screen's
// terminal, typing the code ends the flow with "Signed in.", and Cancel on a second flow ends
// that one with a single end message.
TEST_F(PageAgents, SignInThroughTheTerminalAndCancel) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"ok"}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();

    const fs::path wrapper = program_dir().path() / "agents-sign-in/bin/codex";
    brind::testing::put_file(wrapper, "#!/bin/sh\nexec /usr/bin/python3 " + std::string(BRIND_TEST_PROGRAMS) +
                                          "/stand_in_sign_in.py \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    json codex = agents_instance("cx-sign-in", "codex", "Stand-in Codex");
    codex["binaryPath"] = wrapper.string();
    codex["homePath"] = (program_dir().path() / "agents-sign-in/codex-home").string();
    codex["environment"] = json::array({{{"name", "STAND_IN_LOGIN"}, {"value", "device"}, {"sensitive", false}}});
    const json saved = wd.invoke("bridge_save_providers", {{"list", json::array({codex})}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();

    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-agents')"));
    js(wd, "document.getElementById('settings-nav-agents').click();");
    const std::string item = "document.querySelector('#settings-screen-agents li[data-instance=\"cx-sign-in\"]')";
    ASSERT_TRUE(wait_js(wd, "!!" + item + " && !!" + item + ".querySelector('.agent-sign-in-start')"));
    EXPECT_TRUE(js(wd, "return !!" + item + ".querySelector('.agent-sign-out');").get<bool>());

    const std::string view = item + ".querySelector('.agent-sign-in')";
    const std::string lines = "[...(" + view + ").querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n')";
    js(wd, item + ".querySelector('.agent-sign-in-start').click();");
    ASSERT_TRUE(wait_js(wd, "!!" + view + " && " + view + ".dataset.kind === 'terminal'"));
    ASSERT_TRUE(wait_js(wd, lines + ".includes('WXYZ-4821')")) << js(wd, "return " + lines + ";");
    js(wd, "(" + view + ").querySelector('.xterm-helper-textarea').focus();");
    json keys = typed("WXYZ-4821");
    for (const auto& a : key_press(k_enter)) keys.push_back(a);
    ASSERT_TRUE(wd.key_actions(keys));
    const std::string ended = "(" + item + " && " + view + " && " + view + ".dataset.ended)";
    ASSERT_TRUE(wait_js(wd, ended + " === 'ok'")) << js(wd, "return " + lines + ";");
    EXPECT_EQ(js(wd, "return " + view + ".querySelector('.agent-sign-in-message').textContent;"), "Signed in.");

    // A second flow, cancelled: one end, its message the cancel's.
    ASSERT_TRUE(wait_js(wd, "!!" + item + " && !!" + item + ".querySelector('.agent-sign-in-start')"));
    js(wd, item + ".querySelector('.agent-sign-in-start').click();");
    ASSERT_TRUE(wait_js(wd, "!!" + view + " && !" + view + ".dataset.ended && " + lines + ".includes('WXYZ-4821')"));
    js(wd, view + ".querySelector('.agent-sign-in-cancel').click();");
    ASSERT_TRUE(wait_js(wd, ended + " === 'failed'"));
    EXPECT_EQ(js(wd, "return " + view + ".querySelector('.agent-sign-in-message').textContent;"), "Sign-in cancelled.");
    EXPECT_EQ(js(wd, "return " + view + ".querySelectorAll('.agent-sign-in-message pre').length;"), 1);

    // Sign out: the program's logout runs and its answer stays after the status is checked again.
    js(wd, item + ".__beforeSignOut = true;" + item + ".querySelector('.agent-sign-out').click();");
    const std::string signed_out = "(" + item + " && " + item + ".querySelector('.agent-sign-out-result').textContent)";
    ASSERT_TRUE(wait_js(wd, "!!" + item + " && !" + item + ".__beforeSignOut"));  // the list was built again
    ASSERT_TRUE(wait_js(wd, signed_out + " === 'Signed out.'")) << js(wd, "return " + signed_out + ";");

    const json cleared = wd.invoke("bridge_save_providers", {{"list", json::array()}});
    EXPECT_TRUE(cleared.value("ok", false)) << cleared.dump();
    js(wd, "document.getElementById('tab-chat').click();");
}
