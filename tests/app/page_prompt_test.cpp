// What whole turns of the real program put in front of the model, read from the request
// bodies the loopback model captures: the tools of real connectors (server-everything over
// stdio) under their connector's names and labels, the same list on every turn, only the
// trusted read-only ones in Plan; the chat group's instructions and files in its chats'
// prompt and nowhere else; and the memory and skill parts with the remember tool.
#include "agent/prompt/context_texts.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "mcp/connector_tools.hpp"
#include "mcp/live_servers.hpp"
#include "mcp/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

// The bodies of the model requests whose last user message is `prompt`, in order.
std::vector<json> requests_with_prompt(const WireServer& model, const std::string& prompt) {
    std::vector<json> out;
    for (const auto& req : model.requests())
        if (req.method == "POST" && last_user_text(req) == prompt) out.push_back(req.json());
    return out;
}
json request_with_prompt(const WireServer& model, const std::string& prompt) {
    const auto found = requests_with_prompt(model, prompt);
    return found.empty() ? json() : found.front();
}

std::vector<std::string> tool_names(const json& body) {
    std::vector<std::string> out;
    if (body.contains("tools") && body["tools"].is_array())
        for (const auto& t : body["tools"]) out.push_back(t.value(json::json_pointer("/function/name"), std::string()));
    return out;
}

