#pragma once
// One program and one WebDriver session for all the cases of a GUI suite that ask for it.
// Starting the sanitized program with its web and network processes and a driver session
// costs several processor-seconds, more than most cases take; so the suite's first case
// starts it and every later one gets it back as a fresh window, put back with the program's
// own commands: the running turns stopped, the terminals and the browser pane closed, the
// code side's project closed, the chats, recent projects and added providers removed, the
// user's own modes, commands, skills, chat groups and connectors removed and the built-in
// skills switched back on, the personal memory as it was, the settings and the window's size
// as they were at the start, the provider pointed at the case's own loopback model, and the
// page loaded anew (which also drops whatever a case changed inside the page's scripts).
// Background commands have no command that ends them all, so the reset ends the process
// groups of their own that the program's children left running. When the reset cannot bring
// the window back, or the driver stopped answering, the case gets a new program instead and
// says so on stderr.
//
// A case that needs a process of its own (a restart, a kill, a first run, other program
// arguments or environment) starts its own WebDriver as before, and says why.
#include "app/page_session.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brind::page_testing {

// The window size of the tests that check nothing about layout (the layout tests keep the
// program's own): wider than the page's narrow layout, less to paint than the default.
inline const std::string k_small_view = "1000x640";

struct SharedProgram {
    TempDir dir{"brind-shared-page"};
    WebDriver wd;
    json fresh_settings;
    json fresh_rect;
    // What the user's own knowledge held at the start: modes and commands, skills with their
    // switches, chat groups, the ids of the connectors and the personal memory.
    json fresh_mods;
    json fresh_skills;
    json fresh_groups;
    json fresh_connectors;
    json fresh_memory;
};

// The direct children of `pid` as (pid, command name).
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
        if (child <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state != 'Z') out.emplace_back(child, stat.substr(open + 1, close - open - 1));
    }
    ::closedir(proc);
    return out;
}

// The program's children in process groups of their own: background commands and terminals
// (the web and network processes stay in the program's group).
inline std::vector<pid_t> own_group_children(pid_t program) {
    std::vector<pid_t> out;
    const pid_t group = ::getpgid(program);
    for (const auto& [pid, name] : children_of(program))
        if (const pid_t g = ::getpgid(pid); g > 1 && g != group) out.push_back(pid);
    return out;
}

// Running, as against gone or a zombie.
inline bool process_runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline pid_t pid_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t n = 0;
    in >> n;
    return n;
}

