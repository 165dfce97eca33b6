#include "agent/turn/agent_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include "agent/step/model_call.hpp"
#include "agent/prompt/prompt_texts.hpp"
#include "approval/chat_side_guard.hpp"
#include "agent/run/run_setup.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "agent/step/step_outcome.hpp"
#include "agent/step/tool_groups.hpp"
#include "state/app_state.hpp"
#include "state/model_tables.hpp"
#include "state/paths.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using test::Page;
using test::text_reply;
using test::tool_reply;

// One turn against a WireServer reached as the custom provider "custom-wire".
struct RunFixture : test::LoopbackRun {
    std::filesystem::path workspace;

    explicit RunFixture(std::uint32_t max_steps = 50, std::string_view folder = "space")
        : workspace(home.root.path() / "work" / folder) {
        state::Settings s = test::loopback_settings(workspace);
        s.max_iterations = max_steps;
        app = state::AppState::create(s, std::nullopt);
        stop = services->runs->begin_run("sess-1");
    }

    AgentTurn turn(std::string prompt, AgentMode mode = AgentMode::auto_) {
        AgentTurn t;
        t.session_id = "sess-1";
        t.prompt = std::move(prompt);
        t.mode = mode;
        return t;
    }
    llm::ProviderResult<RunResult> run(const AgentTurn& t) { return run_agent(t, env()); }
    json messages(std::size_t request) { return server.requests().at(request).json()["messages"]; }
};

