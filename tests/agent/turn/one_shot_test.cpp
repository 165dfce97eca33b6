// The one-shot model commands: their reply filters as tables, and the commands through the
// dispatcher against a loopback gateway and a loopback custom provider.
#include "agent/turn/one_shot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/bounded_call.hpp"
#include "agent/step_fixture.hpp"
#include "agent/turn/agent_commands.hpp"
#include "agent/run/run_registry.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/keyring_mode.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/secret_collection.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wire_server.hpp"
#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"
#include "state/credentials.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- reply filters --------------------------------------------------------------------------

TEST(PromptRewriteParse, ObjectsQuestionsAndCaps) {
    using Q = ClarifyingQuestion;
    const struct {
        const char* name;
        std::string reply;
        bool ask;
        std::optional<PromptRewrite> want;
    } cases[] = {
        {"prose and a fence", "Here it is:\n```json\n{\"text\": \"  Add a login page. \"}\n```\nDone.", false,
         PromptRewrite{"Add a login page.", {}}},
        {"questions when asking is not allowed", R"({"questions": [{"q": "Which pages?"}]})", false, std::nullopt},
        {"unusable questions fall back to the text",
         R"({"questions": [{"options": ["a"]}, {"q": "  "}, "x"], "text": "Rewrite"})", true,
         PromptRewrite{"Rewrite", {}}},
        {"three questions at most, four options each",
         R"({"questions": [{"q": "1", "options": ["a", "", 3, "b", "c", "d", "e"]}, {"q": "2", "options": "one"},
                           {"q": "3"}, {"q": "4"}, {"q": "5"}], "text": "ignored"})",
         true, PromptRewrite{std::nullopt, {Q{"1", {"a", "b", "c", "d"}}, Q{"2", {}}, Q{"3", {}}}}},
        {"no object", "I cannot help with that.", true, std::nullopt},
        {"braces the wrong way", "} oops {", true, std::nullopt},
        {"not JSON", "{text: nope}", true, std::nullopt},
        {"blank text", R"({"text": "   "})", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_prompt_rewrite(c.reply, c.ask), c.want) << c.name;
}

TEST(ProjectTopLevel, FoldersFirstHiddenAndBuildFoldersLeftOut) {
    testing::TempDir dir;
    for (const char* folder : {"src", ".git", "node_modules", "build"}) fs::create_directory(dir.path() / folder);
    for (const char* file : {"package.json", "README.md", ".env"}) std::ofstream(dir.path() / file) << "x";
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "link");
    EXPECT_EQ(describe_project_top_level(dir.path()),
              "The project's top level: src/, README.md, link, package.json");

    testing::TempDir hidden;
    std::ofstream(hidden.path() / ".hidden") << "x";
    EXPECT_EQ(describe_project_top_level(hidden.path()), "No project is open.");
    EXPECT_EQ(describe_project_top_level(std::nullopt), "No project is open.");
    EXPECT_EQ(describe_project_top_level(hidden.path() / "missing"), "No project is open.");

    testing::TempDir many;
    for (int i = 10; i < 60; ++i) std::ofstream(many.path() / ("f" + std::to_string(i))) << "x";
    const std::string line = describe_project_top_level(many.path());
    EXPECT_TRUE(line.ends_with("f48, f49")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 39);
}