class SharedPageTest : public ::testing::Test {
public:
    static void TearDownTestSuite() { shared().reset(); }

protected:
    void SetUp() override {
        if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    // The suite's program with `model` as its provider: started by the first case that asks,
    // reset to a fresh window for each later one. Fails the case (fatally) when it does not
    // come up.
    void open_shared_page(const WireServer& model) {
        if (shared()) {
            std::string left;
            try {
                left = reset(*shared(), model);
            } catch (const std::exception& e) {
                left = e.what();
            }
            if (left.empty()) return;
            std::cerr << "shared page: the reset left " << left << "; starting a new program\n";
            shared().reset();
        }
        auto program = std::make_unique<SharedProgram>();
        ASSERT_NO_FATAL_FAILURE(program->wd.start(
            make_launcher(program->dir, model.base_url("/v1"),
                          {.env = {{"BRIND_TEST_SMALL_VIEW", k_small_view},
                                   // The delegation engine is the stand-in, whose package
                                   // calls go to a file of the program's folder.
                                   {"BRINDLEMARSH_PI_PATH", BRIND_TEST_PROGRAMS + "/stand_in_pi.py"},
                                   {"STAND_IN_PI_CALLS", (program->dir.path() / "engine-calls.log").string()},
                                   {"PI_CODING_AGENT_DIR", (program->dir.path() / "engine-agent").string()},
                                   // The driver gives the program no HOME; battles and
                                   // separate copies live under this folder instead.
                                   {"LOCALAPPDATA", (program->dir.path() / "local").string()},
                                   // The coding agents' screen asks no public registry or
                                   // price table from a test (port 9 answers nothing).
                                   {"BRINDLEMARSH_NPM_REGISTRY", "http://127.0.0.1:9"},
                                   {"BRINDLEMARSH_PRICE_TABLE_URL", "http://127.0.0.1:9/prices.json"}}})));
        ASSERT_TRUE(wait_js(program->wd, "document.querySelector('#view-chat .composer-input') && " + k_started));
        program->fresh_settings = program->wd.invoke("get_settings");
        program->fresh_rect = program->wd.get("/window/rect");
        program->fresh_mods = program->wd.invoke("mods_get");
        program->fresh_skills = program->wd.invoke("skills_list");
        program->fresh_groups = program->wd.invoke("chat_groups");
        program->fresh_connectors = connector_ids(program->wd);
        program->fresh_memory = personal_memory(program->wd);
        shared() = std::move(program);
    }

    WebDriver& wd() { return shared()->wd; }
    // The folder the program's launcher and its process id file are in.
    const TempDir& program_dir() { return shared()->dir; }

    static std::unique_ptr<SharedProgram>& shared() {
        static std::unique_ptr<SharedProgram> program;
        return program;
    }

private:
    static json ok_value(WebDriver& wd, const std::string& command, const json& args = json::object()) {
        json r = wd.invoke(command, args);
        return r.value("ok", false) ? r["value"] : json();
    }

    static json personal_memory(WebDriver& wd) {
        const json memory = ok_value(wd, "get_memory", {{"scope", "personal"}});
        return memory.is_object() ? memory.value("text", json()) : json();
    }

    // The ids of the connectors kept, in their order (the list's running states change by
    // themselves); null when the list does not answer.
    static json connector_ids(WebDriver& wd) {
        const json list = ok_value(wd, "connectors_list");
        if (!list.is_array()) return json();
        json ids = json::array();
        for (const auto& c : list) ids.push_back(c.value("id", ""));
        return ids;
    }

    // Takes out the modes, commands, skills, chat groups and connectors a case added, switches
    // back the skills it switched, and puts the personal memory back.
    static void reset_knowledge(SharedProgram& p) {
        WebDriver& wd = p.wd;
        const json fresh_mods = p.fresh_mods.value("value", json::object());
        const json mods = ok_value(wd, "mods_get");
        const auto was_there = [](const json& list, const char* key, const json& item) {
            return std::any_of(list.begin(), list.end(), [&](const json& e) { return e.value(key, "") == item.value(key, ""); });
        };
        if (mods.is_object()) {
            for (const auto& mode : mods.value("modes", json::array()))
                if (!was_there(fresh_mods.value("modes", json::array()), "id", mode))
                    note_failure(wd.invoke("mods_delete_mode", {{"id", mode.value("id", "")}}), "mods_delete_mode");
            for (const auto& command : mods.value("commands", json::array()))
                if (!was_there(fresh_mods.value("commands", json::array()), "name", command))
                    note_failure(wd.invoke("mods_delete_command", {{"name", command.value("name", "")}}), "mods_delete_command");
        }
        const json fresh_skills = p.fresh_skills.value("value", json::array());
        const json skills = ok_value(wd, "skills_list");
        for (const auto& skill : skills.is_array() ? skills : json::array()) {
            const auto fresh = std::find_if(fresh_skills.begin(), fresh_skills.end(), [&](const json& f) {
                return f.value("scope", "") == skill.value("scope", "") && f.value("name", "") == skill.value("name", "");
            });
            json which = {{"scope", skill.value("scope", "")}, {"name", skill.value("name", "")}};
            if (fresh == fresh_skills.end()) {
                note_failure(wd.invoke("skills_delete", which), "skills_delete");
            } else if (fresh->value("enabled", true) != skill.value("enabled", true)) {
                which["on"] = fresh->value("enabled", true);
                note_failure(wd.invoke("skills_set_enabled", which), "skills_set_enabled");
            }
        }
        if (wd.invoke("chat_groups") != p.fresh_groups)
            note_failure(wd.invoke("set_chat_groups", {{"groups", p.fresh_groups.value("value", json::array())}}),
                         "set_chat_groups");
        wd.invoke("connectors_cancel_sign_in");
        const json fresh_connectors = p.fresh_connectors.is_array() ? p.fresh_connectors : json::array();
        const json connectors = connector_ids(wd);
        for (const auto& id : connectors.is_array() ? connectors : json::array())
            if (std::find(fresh_connectors.begin(), fresh_connectors.end(), id) == fresh_connectors.end())
                note_failure(wd.invoke("connectors_remove", {{"id", id}}), "connectors_remove");
        if (p.fresh_memory.is_string() && personal_memory(wd) != p.fresh_memory)
            note_failure(wd.invoke("set_memory", {{"scope", "personal"}, {"text", p.fresh_memory}}), "set_memory");
    }

    // A command of the reset that failed, for the message of a reset that did not hold.
    static std::string& failures() {
        static std::string text;
        return text;
    }
    static void note_failure(const json& reply, const std::string& command) {
        if (!reply.value("ok", false)) failures() += " (" + command + ": " + reply.dump() + ")";
    }

    // Puts the program back as a fresh window for a case whose model is `model`; what is
    // still left over, or nothing.
    static std::string reset(SharedProgram& p, const WireServer& model) {
        WebDriver& wd = p.wd;
        failures().clear();
        wd.invoke("stop_agent");
        if (!WebDriver::wait_until([&] { return ok_value(wd, "run_active", json::object()) != true; },
                                   std::chrono::seconds(30)))
            return "a running turn";
        wd.invoke("term_reset");
        wd.invoke("pane_browser_close");
        wd.invoke("close_project");
        const pid_t program = pid_in(program_pid_file(p.dir));
        for (pid_t child : own_group_children(program)) ::kill(-::getpgid(child), SIGKILL);
        // The chat side's chats, and the code side's without a project.
        wd.invoke("delete_all_threads", {{"side", "chat"}});
        wd.invoke("delete_all_threads");
        reset_knowledge(p);
        const json providers = ok_value(wd, "custom_providers");
        for (const auto& provider : providers.is_array() ? providers : json::array())
            if (provider.value("id", "") != "custom-loop") wd.invoke("remove_custom_provider", {{"id", provider.value("id", "")}});
        wd.invoke("save_custom_provider", {{"provider", {{"id", "custom-loop"},
                                                         {"name", "Loopback"},
                                                         {"baseUrl", model.base_url("/v1")},
                                                         {"models", {"loop-model"}}}}});
        const json fresh = p.fresh_settings.value("value", json::object());
        const json before = wd.invoke("get_settings").value("value", json::object());
        const json fresh_recent = fresh.value("recentProjects", json::array());
        for (const auto& project : before.value("recentProjects", json::array()))
            if (std::find(fresh_recent.begin(), fresh_recent.end(), project) == fresh_recent.end())
                wd.invoke("remove_recent_project", {{"path", project.is_object() ? project.value("path", json()) : project}});
        if (wd.invoke("get_settings") != p.fresh_settings) {
            json args = json::object();
            for (const char* key : {"provider", "model", "baseUrl", "maxIterations", "theme", "permission",
                                    "workspaceDir", "agentMode", "reasoningEffort", "keepRunningInTray",
                                    "fastMode", "fusion"})
                if (fresh.contains(key) && !fresh[key].is_null()) args[key] = fresh[key];
            note_failure(wd.invoke("save_settings", args), "save_settings");
            if (fresh.contains("approval")) note_failure(wd.invoke("set_approval", {{"level", fresh["approval"]}}), "set_approval");
            if (fresh.contains("diagrams") && fresh["diagrams"].is_boolean()) wd.invoke("set_diagrams", {{"on", fresh["diagrams"]}});
        }
        if (p.fresh_rect.is_object() && wd.get("/window/rect") != p.fresh_rect)
            wd.set_window_size(p.fresh_rect.value("width", 0), p.fresh_rect.value("height", 0));

        // The old document is marked, so that the wait cannot be met by it before it unloads.
        js(wd, "window.__brind_old_page = true; location.reload();");
        if (!WebDriver::wait_until([&] {
                return js(wd, "return !window.__brind_old_page && !!(window.__brind && window.__brind.invoke) && "
                              "document.readyState === 'complete' && "
                              "!!document.querySelector('#view-chat .composer-input') && " + k_started + ";") == true;
            }))
            return "a page that did not load again";

        if (const json now = wd.invoke("get_settings"); now != p.fresh_settings) {
            std::string keys;
            const json was = p.fresh_settings.value("value", json::object());
            const json is = now.value("value", json::object());
            for (const auto& [key, value] : is.items())
                if (!was.contains(key) || was[key] != value) keys += " " + key;
            return "changed settings:" + (keys.empty() ? std::string(" ") + now.dump() : keys) + failures();
        }
        const json chats = ok_value(wd, "list_threads", {{"side", "chat"}});
        if (chats.is_array() && !chats.empty()) return "chats";
        if (ok_value(wd, "current_project").is_string()) return "an open project";
        if (wd.invoke("mods_get") != p.fresh_mods) return "custom modes or commands" + failures();
        if (wd.invoke("skills_list") != p.fresh_skills) return "added or switched skills" + failures();
        if (wd.invoke("chat_groups") != p.fresh_groups) return "chat groups" + failures();
        if (connector_ids(wd) != p.fresh_connectors) return "connectors" + failures();
        if (p.fresh_memory.is_string() && personal_memory(wd) != p.fresh_memory) return "personal memory" + failures();
        if (wd.invoke("pane_browser_state").value("ok", false)) return "an open browser pane";
        if (!WebDriver::wait_until([&] { return own_group_children(program).empty(); }, std::chrono::seconds(10)))
            return "background commands";
        return {};
    }
};

}  // namespace brind::page_testing
