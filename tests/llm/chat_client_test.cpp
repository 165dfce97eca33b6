#include "llm/chat_client.hpp"
#include "llm/fusion.hpp"
#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"

#include "fixtures/wire_server.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brind::llm {
namespace {

state::ModelRoute route(std::string provider, std::string model) {
    state::ModelRoute r;
    r.provider = std::move(provider);
    r.model = std::move(model);
    r.effort = "high";
    return r;
}

TEST(ClientForModel, PicksTheClientByProviderAndModel) {
    struct Case {
        const char* provider;
        const char* model;
        ClientKind kind;
    };
    const Case cases[] = {
        {"anthropic", "anything", ClientKind::anthropic},
        {" anthropic ", "x", ClientKind::anthropic},
        {"opencode", "Claude-Sonnet-5", ClientKind::anthropic},
        {"opencode", "qwen3-coder", ClientKind::anthropic},
        {"opencodego", "CLAUDE-x", ClientKind::anthropic},
        {"opencode", "gpt-5", ClientKind::responses},
        {"opencode", "grok", ClientKind::responses},
        {"opencode-go", "muse-2", ClientKind::responses},
        {"opencode", "gro", ClientKind::chat_completions},
        {"opencode", "deepseek-v4", ClientKind::chat_completions},
        {"openai", "gpt-5", ClientKind::chat_completions},
        {"commandcode", "anthropic/claude-x", ClientKind::anthropic},
        {"commandcode", "claude-x", ClientKind::anthropic},
        {"commandcode", "gpt-5", ClientKind::chat_completions},
        {"gemini", "gemini-3-pro", ClientKind::gemini},
        {"custom-abc", "m", ClientKind::chat_completions},
        {"groq", "m", ClientKind::chat_completions},
        {"brindlemarsh", "m", ClientKind::chat_completions},
        {"glm", "m", ClientKind::chat_completions},
        {"fusion", "m", ClientKind::fusion},
    };
    for (const auto& c : cases) {
        auto client = client_for_model(route(c.provider, c.model), RuntimeKeys());
        ASSERT_TRUE(client) << c.provider << " " << c.model << ": " << client.error().message();
        EXPECT_EQ((*client)->kind(), c.kind) << c.provider << " " << c.model;
    }
}

TEST(ClientForModel, RefusesUnknownProvidersAndOpenCodeGemini) {
    auto unknown = client_for_model(route("Anthropic", "x"), RuntimeKeys());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown provider 'Anthropic'");
    auto gemini = client_for_model(route("opencodego", "Gemini-3"), RuntimeKeys());
    ASSERT_FALSE(gemini);
    EXPECT_EQ(gemini.error().message(),
              "OpenCode's Gemini models arrive in a later update; pick another model for now.");
}

TEST(ClientForModel, OneConfigCarriesTheRoute) {
    state::ModelRoute r = route("opencode", "gpt-5");
    r.key = "sk-route";
    r.effort = "high";
    r.session_id = "s-1";
    EXPECT_EQ(client_config(r), (ClientConfig{.provider = "opencode",
                                              .base_url = std::string(provider_base_url("opencode")),
                                              .api_key = "sk-route",
                                              .model = "gpt-5",
                                              .effort = "high",
                                              .opencode_session = "s-1"}));
    r = route("groq", "m");
    r.base_url = "http://127.0.0.1:9/v1";
    const ClientConfig groq = client_config(r);
    EXPECT_EQ(groq.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(groq.api_key, "");
    EXPECT_EQ(groq.opencode_session, std::nullopt);  // only the OpenCode providers get one
}

TEST(ClientForModel, BlankBaseAddressUsesTheProviderDefault) {
    EXPECT_EQ(base_url_for("deepseek", std::string("   ")), provider_base_url("deepseek"));
    EXPECT_EQ(base_url_for("deepseek", std::string(" http://x/ ")), " http://x/ ");
    EXPECT_EQ(base_url_for("deepseek", std::nullopt), provider_base_url("deepseek"));
}

TEST(OpencodeSession, UsesTheRouteIdOrMakesDistinctOnes) {
    auto r = route("OpenCodeGo ", "m");
    r.session_id = "  s-1 ";
    EXPECT_EQ(opencode_session_id(r), "s-1");
    r.session_id = "  ";
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        auto id = opencode_session_id(r);
        ASSERT_TRUE(id);
        EXPECT_TRUE(id->starts_with("brindlemarsh-"));
        ids.insert(*id);
    }
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(opencode_session_id(route("openai", "m")), std::nullopt);
}

TEST(ProviderState, ReplaysOnlyToTheClientAndModelThatMadeIt) {
    ChatMessage m;
    m.role = "assistant";
    m.provider_state = tag_provider_state(ClientKind::responses, "gpt-5", nlohmann::json::array({{{"id", "rs_1"}}}));
    const auto* same = provider_state_for(m, ClientKind::responses, "gpt-5");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(*same, nlohmann::json::array({{{"id", "rs_1"}}}));
    EXPECT_EQ(provider_state_for(m, ClientKind::chat_completions, "gpt-5"), nullptr);
    EXPECT_EQ(provider_state_for(m, ClientKind::responses, "gpt-5.1"), nullptr);
    m.provider_state = nlohmann::json{{"reasoning_content", "r"}};  // untagged: as it stands
    ASSERT_NE(provider_state_for(m, ClientKind::chat_completions, "x"), nullptr);
    m.provider_state.reset();
    EXPECT_EQ(provider_state_for(m, ClientKind::chat_completions, "x"), nullptr);
}

TEST(FusionCandidates, OpenRouterOnlyWithARuntimeKey) {
    auto r = route("fusion", "brindlemarsh-fusion");
    r.key = "k";
    r.session_id = "s";
    r.max_steps = 7;
    r.extended_effort = true;
    RuntimeKeys keys;
    auto two = fusion_candidates(r, keys);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].model, "space-bunny-free");
    EXPECT_EQ(two[0].key, "k");
    EXPECT_EQ(two[0].session_id, "s");
    EXPECT_EQ(two[0].max_steps, 7u);
    EXPECT_FALSE(two[0].extended_effort);
    EXPECT_EQ(two[0].base_url, std::nullopt);
    keys.store("OpenRouter", "or-key");
    auto three = fusion_candidates(r, keys);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].provider, "openrouter");
    EXPECT_EQ(three[2].key, "or-key");
}