std::string description_of(const json& body, const std::string& name) {
    for (const auto& t : body.value("tools", json::array()))
        if (t.value(json::json_pointer("/function/name"), std::string()) == name)
            return t.value(json::json_pointer("/function/description"), std::string());
    return {};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The code side keeps connector tools behind `load_tools` until the model asks for them:
// the model here asks at the first step of every turn that offers it, then answers.
WireReply load_connectors_then_answer(const WireRequest& req) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return streamed({"Noted."});
    const auto names = tool_names(body);
    const bool first_step = !body["messages"].empty() && body["messages"].back().value("role", "") == "user";
    if (!first_step || std::find(names.begin(), names.end(), "load_tools") == names.end()) return streamed({"Noted."});
    WireReply r = event_stream();
    r.steps.push_back(WireStep::sse(chunk(
        {{"tool_calls", json::array({{{"index", 0}, {"id", "call_load"}, {"type", "function"},
                                      {"function", {{"name", "load_tools"}, {"arguments", R"({"groups":["connectors"]})"}}}}})}},
        nullptr)));
    r.steps.push_back(WireStep::sse(chunk(json::object(), "tool_calls")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}



// server-everything as a connector of the trusted gallery entry "context7": its servers'
// read-only marks count there, unlike those of a connector the user typed in.
json trusted_everything_record() {
    return {{"id", "context7"}, {"name", "Context7 docs"}, {"catalog", "context7"}, {"kind", "stdio"},
            {"command", "node"}, {"args", {brind::testing::everything_script(), "stdio"}}, {"dir", ""}, {"url", ""},
            {"secretEnv", json::array()}, {"secretHeader", nullptr}, {"auth", ""}, {"enabled", true}};
}

// connector id -> the tools its running server lists (server names, in its order), once
// every connector of the list is connected.
std::map<std::string, std::vector<std::string>> connected_tools(WebDriver& wd, std::size_t expected) {
    std::map<std::string, std::vector<std::string>> out;
    json last;
    const bool up = WebDriver::wait_until([&] {
        last = wd.invoke("connectors_list");
        out.clear();
        for (const auto& c : last.value("value", json::array()))
            if (c.value("state", "") == "connected" && !c.value("tools", json::array()).empty())
                out[c["id"].get<std::string>()] = c["tools"].get<std::vector<std::string>>();
        return out.size() == expected;
    });
    EXPECT_TRUE(up) << last.dump();
    return out;
}

// The names of the trusted read-only tools among `names`, as the program's own rule judges
// them: the same record started in this process fills this process's live-server table.
std::set<std::string> read_only_by_rule(const json& record, const std::vector<std::string>& names) {
    // Connectors start through the login shell; a plain sh keeps the user's set-up out of it.
    ::setenv("SHELL", "/bin/sh", 1);
    brind::mcp::Connector connector;
    connector.id = record["id"];
    connector.name = record["name"];
    connector.catalog = record["catalog"];
    connector.kind = record["kind"];
    connector.command = record["command"];
    connector.args = record["args"].get<std::vector<std::string>>();
    connector.enabled = true;
    auto live = std::make_shared<brind::mcp::LiveServer>(connector.id);
    brind::mcp::put_live_server(live);
    brind::mcp::run_connector_start(connector, live);
    std::set<std::string> out;
    for (const auto& name : names)
        if (brind::mcp::connector_tool_is_read_only(name)) out.insert(name);
    brind::mcp::retire_live_server(brind::mcp::take_live_server(connector.id));
    return out;
}

// Picks the code side's mode in its menu, as a user does.
void run_code_turns_in(WebDriver& wd, const std::string& profile) {
    ASSERT_EQ(js(wd, R"JS(
        const select = document.querySelector('#view-code .composer-mode');
        if (!select || ![...select.options].some((o) => o.value === arguments[0])) return false;
        select.value = arguments[0];
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return true;
    )JS", {profile}), true);
}

class PagePrompt : public SharedPageTest {
protected:
    void SetUp() override {
        SharedPageTest::SetUp();
        model.on_request(load_connectors_then_answer);
    }

    WireServer model;
    TempDir dir{"brind-page-prompt"};
};

}  // namespace

// Two running connectors, one typed in and one from the gallery, both server-everything.
// Once the model loads them, a code turn offers every tool of both as "mcp__{id}__{tool}"
// labelled "[{Name} connector] ", in connector-id order, none under a built-in's name; an
// identical turn gets the very same lists; a Plan turn can load them too and gets only the
// gallery connector's read-only tools. The prompt has its memory and skill parts, and the
// remember tool is offered.
TEST_F(PagePrompt, ConnectorToolsAreNamedLabelledStableAndReadOnlyInPlan) {
    BRIND_REQUIRE_MCP_SERVERS();
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "prompt_connectors"};

    const json added = wd.invoke("connectors_add", {{"catalog", "custom-command"},
                                                    {"values", {{"name", "Everything"},
                                                                {"command", "node \"" + brind::testing::everything_script() + "\" stdio"}}}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    const std::string typed_id = added["value"]["id"];
    json stored = read_json(data_folder(wd) / "connectors.json");
    ASSERT_TRUE(stored.is_array()) << stored.dump();
    stored.push_back(trusted_everything_record());
    write_file(data_folder(wd) / "connectors.json", stored.dump());
    ASSERT_EQ(wd.invoke("connectors_restart", {{"id", "context7"}})["ok"], true);
    const auto servers = connected_tools(wd, 2);
    ASSERT_TRUE(servers.contains(typed_id) && servers.contains("context7"));
    const std::map<std::string, std::string> label = {{typed_id, "[Everything connector] "}, {"context7", "[Context7 docs connector] "}};

    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Which tools do you have?", "code"));
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Which tools do you have?", "code"));
    // Each turn: the first step with the connectors held back, the second with them loaded.
    const std::vector<json> bodies = requests_with_prompt(model, "Which tools do you have?");
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(tool_names(bodies[2]), tool_names(bodies[0]));
    EXPECT_EQ(tool_names(bodies[3]), tool_names(bodies[1]));
    const std::vector<std::string> names = tool_names(bodies[1]);
    for (const auto& n : tool_names(bodies[0])) EXPECT_FALSE(n.starts_with("mcp__")) << n << " was in view before it was loaded";

    // Every tool of both, servers in connector-id order and each in its own order.
    std::vector<std::string> builtin, offered, expected;
    for (const auto& n : names) (n.starts_with("mcp__") ? offered : builtin).push_back(n);
    for (const auto& [id, tools] : servers)
        for (const auto& t : tools) expected.push_back("mcp__" + id + "__" + t);
    EXPECT_EQ(offered, expected) << json(names).dump();
    ASSERT_FALSE(offered.empty());
    for (const auto& [id, tools] : servers)
        for (const auto& t : tools) {
            const std::string name = "mcp__" + id + "__" + t;
            EXPECT_TRUE(description_of(bodies[1], name).starts_with(label.at(id))) << name << ": " << description_of(bodies[1], name);
            EXPECT_EQ(std::count(builtin.begin(), builtin.end(), t), 0) << t << " is offered under a built-in's name";
        }

    // The memory and skill parts, and the tool that keeps notes.
    const std::string system = system_text(bodies[0]);
    ASSERT_FALSE(system.empty());
    EXPECT_TRUE(contains(system, "\nMEMORY:"));
    EXPECT_TRUE(contains(system, "\nSKILLS:"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "remember"), 1);

    // Plan: only what the program's rule trusts to only read; a typed-in connector's
    // tools never are, whatever its server says.
    std::vector<std::string> trusted_names;
    for (const auto& t : servers.at("context7")) trusted_names.push_back("mcp__context7__" + t);
    const std::set<std::string> read_only = read_only_by_rule(trusted_everything_record(), trusted_names);
    ASSERT_FALSE(read_only.empty());
    ASSERT_LT(read_only.size(), trusted_names.size()) << "server-everything marks some of its tools as changing things";
    EXPECT_TRUE(read_only.contains("mcp__context7__echo"));
    run_code_turns_in(wd, "plan");
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Plan the work", "code"));
    const std::vector<json> plan_steps = requests_with_prompt(model, "Plan the work");
    ASSERT_EQ(plan_steps.size(), 2u);
    const json& plan = plan_steps[1];
    std::vector<std::string> plan_offered;
    for (const auto& n : tool_names(plan))
        if (n.starts_with("mcp__")) plan_offered.push_back(n);
    std::vector<std::string> plan_expected;
    std::copy_if(trusted_names.begin(), trusted_names.end(), std::back_inserter(plan_expected),
                 [&](const std::string& n) { return read_only.contains(n); });
    EXPECT_EQ(plan_offered, plan_expected) << plan["messages"].back().dump();
    // And Plan's own list: nothing that writes.
    const std::vector<std::string> plan_names = tool_names(plan);
    for (const std::string no : {"write_file", "edit_file"})
        EXPECT_EQ(std::count(plan_names.begin(), plan_names.end(), no), 0) << no;
}

// A group with instructions and a file: a chat in it sends both sections (the file by its
// full path in the group's folder); a chat outside it sends neither.
TEST_F(PagePrompt, AGroupsInstructionsAndFilesReachOnlyItsChats) {
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "prompt_groups"};
    for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{{"chat-in", "Inside"}, {"chat-out", "Outside"}}) {
        const json saved = wd.invoke("save_thread", {{"side", "chat"}, {"thread", {{"id", id}, {"title", title}, {"updatedMs", 1767225600000},
                                                                                   {"messages", json::array({{{"role", "user"}, {"text", "hi"}}})}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    }

    // The group is made in its dialog, given a file, and the chat moved into it from its row.
    const std::string instructions = "Answer in British English.\nKeep to three sentences.";
    js(wd, "document.querySelector('#view-chat [data-action=new-group]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('group-name') === document.activeElement"));
    js(wd, "document.getElementById('group-name').value = 'Home'; document.getElementById('group-instructions').value = arguments[0];"
           "document.querySelector('#chat-group-dialog [data-answer=confirm]').click();", {"  " + instructions + "\n"});
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('chat-group-dialog') && document.querySelector('#view-chat .chat-group')"));
    const json groups = read_json(data_folder(wd) / "threads" / "chat-groups.json");
    ASSERT_TRUE(groups.is_array() && groups.size() == 1) << groups.dump();
    const std::string group_id = groups[0]["id"];
    const fs::path picked = dir.path() / "receipt.txt";
    write_file(picked, "paid 12.50\n");
    ASSERT_EQ(wd.invoke("add_chat_group_files", {{"group", group_id}, {"paths", {picked.string()}}})["ok"], true);
    const fs::path copy = data_folder(wd) / "threads" / "chat-group-files" / group_id / "receipt.txt";
    ASSERT_TRUE(fs::exists(copy));
    ASSERT_TRUE(wait_js(wd, chat_row("Inside") + ".querySelector('[data-action=move-to-group]')"));
    js(wd, "const s = " + chat_row("Inside") + ".querySelector('[data-action=move-to-group]'); s.value = arguments[0];"
           "s.dispatchEvent(new Event('change'));", {group_id});
    ASSERT_TRUE(wait_js(wd, "(document.querySelector('#view-chat .chat-group .chat-title') || {}).textContent === 'Inside'"));

    const auto open_chat = [&](const std::string& title, const std::string& id) {
        js(wd, chat_row(title) + ".querySelector('.chat-open').click();");
        ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host').dataset.session === arguments[0]", {id}));
    };
    ASSERT_NO_FATAL_FAILURE(open_chat("Inside", "chat-in"));
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "What do I owe?", "chat"));
    const std::string inside = system_text(request_with_prompt(model, "What do I owe?"));
    EXPECT_TRUE(contains(inside, brind::agent::k_group_instructions_heading)) << inside;
    EXPECT_TRUE(contains(inside, brind::agent::group_instructions_section(instructions))) << inside;
    EXPECT_TRUE(contains(inside, brind::agent::group_files_section("- " + copy.string()))) << inside;

    ASSERT_NO_FATAL_FAILURE(open_chat("Outside", "chat-out"));
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "What is the weather?", "chat"));
    const std::string outside = system_text(request_with_prompt(model, "What is the weather?"));
    ASSERT_FALSE(outside.empty());
    EXPECT_FALSE(contains(outside, "GROUP INSTRUCTIONS")) << outside;
    EXPECT_FALSE(contains(outside, "GROUP FILES")) << outside;
}
