#include "llm/provider_models.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wire_server.hpp"
#include "platform/clock.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

namespace brind {
using brind::testing::WireReply;
using brind::testing::WireServer;
using nlohmann::ordered_json;

namespace {

constexpr const char* k_models_key = "sk-test-key";

std::string fixture_path(std::string_view name) {
    return std::string(BRIND_SOURCE_DIR) + "/tests/fixtures/wire/models/" + std::string(name) + ".json";
}

ordered_json entry(std::string id, std::string label, std::optional<std::uint64_t> context = std::nullopt) {
    ordered_json e;
    e["id"] = std::move(id);
    e["label"] = std::move(label);
    e["context"] = context ? ordered_json(*context) : ordered_json(nullptr);
    return e;
}

ordered_json ids_only(std::initializer_list<const char*> ids) {
    ordered_json out = ordered_json::array();
    for (auto id : ids) out.push_back(entry(id, id));
    return out;
}

// A private data folder, no keys from this machine (no variables, a credential store that
// cannot be reached), and every provider's model list pointed at a local server.
class ProviderModels : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", data_.path().c_str());
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brind-test-bus");
        for (auto var : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY",
                         "COMMAND_CODE_API_KEY", "MISTRAL_API_KEY"})
            env_.set(var, nullptr);
        secret_store::configure_shared({});
        std::filesystem::create_directories(app_dir());
        for (auto p : k_providers) llm::set_model_list_origin_for_tests(p, server_.base_url());
    }
    void TearDown() override {
        for (auto p : k_providers) llm::set_model_list_origin_for_tests(p, std::nullopt);
        secret_store::configure_shared({});
    }

    std::filesystem::path app_dir() const { return data_.path() / "com.tessevarn.brindlemarsh"; }
    void save_custom(const nlohmann::json& providers) {
        std::ofstream(app_dir() / "custom-providers.json") << providers.dump();
    }

    static constexpr const char* k_providers[] = {"openai",   "gemini", "anthropic", "openrouter", "commandcode",
                                                  "ollama",   "groq",   "opencode",  "mistral"};
    brind::testing::TempDir data_;
    brind::testing::ScopedEnv env_;
    WireServer server_;
};

TEST_F(ProviderModels, RecordedListsPerProvider) {
    for (const char* name : {"openai", "gemini", "anthropic", "openrouter", "commandcode", "ollama", "groq", "opencode"}) {
        SCOPED_TRACE(name);
        std::ifstream in(fixture_path(name));
        ASSERT_TRUE(in) << fixture_path(name);
        const ordered_json f = ordered_json::parse(in);
        WireServer server;
        llm::set_model_list_origin_for_tests(f["provider"].get<std::string>(), server.base_url());
        for (const auto& r : f["replies"]) server.enqueue(brind::testing::wire_reply_from_json(nlohmann::json::parse(r.dump())));

        auto result = llm::provider_models(f["provider"].get<std::string>(), std::string(k_models_key));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->dump(), f["expect"].dump());

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), f["requests"].size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto& want = f["requests"][i];
            EXPECT_EQ(requests[i].method, "GET");
            EXPECT_EQ(requests[i].target, want["target"].get<std::string>());
            if (want.contains("headers"))
                for (const auto& [h, v] : want["headers"].items()) EXPECT_EQ(requests[i].header(h), v.get<std::string>()) << h;
            if (want.contains("absent"))
                for (const auto& h : want["absent"]) EXPECT_EQ(requests[i].header(h.get<std::string>()), std::nullopt) << h;
        }
    }
}

TEST_F(ProviderModels, EachListingAsksTheAddressesItNames) {
    server_.on_request([](const brind::testing::WireRequest&) { return WireReply::json(200, {{"data", nlohmann::json::array()}}); });
    for (const char* name : k_providers) {
        SCOPED_TRACE(name);
        auto addresses = llm::model_list_addresses(name, std::nullopt);
        ASSERT_TRUE(addresses) << addresses.error().message();
        std::vector<std::string> want;
        if (addresses->key_check) want.push_back(*addresses->key_check);
        want.push_back(addresses->models);
        const std::size_t before = server_.requests().size();
        ASSERT_TRUE(llm::provider_models(name, std::string(k_models_key)));
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size() - before, want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(server_.base_url() + requests[before + i].target, want[i]);
    }
}