TEST(AgentRun, StreamsTheReplyAndReturnsItAsTheSummary) {
    RunFixture f;
    f.server.enqueue(text_reply({"All ", "done ", "here."}));

    auto result = f.run(f.turn("Say hello"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->summary, "All done here.");
    EXPECT_FALSE(result->partial);
    EXPECT_EQ(f.page.text_of("assistant_chunk"), "All done here.");

    ASSERT_EQ(f.server.requests().size(), 1u);
    const json msgs = f.messages(0);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_EQ(msgs[1], json({{"role", "user"}, {"content", "Say hello"}}));

    // The code side always has a folder; the default one is made for the user alone.
    struct stat st {};
    ASSERT_EQ(::stat(f.workspace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentRun, PutsTheSidesPromptFirst) {
    struct Case {
        AgentMode mode;
        std::vector<std::string_view> present;
        std::vector<std::string_view> absent;
    };
    const std::vector<Case> cases = {
        {AgentMode::auto_, {"working for the user on Linux.", k_secrecy, k_access, k_language, k_reminder}, {k_diagrams_chat}},
        {AgentMode::chat, {k_secrecy, k_diagrams_chat, k_reminder}, {k_access, k_linux_line}},
    };
    for (const auto& c : cases) {
        RunFixture f;
        f.server.enqueue(text_reply({"ok"}));
        auto t = f.turn("Hi there", c.mode);
        t.history = {llm::ChatMessage{.role = "user", .content = "earlier"},
                     llm::ChatMessage{.role = "assistant", .content = "before"}};
        ASSERT_TRUE(f.run(t));
        const json msgs = f.messages(0);
        ASSERT_EQ(msgs.size(), 4u);
        EXPECT_EQ(msgs[0]["role"], "system");
        EXPECT_EQ(msgs[1]["content"], "earlier");
        EXPECT_EQ(msgs[2]["content"], "before");
        EXPECT_EQ(msgs[3]["content"], "Hi there");
        const std::string prompt = msgs[0]["content"];
        for (auto piece : c.present) EXPECT_NE(prompt.find(piece), std::string::npos) << piece.substr(0, 40);
        for (auto piece : c.absent) EXPECT_EQ(prompt.find(piece), std::string::npos) << piece.substr(0, 40);
    }
}

TEST(AgentRun, ToolCallGetsTheMissingResultAndSteeringJoinsTheNextRequest) {
    RunFixture f;
    // The user steers while the first reply is being written.
    f.server.on_request([&](const brind::testing::WireRequest&) -> brind::testing::WireReply {
        if (f.server.requests().size() > 1) return text_reply({"Read it."});
        EXPECT_TRUE(f.services->runs->queue_steer_message("sess-1", "steer-1", "Also check b.txt", {}));
        return tool_reply({{"call_1", "read_file", {{"path", "a.txt"}}}});
    });

    auto result = f.run(f.turn("Read a.txt"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->summary, "Read it.");

    ASSERT_EQ(f.server.requests().size(), 2u);
    const json msgs = f.messages(1);
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[2]["role"], "assistant");
    EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["name"], "read_file");
    EXPECT_EQ(msgs[3]["role"], "tool");
    EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
    EXPECT_EQ(msgs[3]["content"], k_missing_tool_result);
    EXPECT_EQ(msgs[4], json({{"role", "user"}, {"content", "Also check b.txt"}}));

    const auto steered = f.page.of("steered");
    ASSERT_EQ(steered.size(), 1u);
    EXPECT_EQ(steered[0]["id"], "steer-1");
    EXPECT_EQ(steered[0]["text"], "Also check b.txt");
}

// The Chat side's prompt mentions connectors only while the Chat side is offered one of their tools.
TEST(AgentRun, ChatPromptNamesConnectorsWhileTheirToolsAreLive) {
    struct Case {
        AgentMode mode;
        std::size_t live_tools;
        bool mentioned;
    } cases[] = {{AgentMode::chat, 2, true}, {AgentMode::chat, 0, false}, {AgentMode::auto_, 2, false}};
    for (const auto& c : cases) {
        RunFixture f;
        RunHooks hooks;
        hooks.chat_connector_tool_count = [&](const TurnFacts&) { return c.live_tools; };
        f.services->hooks = std::make_shared<const RunHooks>(hooks);
        f.server.enqueue(text_reply({"ok"}));
        ASSERT_TRUE(f.run(f.turn("Hi", c.mode)));
        const std::string prompt = f.messages(0)[0]["content"];
        EXPECT_EQ(prompt.find(k_connectors_line) != std::string::npos, c.mentioned) << c.live_tools;
    }
}

// The desktop's own stop key joins the prompt of a full-control turn only when the hook names
// one; without it, or when the desktop cannot give control, no stop-key line is written.
TEST(AgentRun, FullControlPromptNamesTheStopKeyOnlyWhenTheHookGivesOne) {
    struct Case {
        std::optional<std::string> key;
        bool available;
        bool named;
    } cases[] = {{"Super+F12", true, true}, {std::nullopt, true, false}, {"Super+F12", false, false}};
    for (const auto& c : cases) {
        RunFixture f;
        state::Settings s = f.app->settings->snapshot();
        s.full_control = true;
        f.app = state::AppState::create(s, std::nullopt);
        RunHooks hooks;
        hooks.stop_key_label = [&] { return c.key; };
        hooks.full_control_available = [&] { return c.available; };
        f.services->hooks = std::make_shared<const RunHooks>(hooks);
        f.server.enqueue(text_reply({"ok"}));
        ASSERT_TRUE(f.run(f.turn("Hi")));
        const std::string prompt = f.messages(0)[0]["content"];
        EXPECT_EQ(prompt.find(stop_key_line("Super+F12")) != std::string::npos, c.named) << c.key.value_or("none");
    }
}

// The chat side's guards reach the tool phase; a file steered in mid-turn sets the flag that
// the chat holds local material. The code side has neither guard.
TEST(AgentRun, ChatTurnsCarryTheirGuardsAndSteeredFilesMarkLocalMaterial) {
    for (AgentMode mode : {AgentMode::chat, AgentMode::auto_}) {
        SCOPED_TRACE(mode == AgentMode::chat ? "chat side" : "code side");
        RunFixture f;
        std::shared_ptr<approval::LinkGuard> guard;
        bool has_path_guard = false, local_at_first_batch = true;
        RunHooks hooks;
        hooks.drive_tools = [&](std::span<const llm::ToolCall>, const StepContext& ctx,
                                std::vector<llm::ChatMessage>& history,
                                const StepResult&) -> llm::ProviderResult<ToolPhaseResult> {
            guard = ctx.link_guard;
            has_path_guard = ctx.chat_paths != nullptr;
            local_at_first_batch = guard && guard->has_local_material();
            std::vector<std::string> ids{"call_1"};
            fill_missing_tool_results(history, ids);
            return ToolPhaseResult{};
        };
        f.services->hooks = std::make_shared<const RunHooks>(hooks);
        const json file = {{"path", "/tmp/a.pdf"}, {"name", "a.pdf"}, {"kind", "file"}, {"mime", "application/pdf"},
                           {"size", 3}};
        f.server.on_request([&](const brind::testing::WireRequest&) -> brind::testing::WireReply {
            if (f.server.requests().size() > 1) return text_reply({"Done."});
            EXPECT_TRUE(f.services->runs->queue_steer_message("sess-1", "steer-1", "this file too", {file}));
            return tool_reply({{"call_1", "list_dir", {{"path", "."}}}});
        });
        AgentTurn t = f.turn("and https://b.org/page", mode);
        llm::ChatMessage earlier;
        earlier.role = "user";
        earlier.content = "see https://a.com/x.";
        // A compaction summary holds the model's words, not links the user gave.
        llm::ChatMessage summary = earlier;
        summary.content = "[Auto-compacted] The earlier conversation... https://summary.example/y";
        llm::ChatMessage reply = earlier;
        reply.role = "assistant";
        reply.content = "found https://model.example/z";
        t.history = {earlier, summary, reply};

        auto result = f.run(t);
        ASSERT_TRUE(result) << result.error().message();
        if (mode == AgentMode::chat) {
            ASSERT_TRUE(guard);
            EXPECT_TRUE(has_path_guard);
            EXPECT_EQ(guard->links(), (std::set<std::string>{"https://a.com/x", "https://b.org/page"}));
            EXPECT_FALSE(local_at_first_batch);
            EXPECT_TRUE(guard->has_local_material());
        } else {
            EXPECT_FALSE(guard);
            EXPECT_FALSE(has_path_guard);
        }
    }
}

// The user's link and the page asked for meet in one form: case of the host, a fragment and a
// trailing slash do not make them differ, while an address the user never gave stays shut.
TEST(AgentRun, AChatThatReadFilesOpensTheUsersLinksInAnyWriting) {
    RunFixture f;
    approval::ChatSideState state;
    RunHooks hooks;
    hooks.drive_tools = [&](std::span<const llm::ToolCall>, const StepContext& ctx,
                            std::vector<llm::ChatMessage>& history,
                            const StepResult&) -> llm::ProviderResult<ToolPhaseResult> {
        state = {ctx.link_guard, ctx.chat_paths};
        std::vector<std::string> ids{"call_1"};
        fill_missing_tool_results(history, ids);
        return ToolPhaseResult{};
    };
    f.services->hooks = std::make_shared<const RunHooks>(hooks);
    f.server.on_request([&](const brind::testing::WireRequest&) -> brind::testing::WireReply {
        if (f.server.requests().size() > 1) return text_reply({"Done."});
        return tool_reply({{"call_1", "read_page", {{"url", "https://example.com/a"}}}});
    });
    AgentTurn t = f.turn("summarise https://Example.com/a/#x against my notes", AgentMode::chat);
    t.chat_read_local = true;
    auto result = f.run(t);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(state.read_record && state.paths);
    ASSERT_TRUE(state.read_record->has_local_material());
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/a", true},
        {"https://EXAMPLE.com/a/", true},
        {"https://example.com/a#other", true},
        {"https://example.com/b", false},
        {"https://new.example/", false},
    };
    for (const auto& [url, open] : cases) {
        const auto refused = approval::chat_side_guard("read_page", json{{"url", url}}, state);
        EXPECT_EQ(!refused, open) << url;
        if (refused) EXPECT_EQ(refused->summary, "Not opened") << url;
    }
}

TEST(AgentRun, StopMidStreamEndsWithCancelled) {
    RunFixture f;
    brind::testing::WireReply stalled;
    stalled.headers = {{"content-type", "text/event-stream"}};
    stalled.steps = {brind::testing::WireStep::sse(test::chunk({{"role", "assistant"}, {"content", "Work"}})),
                     brind::testing::WireStep::stall()};
    f.server.enqueue(stalled);

    auto t = f.turn("Long job");
    auto running = std::async(std::launch::async, [&] { return f.run(t); });
    ASSERT_TRUE(f.server.wait_for_stalls(1));
    f.services->runs->request_run_stop("sess-1");
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
    EXPECT_EQ(f.server.requests().size(), 1u);
    f.server.release();
}

TEST(AgentRun, StepLimitAsksForAClosingSummaryWithoutTools) {
    struct Case {
        std::string closing;
        std::string summary;
    };
    for (const Case& c : {Case{"Did half of it.", "Did half of it."},
                          Case{"Finished.", "Stopped after 1 steps without a final summary."}}) {
        RunFixture f(1);
        f.server.enqueue(tool_reply({{"call_1", "grep", {{"pattern", "x"}}}}));
        f.server.enqueue(text_reply({c.closing}));

        auto result = f.run(f.turn("Find x"));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->summary, c.summary);

        ASSERT_EQ(f.server.requests().size(), 2u);
        const json body = f.server.requests()[1].json();
        EXPECT_FALSE(body.contains("tools"));
        EXPECT_EQ(body["messages"].back()["content"], std::string(k_run_step_limit_instruction) + "\n");
        const auto notices = f.page.of("notice");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["text"],
                  "Stopped at the 1-step limit. Raise \"Max steps per run\" in Settings to let a run go further, or "
                  "send a follow-up message to continue.");
    }
}

