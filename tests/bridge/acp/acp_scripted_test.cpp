// Bridged chats on the landed ACP driver against a scripted agent built with the protocol's
// own library (tests/bridge/acp/scripted_agent.mjs), through the page's commands. Each case
// gives the agent a scenario file; the agent logs what it received and what its own requests
// were answered with. Skipped when node or the library is not installed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridged_chat_fixture.hpp"
#include "fixtures/eventually.hpp"

namespace brind::bridge::chat_test {
namespace {

namespace fs = std::filesystem;
using AcpChatJson = nlohmann::json;

const fs::path k_acp_scripted_agent = fs::path(BRIND_BRIDGE_FIXTURES).parent_path() / "acp" / "scripted_agent.mjs";
const fs::path k_acp_sdk_folder = fs::path(BRIND_BRIDGE_NPM);

class AcpScriptedChat : public BridgedChat {
public:
    void SetUp() override {
        BridgedChat::SetUp();
        if (std::system("command -v node >/dev/null 2>&1") != 0 ||
            !fs::exists(k_acp_sdk_folder / "node_modules" / "@agentclientprotocol" / "sdk"))
            GTEST_SKIP() << "node or @agentclientprotocol/sdk is not installed (run npm ci in tests/bridge/npm)";
        bridge_->drivers = landed_drivers();
        wrapper_ = dir_.path() / "scripted-agent";
        std::ofstream(wrapper_) << "#!/bin/sh\nexec node \"$ACP_AGENT\"\n";
        fs::permissions(wrapper_, fs::perms::owner_all);
    }

    // Agents by instance id, each with its scenario, on the Kilo Code row (an "acp" row).
    void use_agents(const std::vector<std::pair<std::string, AcpChatJson>>& agents) {
        std::vector<ProviderInstance> list;
        for (const auto& [id, scenario] : agents) {
            const fs::path file = dir_.path() / (id + ".scenario.json");
            std::ofstream(file) << scenario.dump();
            ProviderInstance instance;
            instance.id = id;
            instance.driver = "kilo";
            instance.binary_path = wrapper_.string();
            instance.environment = {{"ACP_AGENT", k_acp_scripted_agent.string(), false},
                                    {"ACP_NPM", k_acp_sdk_folder.string(), false},
                                    {"ACP_SCENARIO", file.string(), false},
                                    {"ACP_LOG", agent_log(id).string(), false},
                                    {k_marker_var, marker_, false}};
            list.push_back(std::move(instance));
        }
        ASSERT_TRUE(files::write_file_atomically(state::app_data_dir() / k_providers_file_name, provider_list_text(list)));
    }
    void use_agent(AcpChatJson scenario) { use_agents({{k_stand_in_agent, std::move(scenario)}}); }

    fs::path agent_log(const std::string& id) const { return dir_.path() / (id + ".log"); }
    std::vector<AcpChatJson> logged(const std::string& id = k_stand_in_agent) const {
        std::vector<AcpChatJson> out;
        std::ifstream in(agent_log(id));
        for (std::string line; std::getline(in, line);) out.push_back(AcpChatJson::parse(line));
        return out;
    }
    std::vector<std::string> methods_in(const std::string& id = k_stand_in_agent) const {
        std::vector<std::string> out;
        for (const auto& entry : logged(id))
            if (entry.contains("in")) out.push_back(entry["in"]);
        return out;
    }
    shell::ReplyOutcome run_on(const std::string& chat, const std::string& agent, AcpChatJson extra = {}) {
        AcpChatJson args = run_args(chat, "hello", std::move(extra));
        args["agent"] = agent;
        return call("bridge_run", args);
    }
    std::future<shell::ReplyOutcome> run_later(const std::string& chat, const std::string& agent) {
        AcpChatJson args = run_args(chat, "hello");
        args["agent"] = agent;
        return std::async(std::launch::async, [this, args] { return testing::call_command(*dispatcher_, "bridge_run", args); });
    }
    std::string texts_of(const std::string& chat) {
        std::string out;
        for (const auto& e : events_of(chat))
            for (const char* key : {"text", "summary", "message"})
                if (e.contains(key) && e[key].is_string()) out += e[key].get<std::string>() + "|";
        return out;
    }
    std::vector<AcpChatJson> confirms_of(const std::string& chat) {
        std::vector<AcpChatJson> out;
        for (const auto& e : events_of(chat))
            if (e.value("kind", "") == "confirm") out.push_back(e);
        return out;
    }