TEST_F(ProviderModels, FailedAnswersAreOneSentenceWithoutTheKey) {
    struct Case {
        WireReply reply;
        std::string error;  // empty: success with an empty list
    };
    const Case cases[] = {
        {WireReply::json(401, {{"error", {{"message", "Incorrect API key provided: sk-test-key"}}}}),
         "OpenAI refused this key."},
        {WireReply::json(403, {{"error", "forbidden"}}), "OpenAI refused this key."},
        {WireReply::json(402, {{"error", "insufficient_quota"}}),
         "OpenAI took the key, but the account has no credit left."},
        {WireReply::json(500, {{"error", "boom"}}), "OpenAI answered HTTP 500."},
        {WireReply::json(429, {{"error", "slow down"}}), "OpenAI answered HTTP 429."},
        {WireReply::text(200, "<html>sk-test-key</html>"), "OpenAI sent a list this app could not read."},
        {WireReply::text(200, R"({"data": [], "data": []})"), "OpenAI sent a list this app could not read."},
        // A list that is missing or not an array is a provider with no models yet.
        {WireReply::json(200, {{"object", "list"}}), ""},
        {WireReply::json(200, {{"data", {{"id", "gpt-5"}}}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        server_.enqueue(c.reply);
        auto result = llm::provider_models("openai", std::string(k_models_key));
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, ordered_json::array());
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(result.error().long_form().find(k_models_key), std::string::npos) << result.error().long_form();
    }
}

TEST_F(ProviderModels, ServerThatHangsUpIsUnreachable) {
    // Every connection is closed unanswered (a client may retry once on a fresh one).
    server_.on_request([](const brind::testing::WireRequest&) {
        WireReply r;
        r.no_response = true;
        return r;
    });
    auto result = llm::provider_models("openai", std::string(k_models_key));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Could not reach OpenAI. Check the connection and try again.");
    EXPECT_EQ(result.error().long_form().find(k_models_key), std::string::npos) << result.error().long_form();
}

TEST_F(ProviderModels, NoHeadWithinTwentySecondsIsNoAnswer) {
    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
    WireReply silent;
    silent.never_answer = true;
    server_.enqueue(silent);

    auto call = std::async(std::launch::async, [] { return llm::provider_models("openai", std::string(k_models_key)); });
    ASSERT_TRUE(server_.wait_for_requests(1));
    // Time moves only when told; keep moving it until the listing gives up.
    for (int i = 0; i < 400 && call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        clock.advance(llm::k_model_list_head_timeout);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = call.get();
    runtime::set_clock_for_tests(nullptr);
    server_.release();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "OpenAI did not answer.");
}

TEST_F(ProviderModels, ProviderAndKeyAreCheckedFirst) {
    const std::pair<const char*, const char*> refused[] = {
        {" brindlemarsh ", "brindlemarsh has no model list of its own."},
        {"glm", "glm has no model list of its own."},
        {"OpenAI", "OpenAI has no model list of its own."},
        {"custom-unsaved", "custom-unsaved has no model list of its own."},
    };
    for (auto [provider, message] : refused) {
        auto result = llm::provider_models(provider, std::string(k_models_key));
        ASSERT_FALSE(result) << provider;
        EXPECT_EQ(result.error().message(), message);
    }

    // A blank key falls back to the stored one; with none stored, the provider's own label.
    auto none = llm::provider_models(" anthropic ", std::string("   "));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No Anthropic key is connected.");
    EXPECT_EQ(llm::provider_models("openrouter", std::nullopt).error().message(), "No OpenRouter key is connected.");
    EXPECT_TRUE(server_.requests().empty());

    env_.set("ANTHROPIC_API_KEY", "  sk-env  ");
    server_.enqueue(WireReply::json(200, {{"data", nlohmann::json::array()}}));
    ASSERT_TRUE(llm::provider_models("anthropic", std::nullopt));
    server_.enqueue(WireReply::json(200, {{"data", nlohmann::json::array()}}));
    ASSERT_TRUE(llm::provider_models("anthropic", std::string(" sk-given ")));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-env");
    EXPECT_EQ(requests[1].header("x-api-key"), "sk-given");
}

TEST_F(ProviderModels, OpenRouterKeyCheckRefusalStopsTheListing) {
    server_.enqueue(WireReply::json(401, {{"error", {{"message", "No auth credentials found"}, {"code", 401}}}}));
    auto result = llm::provider_models("openrouter", std::string(k_models_key));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "OpenRouter refused this key.");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/key");
}

TEST_F(ProviderModels, GeneralListsSortNewestFirstAndReadEntriesLeniently) {
    nlohmann::json data = nlohmann::json::array({
        {{"id", "ten"}, {"created", 10}},
        {{"id", "no-created-a"}},
        {{"id", "thirty"}, {"created", 30}, {"name", "   "}},
        "not an object",
        {{"id", "   "}, {"created", 99}},
        {{"created", 98}},
        {{"id", "twenty"}, {"created", 20}, {"name", 5}, {"display_name", " Twenty "}},
        {{"id", " no-created-b "}, {"created", "5"}, {"context_length", -1}, {"context_window", 32768}},
        {{"id", "fraction"}, {"created", -4}, {"context_length", 1.5}},
    });
    server_.enqueue(WireReply::json(200, {{"object", "list"}, {"data", data}}));
    auto result = llm::provider_models("mistral", std::string(k_models_key));
    ASSERT_TRUE(result) << result.error().message();
    const ordered_json want = ordered_json::array({
        entry("thirty", "thirty"),
        entry("twenty", "Twenty"),
        entry("ten", "ten"),
        entry("no-created-a", "no-created-a"),
        entry("no-created-b", "no-created-b", 32768),
        entry("fraction", "fraction"),
    });
    EXPECT_EQ(result->dump(), want.dump());
    EXPECT_EQ(server_.requests().at(0).target, "/v1/models");
}

TEST_F(ProviderModels, AtMostThreeHundredModels) {
    nlohmann::json data = nlohmann::json::array();
    for (int i = 0; i < 450; ++i) data.push_back({{"id", "m" + std::to_string(i)}, {"created", i}});
    server_.enqueue(WireReply::json(200, {{"data", data}}));
    auto result = llm::provider_models("ollama", std::string(k_models_key));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 300u);
    EXPECT_EQ((*result)[0]["id"], "m449");
    EXPECT_EQ((*result)[299]["id"], "m150");
}