TEST(AgentRun, EmptyReplyEndsWithTheModelStoppedError) {
    RunFixture f;
    f.server.enqueue(text_reply({"  "}));
    auto result = f.run(f.turn("Do it"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), k_model_stopped_error);
}

TEST(AgentRun, FillsTheRecordsItsToolCallsShare) {
    for (AgentMode mode : {AgentMode::auto_, AgentMode::chat}) {
        const bool chat = mode == AgentMode::chat;
        SCOPED_TRACE(chat ? "chat side" : "code side");
        RunFixture f;
        std::optional<StepContext> seen;
        RunHooks hooks;
        hooks.tool_list = [](const TurnFacts&) {
            return json::array({json{{"type", "function"}, {"function", {{"name", "read_file"}}}},
                                json{{"type", "function"}, {"function", {{"name", "browser_open"}}}}});
        };
        hooks.tools_in_view = [](const json& tools, const LoadedToolGroups& groups) {
            return tools_in_view(tools, groups);
        };
        hooks.drive_tools = [&](std::span<const llm::ToolCall>, const StepContext& ctx,
                                std::vector<llm::ChatMessage>& history,
                                const StepResult&) -> llm::ProviderResult<ToolPhaseResult> {
            seen = ctx;
            std::vector<std::string> ids{"call_1"};
            fill_missing_tool_results(history, ids);
            return ToolPhaseResult{};
        };
        f.services->hooks = std::make_shared<const RunHooks>(hooks);
        f.server.on_request([&](const brind::testing::WireRequest&) -> brind::testing::WireReply {
            if (f.server.requests().size() > 1) return text_reply({"Done."});
            return tool_reply({{"call_1", "read_file", {{"path", "a.txt"}}}});
        });
        AgentTurn t = f.turn("look", mode);
        t.swarm = true;
        t.ephemeral = true;
        ASSERT_TRUE(f.run(t));
        ASSERT_TRUE(seen);

        std::vector<std::string> offered;
        const json first = f.server.requests().at(0).json();
        for (const auto& tool : first["tools"])
            offered.push_back(tool["function"]["name"]);
        const std::vector<std::string> expected =
            chat ? std::vector<std::string>{"read_file", "browser_open"} : std::vector<std::string>{"read_file", "load_tools"};
        EXPECT_EQ(offered, expected);
        EXPECT_EQ(seen->loaded_tool_groups->grouping_on, !chat);
        EXPECT_EQ(seen->tool_env.has_value(), !chat);
        if (!chat) {
            EXPECT_EQ(seen->tool_env->workspace_root, f.workspace.string());
            EXPECT_EQ(seen->tool_env->stop, seen->stop);
            EXPECT_EQ(seen->file_claims->project, f.workspace);
        }
        EXPECT_FALSE(seen->project_folder);
        EXPECT_FALSE(seen->owner);
        EXPECT_TRUE(seen->swarm_turn);
        EXPECT_TRUE(seen->ephemeral);
        EXPECT_FALSE(seen->crew_ran->load());
        EXPECT_EQ(seen->question_budget->load(), k_run_question_budget);
        EXPECT_TRUE(seen->own_key());  // the custom provider runs on the user's own key
    }
}

