// The provider descriptor table against the code that uses it: every built-in provider's
// base address is where its client sends a turn and where its model listing asks, as those
// clients and listings work the address out.
#include "llm/anthropic.hpp"
#include "llm/chat_client.hpp"
#include "llm/chat_completions.hpp"
#include "llm/gemini.hpp"
#include "llm/provider_models.hpp"
#include "llm/provider_request.hpp"
#include "llm/responses.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/url.hpp"
#include "state/model_route.hpp"
#include "state/providers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace brind {
namespace {

const std::vector<llm::ChatMessage> k_hello{{.role = "user", .content = "hi"}};

// The addresses the client would send a turn to (the gateway's client tries a second host
// before its own), or none for a client kind this test does not know.
std::vector<std::string> request_urls(const llm::ChatClient& client, std::string_view model) {
    if (dynamic_cast<const llm::GeminiClient*>(&client)) return {llm::gemini_request_url(model)};
    if (const auto* c = dynamic_cast<const llm::ChatCompletionsClient*>(&client))
        return llm::chat_completions_targets(c->config.provider, c->config.base_url);
    if (const auto* c = dynamic_cast<const llm::AnthropicClient*>(&client))
        return {llm::build_anthropic_request(*c, k_hello, nlohmann::json::array()).url};
    if (const auto* c = dynamic_cast<const llm::ResponsesClient*>(&client))
        return {llm::responses_post(*c, nlohmann::json::object()).url};
    return {};
}

// Models that pick each of the wire kinds the multi-API providers speak.
std::vector<std::string> models_for(const state::ProviderDescriptor& d) {
    std::vector<std::string> models{std::string(d.default_model)};
    if (d.wire == state::WireKind::opencode) models.insert(models.end(), {"claude-sonnet-4-5", "gpt-5"});
    if (d.wire == state::WireKind::commandcode) models.emplace_back("claude-sonnet-4-5");
    return models;
}

std::string origin_of(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed ? parsed->origin().serialize() : "unparsable: " + std::string(address);
}

}  // namespace

TEST(ProviderTable, EveryClientSendsUnderItsDescriptorAddress) {
    for (const auto& d : state::provider_descriptors()) {
        if (d.wire == state::WireKind::fusion) continue;  // it rotates over other providers' routes
        const std::string base = std::string(d.base_url) + "/";
        for (const auto& model : models_for(d)) {
            SCOPED_TRACE(std::string(d.id) + " with " + model);
            state::ModelRoute route;
            route.provider = std::string(d.id);
            route.model = model;
            route.key = "sk-table";
            const llm::RuntimeKeys no_run_keys;
            auto client = llm::client_for_model(route, no_run_keys);
            ASSERT_TRUE(client) << client.error().message();
            const auto urls = request_urls(**client, model);
            ASSERT_FALSE(urls.empty()) << "a client kind this test does not know";
            EXPECT_TRUE(std::ranges::any_of(urls, [&](const std::string& u) { return u.starts_with(base); }))
                << urls.front() << " is not under " << base;
        }
    }
}

TEST(ProviderTable, EveryListingAsksUnderItsDescriptorAddress) {
    for (const auto& d : state::provider_descriptors()) {
        if (d.id == state::k_gateway_provider || d.wire == state::WireKind::fusion) continue;  // no list of their own
        SCOPED_TRACE(d.id);
        auto addresses = llm::model_list_addresses(d.id, std::nullopt);
        ASSERT_TRUE(addresses) << addresses.error().message();
        EXPECT_TRUE(addresses->models.starts_with(std::string(d.base_url) + "/")) << addresses->models;
        if (addresses->key_check) {
            EXPECT_EQ(origin_of(*addresses->key_check), origin_of(d.base_url));
        }
    }
}

TEST(ProviderTable, EveryDescriptorAddressPassesTheAddressCheck) {
    for (const auto& d : state::provider_descriptors())
        EXPECT_TRUE(llm::check_http_address(d.base_url)) << d.id << " at " << d.base_url;
}

}  // namespace brind
