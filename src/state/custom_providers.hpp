#pragma once
// The user's own OpenAI-compatible providers: the records of custom-providers.json in the
// data folder, their reader and writer, and the provider catalogue that puts them beside the
// built-in descriptors so that one look-up serves both.

#include "platform/result.hpp"
#include "state/providers.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {

inline constexpr std::string_view k_custom_providers_file = "custom-providers.json";

struct CustomProvider {
    std::string id;
    std::string name;
    std::string base_url;  // baseUrl
    std::vector<std::string> models;

    bool operator==(const CustomProvider&) const = default;
};

// One record of the file or of the page: `id`, `name` and `baseUrl` required, `models` may
// be missing; other members are ignored.
Result<CustomProvider> custom_provider_from_json(const nlohmann::json& value);

// The page form: one compact object {id, name, baseUrl, models}.
std::string serialize_custom_provider(const CustomProvider& p);

// custom-providers.json in the data folder, read afresh at every call. A missing or
// unreadable file, or any element that does not fit, gives the empty list.
std::vector<CustomProvider> load_custom_providers();
std::vector<CustomProvider> load_custom_providers(const std::filesystem::path& data_dir);

// The saved provider with this id (trimmed; only "custom-" ids are looked up), or none.
std::optional<CustomProvider> custom_provider_by_id(std::string_view id);

// That provider's base address without trailing "/", or none.
std::optional<std::string> custom_provider_base_url(std::string_view id);

// Serialises changes of custom-providers.json within the process: hold it across the read,
// the change and the write, so that two saves never lose each other's record.
std::mutex& custom_providers_lock();

// Reads the list for a change (the caller holds custom_providers_lock). A file that exists
// but cannot be read as a list is first moved aside to "custom-providers.json.damaged-{ms}",
// so the next write cannot replace it; the list is then empty. An error when it cannot be
// moved aside.
Result<std::vector<CustomProvider>> load_custom_providers_for_change(const std::filesystem::path& data_dir);

// Writes the whole list (two-space indent, "[]" when empty) through the atomic writer,
// creating the data folder first. Errors: "create the data folder", "save custom providers".
Result<void> save_custom_providers(const std::filesystem::path& data_dir, const std::vector<CustomProvider>& list);

// The providers known at one moment: the built-in descriptor table and the saved custom
// providers, read from their file once, each as a ProviderDescriptor. Copies share the
// records, so a descriptor stays valid as long as any copy of its catalogue lives.
class ProviderCatalog {
public:
    // No custom providers.
    ProviderCatalog();
    explicit ProviderCatalog(std::vector<CustomProvider> customs);
    // Reads custom-providers.json in app_data_dir().
    static ProviderCatalog load();

    // The saved custom provider of that id (trimmed; "custom-" ids only), or nullptr. Its
    // descriptor: the record's id, name and base address (without trailing "/"), its first
    // model as default, chat completions, the user's own key (no variable), listed trimmed.
    const ProviderDescriptor* custom(std::string_view id) const;
    std::span<const ProviderDescriptor> customs() const;

    // The look-ups of providers.hpp against this catalogue: the credential-store secret when
    // present and not blank, else the key variable, else "" for a saved custom provider.
    Result<std::optional<std::string>> lookup_key(std::string_view id) const;
    std::optional<std::string> resolve_key(std::string_view id) const;

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

}  // namespace brind::state