TEST(FusionClient, NoCandidateMeansNoFreeModel) {
    FusionClient client({});
    auto reply = client.stream({}, nlohmann::json::array(), {}, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "no free model is available right now");
}

}  // namespace
}  // namespace brind::llm

// ---- the rotation against real servers ---------------------------------------------------


namespace brind::llm {
namespace {

using testing::WireReply;
using testing::WireServer;
using testing::WireStep;

state::ModelRoute candidate(const std::string& provider, const WireServer& server, const std::string& path) {
    state::ModelRoute r = route(provider, "free-model");
    r.key = "k";
    r.base_url = server.base_url(path);
    return r;
}

WireReply answer(const std::string& text) {
    return WireReply::events({{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}},
                              {{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}}});
}

TEST(FusionClient, SkipsFailuresBeforeOutputAndRemembersWhoAnswered) {
    WireServer a, b;
    a.on_request([](const testing::WireRequest&) { return WireReply::text(503, "busy"); });
    b.on_request([](const testing::WireRequest&) { return answer("from b"); });
    FusionClient client({candidate("opencode-go", a, "/v1"), candidate("openrouter", b, "/v1")});
    auto reply = client.stream({}, nlohmann::json::array(), {}, nullptr);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "from b");
    EXPECT_EQ(client.start(), 1u);
    auto again = client.stream({}, nlohmann::json::array(), {}, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(a.requests().size(), 1u);  // the second call started at the one that answered
}

TEST(FusionClient, KeepsTheBestRankedErrorWhenAllFail) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> candidates;  // provider, status
        std::string expected_leading;
    };
    const Case cases[] = {
        // An OpenCode Go failure (rank 2) beats a passing failure elsewhere (rank 1).
        {"opencode-go first", {{"opencode-go", 400}, {"opencode-go", 400}, {"openrouter", 503}}, "OpenCode Go returned 400"},
        // Among OpenCode Go failures a passing one (rank 3) wins; the first of equals stays.
        {"passing wins", {{"opencode-go", 401}, {"opencode-go", 503}, {"opencode-go", 502}}, "OpenCode Go returned 503"},
        {"plain elsewhere", {{"openrouter", 400}, {"openrouter", 429}}, "OpenRouter is busy (429)"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<WireServer>> servers;
        std::vector<state::ModelRoute> routes;
        for (const auto& [provider, status] : c.candidates) {
            servers.push_back(std::make_unique<WireServer>());
            const int s = status;
            servers.back()->on_request(
                [s](const testing::WireRequest&) { return WireReply::json(s, {{"error", {{"message", "no"}}}}); });
            routes.push_back(candidate(provider, *servers.back(), "/v1"));
        }
        FusionClient client(routes, 1);
        auto reply = client.stream({}, nlohmann::json::array(), {}, nullptr);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_TRUE(reply.error().message().starts_with(c.expected_leading)) << c.name << ": " << reply.error().message();
        EXPECT_EQ(client.start(), 0u) << c.name;
    }
}

TEST(FusionClient, AFailureAfterOutputIsNotRetried) {
    WireServer a, b;
    a.on_request([](const testing::WireRequest&) {
        WireReply r;
        r.headers = {{"content-type", "text/event-stream"}};
        r.steps = {WireStep::sse({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", "thinking"}}}}}}}),
                   WireStep::cut()};
        return r;
    });
    b.on_request([](const testing::WireRequest&) { return answer("from b"); });
    FusionClient client({candidate("opencode-go", a, "/v1"), candidate("opencode-go", b, "/v1")});
    std::string seen;
    StreamCallbacks cb;
    cb.on_reasoning = [&](std::string_view t) { seen += t; };
    auto reply = client.stream({}, nlohmann::json::array(), std::move(cb), nullptr);
    EXPECT_EQ(seen, "thinking");
    // Reasoning alone ends as an incomplete reply or an error; either way b is never asked.
    EXPECT_TRUE(b.requests().empty());
    EXPECT_EQ(client.start(), 0u);
}

}  // namespace
}  // namespace brind::llm