TEST(SuggestionFilter, Cases) {
    const std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
    const std::string ninety = std::string(88, 'a') + " b";
    const struct {
        const char* name;
        std::string reply;
        std::vector<std::string> asked;
        std::optional<std::string> want;
    } cases[] = {
        {"NONE", "NONE", {}, std::nullopt},
        {"none", " none ", {}, std::nullopt},
        {"quoted NONE", "\"NONE\"", {}, std::nullopt},
        {"NONE in backticks", "`NONE`", {}, std::nullopt},
        {"a list dash", "- Add tests for the parser", {}, "Add tests for the parser"},
        {"bullet and curly quotes", "\u2022 \u201CAdd a dark mode\u201D", {}, "Add a dark mode"},
        {"first non-empty line only", "\n  \nSure, here is a suggestion:\nAdd tests", {}, "Sure, here is a suggestion:"},
        {"12 words", twelve, {}, twelve},
        {"13 words", twelve + " thirteen", {}, std::nullopt},
        {"90 characters", ninety, {}, ninety},
        {"91 characters", ninety + "c", {}, std::nullopt},
        {"a repeat of the user", "add TESTS", {"  Add tests "}, std::nullopt},
        {"Deploy never asked for", "Deploy it now", {"Fix the bug"}, std::nullopt},
        {"Deploy after deployment came up", "Deploy it now", {"Set up the deployment"}, "Deploy it now"},
        {"pushing is not a risky word", "Keep pushing on the parser", {}, "Keep pushing on the parser"},
        {"risky with nothing asked", "Delete the old logs", {}, std::nullopt},
        {"empty", "  \n ", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_suggestion(c.reply, c.asked), c.want) << c.name;
    EXPECT_EQ(suggestion_request({}, "done."),
              "Messages from the user, oldest first:\n\n\nThe end of the assistant's last reply:\ndone.");
    const std::vector<std::string> asked{" Fix it ", "Then test"};
    EXPECT_EQ(suggestion_request(asked, "ok"),
              "Messages from the user, oldest first:\n- Fix it\n- Then test\n\nThe end of the assistant's last "
              "reply:\nok");
}

TEST(MermaidExtract, FencesTagsAndKeywords) {
    const struct {
        const char* name;
        std::string reply;
        std::optional<std::string> want;
    } cases[] = {
        {"fence tagged mermaid with prose", "Here:\n```mermaid\nflowchart TD\n  A --> B\n```\nEnjoy.",
         "flowchart TD\n  A --> B"},
        {"no closing fence", "```mermaid\ngraph LR\nA-->B", "graph LR\nA-->B"},
        {"capital tag", "```Mermaid\nflowchart TD\nA-->B\n```", std::nullopt},
        {"plan note first", "%% plan: merge steps\nflowchart TD\nA-->B", "%% plan: merge steps\nflowchart TD\nA-->B"},
        {"prose before code", "Sure thing\nflowchart TD\nA-->B", std::nullopt},
        {"keyword with a suffix", "stateDiagram-v2\n[*] --> A", "stateDiagram-v2\n[*] --> A"},
        {"only notes", "%% nothing\n\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_mermaid_code(c.reply), c.want) << c.name;
}

TEST(OneShotPrompts, FirstSentences) {
    EXPECT_TRUE(improve_prompt_text().starts_with(
        "You rewrite a request a user is about to send to an AI coding assistant, so it is clear and complete for "
        "the project described."));
    EXPECT_TRUE(suggestion_prompt_text().starts_with(
        "You write the next message the user is likely to type to an AI coding assistant, based on the conversation "
        "so far."));
    EXPECT_TRUE(diagram_prompt_text().starts_with("You redraw one Mermaid diagram so it is simple and friendly to read."));
}

// ---- the commands ---------------------------------------------------------------------------

json usage_event(int prompt, int completion) {
    return {{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
            {"choices", json::array()},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

testing::WireReply answer(const std::string& text, int prompt = 30, int completion = 5) {
    std::vector<json> evs = {test::chunk({{"role", "assistant"}, {"content", ""}}), test::chunk({{"content", text}}),
                             test::chunk(json::object(), "stop")};
    if (prompt + completion > 0) evs.push_back(usage_event(prompt, completion));
    return testing::WireReply::events(evs);
}

// The model commands over a gateway and a custom provider that both point at one loopback
// server, with a scratch data home naming the custom provider.
struct OneShotCommands {
    testing::WireServer server;
    testing::TempDir home{"brind-oneshot"};
    testing::ScopedEnv env;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<llm::RuntimeKeys> keys = std::make_shared<llm::RuntimeKeys>();
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::unique_ptr<commands::Dispatcher> dispatcher;

    explicit OneShotCommands(std::string provider = std::string(state::k_gateway_provider),
                             std::string model = "gpt-6-astra", bool with_key = true) {
        env.set("HOME", home.path().c_str());
        env.set("XDG_DATA_HOME", home.path().c_str());
        env.set("OPENAI_API_KEY", nullptr);
        fs::create_directories(home.path() / "com.tessevarn.brindlemarsh");
        std::ofstream(home.path() / "com.tessevarn.brindlemarsh" / "custom-providers.json")
            << json::array({{{"id", "custom-wire"}, {"name", "Wire"}, {"baseUrl", server.base_url("/v1")},
                             {"models", json::array({"wire-model"})}}})
                   .dump();
        state::reset_model_tables_for_tests();
        llm::set_gateway_addresses_for_tests(server.base_url("/functions/v1/llm-proxy"),
                                             server.base_url("/functions/v1/llm-proxy"));
        state::Settings s = state::fresh_settings();
        s.provider = std::move(provider);
        s.model = std::move(model);
        state = state::AppState::create(s, std::nullopt);
        if (with_key) keys->store(state::k_gateway_provider, "gw-one-shot-key-0123");
        auto services = std::make_shared<commands::Services>(commands::Services{
            .state = state,
            .runtime_keys = keys,
            .runs = std::make_shared<RunRegistry>(),
            .record_call_usage = [this](std::string_view model, std::uint64_t, std::uint64_t,
                                        std::uint64_t) -> Result<void> {
                std::lock_guard lock(mutex);
                recorded.emplace_back(model);
                return {};
            }});
        dispatcher = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services);
        register_agent_commands(*dispatcher);
    }
    ~OneShotCommands() {
        llm::set_gateway_addresses_for_tests(std::nullopt, std::nullopt);
        state::reset_model_tables_for_tests();
    }

    shell::ReplyOutcome call(const std::string& name, json args) {
        auto settled = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto outcome = settled->get_future();
        shell::Invocation invocation;
        invocation.name = name;
        invocation.payload = std::move(args);
        invocation.webview_label = "main";
        invocation.reply = shell::Reply([settled](shell::ReplyOutcome o) { settled->set_value(std::move(o)); });
        EXPECT_TRUE(dispatcher->dispatch_invoke(std::move(invocation)));
        return outcome.get();
    }
    std::vector<std::string> usage() {
        std::lock_guard lock(mutex);
        return recorded;
    }
};

json improve_args(bool ask = true) {
    return {{"draft", "make login"}, {"kind", "feature"}, {"project", nullptr}, {"provider", nullptr},
            {"model", nullptr}, {"ask", ask}};
}

TEST(ImprovePromptCommand, RewritesThroughTheGateway) {
    OneShotCommands c;
    c.server.enqueue(answer(R"(Sure: {"text": "Add a login page with email and password."})"));
    const auto got = c.call("improve_prompt", improve_args(false));
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, nlohmann::ordered_json({{"text", "Add a login page with email and password."}}));
    const json body = c.server.requests().at(0).json();
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(improve_prompt_text()));
    EXPECT_EQ(body["messages"][1]["content"],
              "Kind of task: feature\nNo project is open.\nAsking is not allowed: always answer with the "
              "rewrite.\n\nThe request:\nmake login");
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(c.usage(), std::vector<std::string>{"gpt-6-astra"});

    // Questions keep their order of members; a reply with no tokens counted is not recorded.
    c.server.enqueue(answer(R"({"questions": [{"q": "Who signs in?", "options": ["staff"]}]})", 0, 0));
    const auto asked = c.call("improve_prompt", improve_args(true));
    EXPECT_EQ(asked.value.dump(), R"({"questions":[{"q":"Who signs in?","options":["staff"]}]})");
    EXPECT_EQ(c.usage().size(), 1u);
}

TEST(SuggestNextPromptCommand, FiltersTheReply) {
    OneShotCommands c;
    c.server.enqueue(answer("- Add tests for the login page"));
    const auto got = c.call("suggest_next_prompt",
                            {{"provider", nullptr}, {"model", nullptr}, {"asked", {"make login"}}, {"replyEnd", "Done."}});
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value, "Add tests for the login page");
    c.server.enqueue(answer("Deploy to production"));
    EXPECT_EQ(c.call("suggest_next_prompt", {{"asked", {"make login"}}, {"replyEnd", "Done."}}).value, nullptr);
}

TEST(OneShotCommands, NoRouteMeansNullWithoutACall) {
    {
        OneShotCommands own("openai", "gpt-6-astra");  // the user's own provider
        EXPECT_EQ(own.call("improve_prompt", improve_args()).value, nullptr);
        EXPECT_EQ(own.call("simplify_diagram", {{"code", "graph TD\nA-->B"}}).value, nullptr);  // no key of theirs
        EXPECT_TRUE(own.server.requests().empty());
    }
    {
        OneShotCommands not_house(std::string(state::k_gateway_provider), "some-other-model");
        EXPECT_EQ(not_house.call("suggest_next_prompt", {{"asked", json::array()}, {"replyEnd", ""}}).value, nullptr);
        EXPECT_TRUE(not_house.server.requests().empty());
    }
}

// A hand-moved clock whose time only passes once the server holds the awaited request, as it
// would in a real wait of many seconds: a call is given up only after its transfer is under
// way, never while the transfer is still starting up as the test process ends.
struct ServerPacedClock : runtime::Clock {
    runtime::ManualClock inner;
    const testing::WireServer& server;
    std::atomic<std::size_t> awaited{0};
    explicit ServerPacedClock(const testing::WireServer& s) : server(s) {}
    std::uint64_t wall_ms() const override { return inner.wall_ms(); }
    std::chrono::steady_clock::time_point mono() const override { return inner.mono(); }
    bool sleep_for(std::chrono::milliseconds duration, const runtime::CancelFlag* cancel) const override {
        EXPECT_TRUE(server.wait_for_requests(awaited.load()));
        return inner.sleep_for(duration, cancel);
    }
    std::chrono::milliseconds slept() const { return inner.slept(); }
};

TEST(OneShotCommands, TimeLimits) {
    const struct {
        const char* command;
        json args;
        std::chrono::seconds limit;
    } cases[] = {
        {"improve_prompt", improve_args(), k_improve_prompt_time_limit},
        {"suggest_next_prompt", {{"asked", json::array()}, {"replyEnd", ""}}, k_suggestion_time_limit},
        {"simplify_diagram", {{"code", "graph TD\nA-->B"}}, k_diagram_time_limit},
    };
    OneShotCommands c;
    ServerPacedClock clock(c.server);
    for (const auto& k : cases) {
        testing::WireReply silent;
        silent.never_answer = true;
        c.server.enqueue(silent);
        clock.awaited = c.server.requests().size() + 1;
        runtime::set_clock_for_tests(&clock);
        const auto before = clock.slept();
        const auto got = c.call(k.command, k.args);
        const auto slept = clock.slept() - before;
        runtime::set_clock_for_tests(nullptr);
        EXPECT_TRUE(got.ok) << k.command;
        EXPECT_EQ(got.value, nullptr) << k.command;
        EXPECT_GE(slept, std::chrono::milliseconds(k.limit)) << k.command;
        EXPECT_LT(slept, std::chrono::milliseconds(k.limit) + std::chrono::seconds(1)) << k.command;
    }
    c.server.release();
    EXPECT_TRUE(c.usage().empty());
}

// A client that takes a moment to unwind once its flag is raised, as a transfer being torn
// down does.
struct SlowToCancelClient : llm::ChatClient {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    runtime::CancelFlag* stop_on_start = nullptr;  // a run stopped once the call is under way
    llm::ClientKind kind() const override { return llm::ClientKind::chat_completions; }
    llm::ProviderResult<llm::ModelReply> stream(std::span<const llm::ChatMessage>, const json&, llm::StreamCallbacks,
                                                const runtime::CancelFlag* cancel) const override {
        if (stop_on_start) stop_on_start->raise();
        while (!cancel->wait_for(std::chrono::milliseconds(50))) {
        }
        const auto unwound = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < unwound) std::this_thread::yield();
        ended->store(true);
        return std::unexpected(llm::ProviderError(Error("cancelled")));
    }
};

TEST(OneShotCall, AGivenUpCallHasEndedBeforeTheCallerGoesOn) {
    // A call still running after its caller answered may outlive the program's statics at exit.
    auto client = std::make_shared<SlowToCancelClient>();
    const auto ended = client->ended;
    std::vector<llm::ChatMessage> messages(1);
    messages[0].role = "user";
    messages[0].content = "hi";
    EXPECT_FALSE(stream_within(std::move(client), messages, std::chrono::milliseconds(0), nullptr).has_value());
    EXPECT_TRUE(ended->load());

    runtime::CancelFlag stop;
    auto stopped = std::make_shared<SlowToCancelClient>();
    stopped->stop_on_start = &stop;
    const auto stopped_ended = stopped->ended;
    EXPECT_FALSE(stream_within(std::move(stopped), messages, std::chrono::hours(1), &stop).has_value());
    EXPECT_TRUE(stopped_ended->load());

    // A run stopped before the call starts none.
    auto never = std::make_shared<SlowToCancelClient>();
    const auto never_ended = never->ended;
    EXPECT_FALSE(stream_within(std::move(never), messages, std::chrono::hours(1), &stop).has_value());
    EXPECT_FALSE(never_ended->load());
}

TEST(SimplifyDiagramCommand, CustomProviderOnItsOwnEmptyKeyRecordsNoUsage) {
    OneShotCommands c("custom-wire", "wire-model", false);
    c.server.enqueue(answer("```mermaid\nflowchart TD\n  A(\"Start\") --> B(\"Done\")\n```"));
    const auto got = c.call("simplify_diagram", {{"code", "flowchart TD\nA-->B-->C"}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, "flowchart TD\n  A(\"Start\") --> B(\"Done\")");
    const testing::WireRequest request = c.server.requests().at(0);
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.json()["messages"][1]["content"], "Simplify this diagram:\n\nflowchart TD\nA-->B-->C");
    EXPECT_EQ(request.json()["messages"][0]["content"], std::string(diagram_prompt_text()));
    EXPECT_TRUE(c.usage().empty());

    // Through the gateway on the key typed for this run, the usage is recorded.
    OneShotCommands gateway;
    gateway.server.enqueue(answer("graph LR\nA-->B"));
    EXPECT_EQ(gateway.call("simplify_diagram", {{"code", "graph LR\nA-->B-->C"}}).value, "graph LR\nA-->B");
    EXPECT_EQ(gateway.usage(), std::vector<std::string>{"gpt-6-astra"});
}

// Inside scripts/test_keyring: a locked store is an error the page shows, never "no key".
// A blank run-only key is no key: the keyring is asked, and without an entry there is no
// route. It needs a real store to answer "no entry", so it runs beside the locked-store case.
TEST(KeyringOneShot, ABlankKeyWithNoStoredEntryMeansNull) {
    REQUIRE_KEYRING();
    OneShotCommands blank;
    blank.keys->store(state::k_gateway_provider, "   ");
    EXPECT_EQ(blank.call("improve_prompt", improve_args()).value, nullptr);
    EXPECT_TRUE(blank.server.requests().empty());
}

TEST(KeyringOneShot, LockedStoreFailsTheCommand) {
    REQUIRE_KEYRING();
    OneShotCommands c(std::string(state::k_gateway_provider), "gpt-6-astra", false);
    ASSERT_TRUE(state::save_secret_to_keyring(state::k_gateway_provider, "gw-stored-key-0123"));
    ASSERT_NO_FATAL_FAILURE(testing::lock_default_collection());
    const auto got = c.call("improve_prompt", improve_args());
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.value.is_string() && !got.value.get<std::string>().empty()) << got.value.dump();
    EXPECT_TRUE(c.server.requests().empty());
}

}  // namespace
}  // namespace brind::agent
