#include "llm/provider_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/closed_port.hpp"
#include "fixtures/wire_server.hpp"
#include "llm/anthropic.hpp"
#include "llm/chat_completions.hpp"
#include "llm/gemini.hpp"
#include "llm/responses.hpp"

namespace brind::llm {
namespace {

using brind::testing::WireReply;
using brind::testing::WireServer;
using nlohmann::json;

enum class Kind { chat, responses, anthropic, gemini };
constexpr Kind k_kinds[] = {Kind::chat, Kind::responses, Kind::anthropic, Kind::gemini};

const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::chat: return "chat completions";
        case Kind::responses: return "responses";
        case Kind::anthropic: return "anthropic";
        case Kind::gemini: return "gemini";
    }
    return "";
}

// Gemini has no base address of its own; it goes wherever the test points every Gemini client.
struct GeminiAddress {
    explicit GeminiAddress(std::string base) { set_gemini_base_url_for_tests(std::move(base)); }
    ~GeminiAddress() { set_gemini_base_url_for_tests(std::nullopt); }
};

std::unique_ptr<ChatClient> client_of(Kind kind, const std::string& base_url, const std::string& key) {
    auto fill = [&](auto client) -> std::unique_ptr<ChatClient> {
        client->config.api_key = key;
        client->http = shared_http_client();
        return client;
    };
    switch (kind) {
        case Kind::chat: {
            auto c = std::make_unique<ChatCompletionsClient>();
            c->config.provider = "custom-wire";
            c->config.base_url = base_url;
            c->config.model = "wire-model";
            return fill(std::move(c));
        }
        case Kind::responses: {
            auto c = std::make_unique<ResponsesClient>();
            c->config.provider = "opencode";
            c->config.base_url = base_url;
            c->config.model = "gpt-5";
            return fill(std::move(c));
        }
        case Kind::anthropic: {
            auto c = std::make_unique<AnthropicClient>();
            c->config.provider = "anthropic";
            c->config.base_url = base_url;
            c->config.model = "claude-sonnet-4-5";
            return fill(std::move(c));
        }
        case Kind::gemini: {
            auto c = std::make_unique<GeminiClient>();
            c->config.model = "gemini-2.5-flash";
            return fill(std::move(c));
        }
    }
    return nullptr;
}

std::vector<ChatMessage> hello() { return {ChatMessage{.role = "user", .content = "hi"}}; }

TEST(ProviderRequest, AnAddressThatIsNoHttpAddressFailsAtOnceNamingTheSetting) {
    struct Case {
        std::string base;
        std::string says;
    };
    const Case cases[] = {
        {"", "No address is set for "},
        {"   ", "No address is set for "},
        {"ftp://x/v1", "\"ftp://x/v1\", is not an http or https address"},
        {"http://[bad", "\"http://[bad\", is not an http or https address"},
        {"http://[::1", "is not an http or https address"},
        {"http://[nonsense]/v1", "is not an http or https address"},
        {"not an address", "is not an http or https address"},
        {"http:///v1", "is not an http or https address"},
        {"https://host:99999/v1", "is not an http or https address"},
        {"https://host:8x/v1", "is not an http or https address"},
        {" https://host/v1", "is not an http or https address"},
        {"https://us:pw@host:port/v1?key=sekrit", "\"https://***@host:port/v1?key=***\""},  // secrets stay hidden
    };
    for (Kind kind : k_kinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(kind)) + " at \"" + c.base + "\"");
            GeminiAddress gemini(c.base);
            auto reply = client_of(kind, c.base, "sk-wire-test-1234")->stream(hello(), json::array(), {}, nullptr);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().transient(), nullptr) << "a request that cannot be formed is never retried";
            const std::string& text = reply.error().message();
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_NE(text.find("base URL in Settings"), std::string::npos) << text;
            EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
        }
    }

    const std::pair<std::string_view, bool> addresses[] = {
        {"https://api.example.com/v1", true}, {"HTTP://127.0.0.1:8080", true}, {"http://[::1]:11434/v1", true},
        {"http://user:pw@host/v1?x=1", true}, {"https://host:/v1", true},      {"http://[fe80::1%25eth0]/", false},
        {"https://", false},                  {"http://host:65536/", false},    {"https://ho st/", false},
        {"file:///etc/passwd", false},        {"http:host/v1", false},          {"https:\\\\host/v1", false},
        {"http:////host/v1", false},          {"http://host\n/v1", false},      {"https://münchen.example/v1", true},
    };
    for (const auto& [url, usable] : addresses) EXPECT_EQ(check_http_address(url).has_value(), usable) << url;
}

TEST(ProviderRequest, AKeyWithAControlCharacterIsNeverSent) {
    WireServer server;
    GeminiAddress gemini(server.base_url());
    for (Kind kind : k_kinds) {
        for (const std::string key : {"sk-wire\x01test", "sk-wire\x7ftest", "sk-wire\ttest", "sk-wire\r\nx-evil: 1"}) {
            SCOPED_TRACE(std::string(name_of(kind)) + " with " + json(key).dump());
            auto reply = client_of(kind, server.base_url("/v1"), key)->stream(hello(), json::array(), {}, nullptr);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().transient(), nullptr);
            EXPECT_TRUE(reply.error().message().starts_with("The API key for ")) << reply.error().message();
            EXPECT_NE(reply.error().message().find("contains a control character"), std::string::npos);
            EXPECT_NE(reply.error().message().find("Settings, under API key"), std::string::npos);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(ProviderRequest, WithoutAKeyNoKeyHeaderGoesOut) {
    WireServer server;
    server.on_request([](const testing::WireRequest&) { return WireReply::json(200, json::object()); });
    GeminiAddress gemini(server.base_url());
    for (Kind kind : k_kinds) {
        SCOPED_TRACE(name_of(kind));
        const std::size_t before = server.requests().size();
        (void)client_of(kind, server.base_url("/v1"), "")->stream(hello(), json::array(), {}, nullptr);
        const auto requests = server.requests();
        ASSERT_GT(requests.size(), before);
        for (const char* header : {"authorization", "x-api-key", "x-goog-api-key"})
            EXPECT_EQ(requests[before].header(header), std::nullopt) << header;
    }
}

TEST(ProviderRequest, AnUnreachableAddressShowsNoLoginOrQueryValueInTheError) {
    const brind::testing::ClosedPort closed;
    const std::string base = "http://me:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/v1?key=sekrit";
    GeminiAddress gemini(base);
    for (Kind kind : k_kinds) {
        SCOPED_TRACE(name_of(kind));
        auto reply = client_of(kind, base, "sk-wire-test-1234")->stream(hello(), json::array(), {}, nullptr);
        ASSERT_FALSE(reply);
        ASSERT_NE(reply.error().transient(), nullptr) << reply.error().message();
        const std::string text = reply.error().long_form();
        EXPECT_NE(text.find("request failed"), std::string::npos) << text;
        EXPECT_NE(text.find("http://***@127.0.0.1:"), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
        EXPECT_EQ(reply.error().transient()->message.find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace brind::llm