TEST_F(ProviderModels, CustomProvidersUseTheirAddressAndSavedIds) {
    WireServer custom;
    save_custom(nlohmann::json::array({
        {{"id", "custom-saved"}, {"name", "Saved"}, {"baseUrl", "  " + custom.base_url("/v1//") + " "},
         {"models", {"m1", "m2"}}},
        {{"id", "custom-bare"}, {"name", "Bare"}, {"baseUrl", custom.base_url("/api")}, {"models", nlohmann::json::array()}},
        {{"id", "custom-blank"}, {"name", "Blank"}, {"baseUrl", ""}, {"models", nlohmann::json::array()}},
        {{"id", "custom-blank-saved"}, {"name", "Blank saved"}, {"baseUrl", ""}, {"models", {"only"}}},
    }));

    // The endpoint lists m2 and m3: the saved m1 is appended, m2 is not repeated. No key was
    // stored or given, so none is sent.
    custom.enqueue(WireReply::json(200, {{"data", {{{"id", "m2"}}, {{"id", "m3"}, {"name", "Model 3"}}}}}));
    auto listed = llm::provider_models("custom-saved", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    ordered_json want = ordered_json::array({entry("m2", "m2"), entry("m3", "Model 3"), entry("m1", "m1")});
    EXPECT_EQ(listed->dump(), want.dump());
    EXPECT_EQ(custom.requests().at(0).target, "/v1/models");
    EXPECT_EQ(custom.requests().at(0).header("authorization"), std::nullopt);

    // The endpoint fails: the saved ids stand in, and no error is shown.
    custom.enqueue(WireReply::json(500, {{"error", "down"}}));
    listed = llm::provider_models("custom-saved", std::string("sk-custom"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(), ids_only({"m1", "m2"}).dump());
    EXPECT_EQ(custom.requests().at(1).header("authorization"), "Bearer sk-custom");

    // Without saved ids the endpoint's answer is the result, errors included.
    custom.enqueue(WireReply::json(401, {{"error", "nope"}}));
    EXPECT_EQ(llm::provider_models("custom-bare", std::nullopt).error().message(), "Custom provider refused this key.");
    EXPECT_EQ(custom.requests().at(2).target, "/api/models");

    EXPECT_EQ(llm::provider_models("custom-blank", std::nullopt).error().message(),
              "Could not reach Custom provider. Check the connection and try again.");
    listed = llm::provider_models("custom-blank-saved", std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(), ids_only({"only"}).dump());
}

}  // namespace

}  // namespace brind