    fs::path wrapper_;
};

AcpChatJson acp_chunk(const std::string& text) {
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

TEST_F(AcpScriptedChat, ALoadedSessionReplaysNothingIntoTheChat) {
    use_agent({{"initialize", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}},
               {"load", {{"replay", {acp_chunk("OLD HISTORY")["update"]}}}},
               {"prompt", {acp_chunk("fresh reply")}}});
    const auto reply = run("chat-l", "hello", {{"resume", "sess-old"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "sess-old");
    const std::string texts = texts_of("chat-l");
    EXPECT_NE(texts.find("fresh reply"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("OLD HISTORY"), std::string::npos) << texts;
}

TEST_F(AcpScriptedChat, AFailedLoadGoesOnInAFreshSession) {
    use_agent({{"initialize", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}},
               {"load", {{"error", {{"code", -32002}, {"message", "Resource not found"}}}}},
               {"prompt", {acp_chunk("new start")}}});
    const auto reply = run("chat-f", "hello", {{"resume", "gone"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.get<std::string>().starts_with("scripted-")) << reply.value.dump();
    const auto methods = methods_in();
    ASSERT_GE(methods.size(), 4u);
    EXPECT_EQ(methods[1], "session/load");
    EXPECT_EQ(methods[2], "session/new");
    EXPECT_EQ(methods.back(), "session/prompt");
}

TEST_F(AcpScriptedChat, OpeningFailuresEndTheTurnWithTheirText) {
    struct Case {
        const char* name;
        AcpChatJson scenario;
        const char* text;
    } cases[] = {
        {"-32000 on session/new", {{"new", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}},
         "Kilo Code is not signed in."},
        {"a permissive mode kept",
         {{"new", {{"result", {{"modes", {{"currentModeId", "yolo"}, {"availableModes", {{{"id", "yolo"}, {"name", "YOLO"}}}}}}}}}}},
         "Kilo Code stays in its yolo mode, which runs every step without asking."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_agent(c.scenario);
        const std::string chat = std::string("chat-") + c.name;
        const auto reply = run(chat, "hello");
        const auto kinds = kinds_of(chat);
        EXPECT_TRUE(!kinds.empty() && kinds.back() == "error") << reply.value.dump();
        const std::string seen = reply.value.dump() + texts_of(chat);
        EXPECT_NE(seen.find(c.text), std::string::npos) << seen;
        EXPECT_EQ(std::ranges::count(methods_in(), std::string("session/prompt")), 0);
        call("bridge_close", {{"sessionId", chat}});
    }
}

TEST_F(AcpScriptedChat, GroupedConfigOptionsReceiveTheChosenModel) {
    use_agent({{"new",
                {{"result",
                  {{"configOptions",
                    {{{"id", "model"},
                      {"name", "Model"},
                      {"category", "model"},
                      {"type", "select"},
                      {"currentValue", "a"},
                      {"options", {{{"group", "fast"}, {"name", "Fast"}, {"options", {{{"value", "a"}, {"name", "A"}}}}},
                                   {{"group", "big"}, {"name", "Big"}, {"options", {{{"value", "b"}, {"name", "B"}}}}}}}}}}}}}},
               {"prompt", {acp_chunk("ok")}}});
    const auto reply = run("chat-c", "hello", {{"model", "b"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    bool set = false;
    for (const auto& entry : logged())
        if (entry.value("in", "") == "session/set_config_option")
            set = entry["params"]["configId"] == "model" && entry["params"]["value"] == "b";
    EXPECT_TRUE(set);
}

TEST_F(AcpScriptedChat, TheAgentsOwnRequestsAndStrayLines) {
    use_agent({{"prompt",
                {{{"request", {{"method", "fs/read_text_file"}, {"params", {{"sessionId", "x"}, {"path", "/etc/hosts"}}}}}},
                 {{"raw", R"({"jsonrpc":"2.0","id":4242,"result":{"stray":true}})"}},
                 acp_chunk("still here")}}});
    const auto reply = run("chat-r", "hello");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_NE(texts_of("chat-r").find("still here"), std::string::npos);
    bool refused = false;
    for (const auto& entry : logged())
        if (entry.contains("error"))
            refused = entry["error"]["code"] == -32601 &&
                      entry["error"]["message"].get<std::string>().find("fs/read_text_file is not offered by this app") !=
                          std::string::npos;
    EXPECT_TRUE(refused);
}

TEST_F(AcpScriptedChat, AnExitBetweenPromptAndResponseEndsTheTurn) {
    use_agent({{"prompt", {acp_chunk("partial"), {{"exit", 3}}}}});
    const auto started = std::chrono::steady_clock::now();
    const auto reply = run("chat-x", "hello");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    EXPECT_NE(texts_of("chat-x").find("partial"), std::string::npos);
    const auto kinds = kinds_of("chat-x");
    ASSERT_FALSE(kinds.empty());
    EXPECT_TRUE(kinds.back() == "error" || kinds.back() == "completed" || !reply.ok) << reply.value.dump();
}

// Two chats at once on two agents, each asking a permission: each confirm and every event of
// a chat carries that chat's own session id, and each answer reaches only its agent.
TEST_F(AcpScriptedChat, TwoChatsOnTwoAgentsKeepTheirOwnEventsAndAnswers) {
    const auto asking = [](const std::string& text) {
        return AcpChatJson{
            {"prompt",
             {{{"permission",
                {{"toolCall", {{"toolCallId", "t1"}, {"kind", "execute"}, {"title", "rm -rf build"}, {"rawInput", {{"command", "rm -rf build"}}}}},
                 {"options", {{{"kind", "allow_once"}, {"optionId", "yes"}, {"name", "Yes"}},
                              {{"kind", "reject_once"}, {"optionId", "no"}, {"name", "No"}}}}}}},
              acp_chunk(text)}}};
    };
    use_agents({{"agent-a", asking("from A")}, {"agent-b", asking("from B")}});
    auto a = run_later("chat-a", "agent-a");
    auto b = run_later("chat-b", "agent-b");
    ASSERT_TRUE(testing::eventually([&] { return confirms_of("chat-a").size() == 1 && confirms_of("chat-b").size() == 1; }));
    const AcpChatJson ask_a = confirms_of("chat-a")[0];
    EXPECT_EQ(ask_a["tool"], "Bash");
    EXPECT_EQ(ask_a["target"], "rm -rf build");
    EXPECT_EQ(call("bridge_answer", {{"requestId", ask_a["id"]}, {"allow", false}}).value, true);
    EXPECT_EQ(call("bridge_answer", {{"requestId", confirms_of("chat-b")[0]["id"]}, {"allow", true}}).value, true);
    ASSERT_TRUE(a.get().ok);
    ASSERT_TRUE(b.get().ok);
    for (const char* chat : {"chat-a", "chat-b"})
        for (const auto& e : events_of(chat)) EXPECT_EQ(e["sessionId"], chat) << e.dump();
    EXPECT_NE(texts_of("chat-a").find("from A"), std::string::npos);
    EXPECT_EQ(texts_of("chat-a").find("from B"), std::string::npos);
    EXPECT_NE(texts_of("chat-b").find("from B"), std::string::npos);
    const auto answer_of = [&](const std::string& id) {
        for (const auto& entry : logged(id))
            if (entry.contains("permission")) return entry["permission"]["outcome"];
        return AcpChatJson();
    };
    EXPECT_EQ(answer_of("agent-a"), AcpChatJson({{"outcome", "selected"}, {"optionId", "no"}})) << "No goes as the reject option";
    EXPECT_EQ(answer_of("agent-b"), AcpChatJson({{"outcome", "selected"}, {"optionId", "yes"}}));
}

}  // namespace
}  // namespace brind::bridge::chat_test
