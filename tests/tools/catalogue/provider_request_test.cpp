// The whole catalogue through each provider client's request builder to a loopback server that
// checks each request the way the provider's API would: every tool present under a name the API
// allows, each argument schema arriving exactly as the catalogue built it.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "fixtures/wire_server.hpp"
#include "llm/anthropic.hpp"
#include "llm/chat_completions.hpp"
#include "llm/gemini.hpp"
#include "llm/http_client.hpp"
#include "llm/responses.hpp"
#include "tools/catalogue/catalogue_test_support.hpp"

namespace brind::tools {
namespace {

using brind::testing::WireReply;
using brind::testing::WireRequest;
using brind::testing::WireServer;
using nlohmann::json;

json success_reply(const std::string& provider_folder, const std::string& fixture) {
    return brind::testing::load_json_file(std::string(BRIND_SOURCE_DIR) + "/tests/fixtures/wire/" + provider_folder +
                                          "/" + fixture + ".json")["reply"];
}

// One wire format: where the tools stand in a request body and how one tool reads.
struct WireFormat {
    const char* label;
    std::function<const json*(const json& body)> tools;
    std::function<std::pair<json, json>(const json& tool)> name_and_schema;
};

const WireFormat k_chat{"chat completions",
                        [](const json& b) { return b.contains("tools") ? &b["tools"] : nullptr; },
                        [](const json& t) {
                            EXPECT_EQ(t.value("type", ""), "function");
                            return std::pair{t["function"]["name"], t["function"]["parameters"]};
                        }};
const WireFormat k_responses{"responses", [](const json& b) { return b.contains("tools") ? &b["tools"] : nullptr; },
                             [](const json& t) {
                                 EXPECT_EQ(t.value("type", ""), "function");
                                 return std::pair{t["name"], t["parameters"]};
                             }};
const WireFormat k_anthropic{"anthropic", [](const json& b) { return b.contains("tools") ? &b["tools"] : nullptr; },
                             [](const json& t) { return std::pair{t["name"], t["input_schema"]}; }};
const WireFormat k_gemini{"gemini",
                          [](const json& b) -> const json* {
                              if (!b.contains("tools") || !b["tools"].is_array() || b["tools"].size() != 1) return nullptr;
                              return &b["tools"][0]["functionDeclarations"];
                          },
                          [](const json& t) { return std::pair{t["name"], t["parametersJsonSchema"]}; }};

// What the API would refuse, as one text; empty when the request would be taken.
std::string refusal(const WireFormat& format, const WireRequest& request, const json& catalogue) {
    json body;
    try {
        body = request.json();
    } catch (const std::exception& e) {
        return std::string("body is not JSON: ") + e.what();
    }
    const json* tools = format.tools(body);
    if (!tools || !tools->is_array()) return "no tools array";
    if (tools->size() != catalogue.size()) return "tools sent: " + std::to_string(tools->size());
    // The function names every one of these APIs takes: 1 to 64 of a-z, A-Z, 0-9, "_" and "-".
    const auto allowed_name = [](const std::string& n) {
        return !n.empty() && n.size() <= 64 && std::all_of(n.begin(), n.end(), [](unsigned char ch) {
                   return std::isalnum(ch) || ch == '_' || ch == '-';
               });
    };
    std::set<std::string> seen;
    for (std::size_t i = 0; i < tools->size(); ++i) {
        const auto [name, schema] = format.name_and_schema((*tools)[i]);
        if (!name.is_string() || !allowed_name(name.get<std::string>())) return "bad name " + name.dump();
        if (!seen.insert(name.get<std::string>()).second) return "duplicate name " + name.dump();
        if (!schema.is_object() || schema.value("type", "") != "object") return name.dump() + ": schema is not an object schema";
        const json& want = catalogue[i]["function"]["parameters"];
        if (schema != want) return name.dump() + ": schema changed on the way: " + schema.dump();
    }
    return "";
}

struct ClientCase {
    const WireFormat* format;
    const char* fixture_folder;
    const char* fixture;
    std::function<std::unique_ptr<llm::ChatClient>(const WireServer&)> make;
};

template <typename Client>
std::unique_ptr<llm::ChatClient> make_client(const WireServer& server, const char* provider, const char* model,
                                             const char* path) {
    auto c = std::make_unique<Client>();
    c->config.provider = provider;
    c->config.api_key = "sk-wire-test";
    c->config.model = model;
    c->config.base_url = server.base_url(path);
    c->config.effort = "high";
    c->http = llm::shared_http_client();
    return c;
}

TEST(CatalogueOnTheWire, EveryProviderClientSendsTheWholeCatalogueIntact) {
    MediaModelSource media;
    media.install([] {
        return json::array({json{{"makes", {"image"}}, {"models", {{{"kind", "image"}, {"id", "img-1"}}}}}});
    });
    const json catalogue = build_tool_catalogue(media);
    ASSERT_EQ(catalogue.size(), 59u);

    const ClientCase cases[] = {
        {&k_chat, "chat", "text_streamed",
         [](const WireServer& s) { return make_client<llm::ChatCompletionsClient>(s, "custom-wire", "gpt-5.4-mini", "/v1"); }},
        {&k_responses, "responses", "text_and_reasoning",
         [](const WireServer& s) { return make_client<llm::ResponsesClient>(s, "openai", "gpt-5", "/v1"); }},
        {&k_anthropic, "anthropic", "text",
         [](const WireServer& s) { return make_client<llm::AnthropicClient>(s, "anthropic", "claude-sonnet-4-5", "/v1"); }},
        {&k_gemini, "gemini", "two_text_parts",
         [](const WireServer& s) {
             llm::set_gemini_base_url_for_tests(s.base_url());
             return make_client<llm::GeminiClient>(s, "gemini", "gemini-2.5-flash", "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format->label);
        WireServer server;
        const json ok = success_reply(c.fixture_folder, c.fixture);
        std::string refused;
        server.on_request([&](const WireRequest& request) {
            refused = refusal(*c.format, request, catalogue);
            if (!refused.empty()) return WireReply::json(400, json{{"error", {{"message", refused}}}});
            return brind::testing::wire_reply_from_json(ok);
        });
        const auto client = c.make(server);
        const std::vector<llm::ChatMessage> messages = {llm::ChatMessage{.role = "user", .content = "Hi"}};
        const auto reply = client->stream(messages, catalogue, {}, nullptr);
        llm::set_gemini_base_url_for_tests(std::nullopt);
        EXPECT_EQ(refused, "");
        EXPECT_TRUE(reply.has_value());
        ASSERT_GE(server.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace brind::tools
