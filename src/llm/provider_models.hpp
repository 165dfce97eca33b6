#pragma once
// Asking a provider which models it offers: its own model-list endpoint, fetched with the
// user's key, filtered to the models the agent can use, each turned into {id, label,
// context}. Every failure is one short sentence the settings screens show as it stands;
// none of them ever carries the key.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"

namespace brind::llm {

// The longest the listing waits for the head of an answer (the body is not covered).
inline constexpr std::chrono::seconds k_model_list_head_timeout{20};
// The most entries taken from a provider's own list.
inline constexpr std::size_t k_model_list_cap = 300;


struct ProviderModel {
    std::string id;
    std::string label;
    std::optional<std::uint64_t> context;

    bool operator==(const ProviderModel&) const = default;
};

// The command: `provider` is trimmed; `key` is used when present and not blank, else the
// stored key. The result is an array of {"id", "label", "context"} objects in that key order.
Result<nlohmann::ordered_json> provider_models(std::string_view provider, std::optional<std::string> key);

// The addresses a provider's listing asks: the key check first where the provider has one,
// then the list. Built-in providers' come from their descriptor's base address
// (state/providers.hpp), with a test's origin override applied; a custom provider's from its
// saved address, which it must have.
struct ModelListAddresses {
    std::optional<std::string> key_check;
    std::string models;
};
Result<ModelListAddresses> model_list_addresses(std::string_view provider,
                                                const std::optional<std::string>& custom_base_url);

// One list item as a model entry: the item must be an object whose `id_key` holds non-blank
// text (trimmed for the id); the label is the first of `label_keys` holding text (trimmed;
// the id when blank or missing); the context the first of `context_keys` holding a
// non-negative whole number.
std::optional<ProviderModel> model_entry_from(const nlohmann::json& item, std::string_view id_key,
                                              std::initializer_list<std::string_view> label_keys,
                                              std::initializer_list<std::string_view> context_keys);

// Points a provider's model-list requests at another scheme and host (the paths stay), or
// back at the built-in address with nullopt. For the providers listed through their default
// base address, the override replaces that address's scheme and host.
void set_model_list_origin_for_tests(std::string_view provider, std::optional<std::string> origin);

}  // namespace brind::llm