// The tools work in the folder itself: a name that is not UTF-8 has a look-alike whose name is
// its display text.
TEST(AgentRun, ToolsGetTheRealFolderOfANameThatIsNotUtf8) {
    RunFixture f(50, "caf\xe9");
    std::filesystem::create_directories(f.workspace.parent_path() / "caf\xef\xbf\xbd");
    std::optional<StepContext> seen;
    RunHooks hooks;
    hooks.tool_list = [](const TurnFacts&) {
        return json::array({json{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
    };
    hooks.drive_tools = [&](std::span<const llm::ToolCall>, const StepContext& ctx, std::vector<llm::ChatMessage>&,
                            const StepResult&) -> llm::ProviderResult<ToolPhaseResult> {
        seen = ctx;
        return fail("stop here");
    };
    f.services->hooks = std::make_shared<const RunHooks>(hooks);
    f.server.enqueue(tool_reply({{"call_1", "read_file", {{"path", "a.txt"}}}}));
    (void)f.run(f.turn("look"));
    ASSERT_TRUE(seen && seen->tool_env);
    EXPECT_EQ(std::filesystem::path(seen->tool_env->workspace_root), f.workspace);
}

TEST(AgentRun, ACallThatRanEarlyKeepsItsResult) {
    RunFixture f;
    std::atomic<int> dispatched = 0;
    RunHookParts parts;
    parts.tools.gate = [](std::string_view, const StepContext&,
                          const json&) -> llm::ProviderResult<std::optional<tools::ToolOutcome>> { return std::nullopt; };
    parts.tools.dispatch = [&](const std::optional<tools::ToolContext>& env, std::string_view name, const json& args,
                               const runtime::CancelToken&) {
        ++dispatched;
        EXPECT_TRUE(env);
        return tools::ToolOutcome{"Read", "contents of " + args.value("path", std::string()) + " via " +
                                              std::string(name),
                                  std::nullopt, true};
    };
    RunHooks hooks = build_run_hooks(std::move(parts));
    // The plain phase: what ran early is answered, nothing else runs, so a dispatch counts an early start.
    hooks.drive_tools = {};
    hooks.tool_list = [](const TurnFacts&) {
        return json::array({json{{"type", "function"}, {"function", {{"name", "read_file"}}}},
                            json{{"type", "function"}, {"function", {{"name", "write_file"}}}}});
    };
    f.services->hooks = std::make_shared<const RunHooks>(std::move(hooks));
    f.server.on_request([&](const brind::testing::WireRequest&) -> brind::testing::WireReply {
        if (f.server.requests().size() > 1) return text_reply({"Read it."});
        return tool_reply({{"call_1", "read_file", {{"path", "a.txt"}}}, {"call_2", "write_file", {{"path", "b"}}}});
    });
    ASSERT_TRUE(f.run(f.turn("read a.txt")));
    EXPECT_EQ(dispatched.load(), 1);  // write_file never starts early
    const json msgs = f.messages(1);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2]["tool_call_id"], "call_1");
    EXPECT_EQ(msgs[msgs.size() - 2]["content"], "contents of a.txt via read_file");
    EXPECT_EQ(msgs.back()["tool_call_id"], "call_2");
    EXPECT_EQ(msgs.back()["content"], std::string(k_missing_tool_result));
}

TEST(AgentRun, SetUpFailuresEndTheRunBeforeAnyRequest) {
    RunFixture f;
    brind::testing::TempDir scratch;
    const auto file = scratch.path() / "notes.txt";
    std::ofstream(file) << "x";
    f.home.env.set("OPENAI_API_KEY", nullptr);

    struct Case {
        std::string name;
        std::function<void(AgentTurn&)> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"known provider without key", [](AgentTurn& t) { t.provider = "openai"; t.model = "gpt-5"; },
         "Connect your OpenAI key first: open the model menu and choose Connect a provider."},
        {"custom provider removed", [](AgentTurn& t) { t.provider = "custom-gone"; },
         "This custom provider was removed. Add it again under Settings > Providers."},
        {"scoped project is a file",
         [&](AgentTurn& t) {
             t.scoped = true;
             t.project = file.string();
         },
         "this chat's project folder is gone (" + file.string() +
             "). Find it again with Locate folder in the Projects list."},
        {"working folder is a file", [](AgentTurn&) {},
         "could not create the working folder " + state::path_display_text(f.workspace)},
    };
    std::filesystem::create_directories(f.workspace.parent_path());
    std::ofstream(f.workspace) << "x";
    for (const auto& c : cases) {
        auto t = f.turn("Hi");
        c.edit(t);
        auto result = f.run(t);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(f.server.requests().empty());
}

// ---- effort at the start of a turn ------------------------------------------------------

TEST(RunEffort, StartingEffortFollowsSideModeAndHouseRules) {
    state::reset_model_tables_for_tests();
    struct Case {
        std::string name;
        EffortInputs in;
        std::string effort;
    };
    auto chat = [](std::optional<std::string> effort) {
        EffortInputs in;
        in.mode = AgentMode::chat;
        in.chat_effort = std::move(effort);
        in.prompt = "Tell me about the history of tea in one long paragraph please";  // 12 words
        in.key_found = true;
        return in;
    };
    auto house = [](std::string model, std::string effort) {
        EffortInputs in;
        in.mode = AgentMode::plan;  // no request adjustment
        in.settings_effort = std::move(effort);
        in.prompt = "Plan the build";
        in.house_model = std::move(model);
        return in;
    };
    EffortInputs focused = house("gpt-6-astra", "max");
    focused.mode = AgentMode::focused_edit;
    focused.key_found = true;
    EffortInputs video = house("gpt-6-astra", "high");
    video.prompt = "Make it (Video questions next: 1)";
    EffortInputs simple;
    simple.settings_effort = "high";
    simple.prompt = "thanks a lot";
    simple.key_found = true;
    EffortInputs with_fix = simple;
    with_fix.prompt = "please fix it";

    const std::vector<Case> cases = {
        {"chat without effort", chat(std::nullopt), "high"},
        {"chat Low", chat("Low"), "low"},
        {"chat fast is not a level name", chat("fast"), "high"},
        {"focused edit forces low", focused, "low"},
        {"video questions run low", video, "low"},
        {"kimi medium goes up on a tie", house("kimi-k3.1-house", "medium"), "high"},
        {"mimo low skips none", house("mimo-v2.6-flash", "low"), "high"},
        {"no list: none becomes low", house("gpt-6-astra", "none"), "low"},
        {"ceiling", house("kimi-k2.7-code-house", "max"), "high"},
        {"simple request steps down", simple, "medium"},
        {"work stem keeps effort", with_fix, "high"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_run_effort(c.in).effort, c.effort) << c.name;

    const auto lowered = choose_run_effort(simple);
    EXPECT_TRUE(lowered.lowered);
    EXPECT_EQ(lowered.requested, "high");
    EXPECT_FALSE(choose_run_effort(with_fix).lowered);
}

TEST(RunEffort, RequestClassifiers) {
    EXPECT_TRUE(is_visual_request("Build a 3D terrain demo"));
    EXPECT_TRUE(is_visual_request("make a GAME."));
    EXPECT_FALSE(is_visual_request("the endgame of chess"));
    EXPECT_EQ(effort_for_request("high", std::string(241, 'a'), 0), "high");
    EXPECT_EQ(effort_for_request("low", "thanks", 0), "low");
    EXPECT_EQ(effort_for_request("max", "thanks", 1), "max");
    EXPECT_EQ(effort_for_request("max", "see http://x", 0), "max");
    EXPECT_EQ(word_count(" one\u00a0two  three\n"), 3u);
}

// What the Chrome hooks say reaches the system message the model server receives: a link that
// is up, else an extension that is installed, else nothing of Chrome.
TEST(AgentRun, ThePromptSaysWhetherTheUsersChromeIsLinkedOrHasTheExtension) {
    struct Case {
        bool linked;
        bool installed;
        bool hooked;
        std::string_view note;
    } cases[] = {{true, false, true, k_chrome_connected_note},
                 {true, true, true, k_chrome_connected_note},
                 {false, true, true, k_chrome_extension_note},
                 {false, false, true, {}},
                 {true, true, false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.linked) + std::to_string(c.installed) + std::to_string(c.hooked));
        RunFixture f;
        RunHooks hooks;
        if (c.hooked) {
            hooks.chrome.link_connected = [&] { return c.linked; };
            hooks.chrome.extension_installed = [&] { return c.installed; };
        }
        f.services->hooks = std::make_shared<const RunHooks>(hooks);
        f.server.enqueue(text_reply({"ok"}));
        ASSERT_TRUE(f.run(f.turn("Hi")));
        const std::string prompt = f.messages(0)[0]["content"];
        for (std::string_view note : {k_chrome_connected_note, k_chrome_extension_note})
            EXPECT_EQ(prompt.find(note) != std::string::npos, note == c.note) << note.substr(0, 40);
    }
}

}  // namespace
}  // namespace brind::agent
