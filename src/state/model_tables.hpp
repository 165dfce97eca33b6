#pragma once
// Per-model data of the gateway that the page delivers at run time (house settings, alias
// labels, usage multiples), the static identity table of known models and the routing of a
// run to its provider.
//
// Each run-time table is process-wide, starts empty, has its own mutex and is replaced
// whole. No lookup holds two table locks at once.

#include "state/custom_providers.hpp"
#include "state/providers.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::state {

struct Settings;

struct HouseSettings {
    std::optional<std::pair<double, double>> pace;   // minimum, maximum
    std::optional<std::pair<double, double>> fast;   // minimum, maximum of the fast mode
    std::optional<std::array<double, 3>> prices;     // input, output, cache-read per million
    std::vector<std::string> efforts;

    bool operator==(const HouseSettings&) const = default;
};

struct AliasLabel {
    std::string label;
    std::optional<std::string> company;

    bool operator==(const AliasLabel&) const = default;
};

// Replace a table's whole content in one step. Replacing the house settings also sets
// house_settings_loaded for good.
void replace_house_settings(std::map<std::string, HouseSettings> table);
void replace_alias_labels(std::map<std::string, AliasLabel> table);
void replace_alias_multiples(std::map<std::string, double> table);
// Alias id -> output pace in tokens per second.
void replace_alias_paces(std::map<std::string, double> table);

// Whether house settings have been delivered once.
bool house_settings_loaded();

// Empties the four tables and clears the loaded flag (tests only).
void reset_model_tables_for_tests();

// A copy of the model's house settings (the id is trimmed), or none.
std::optional<HouseSettings> house_settings_for(std::string_view model);

// The alias's pace in tokens per second (the id is trimmed), or none.
std::optional<double> alias_pace_for(std::string_view model);

// True when the model's house settings have a fast range, otherwise true only for the
// built-in fast-mode ids.
bool supports_fast_mode(std::string_view model);

// The model's usage multiple; 1.0 for a model that is neither priced in the house settings
// nor a house-model row.
double alias_multiple_for(std::string_view model);

// The row's label and company, as replaced by the alias-label table.
std::string alias_label_for(const HouseModel& row);
std::string alias_company_for(const HouseModel& row);

struct ModelIdentity {
    std::string label;
    std::string company;

    bool operator==(const ModelIdentity&) const = default;
};

// The display label and company of a model on a provider, or none (always none for a
// provider that is_known_provider accepts).
std::optional<ModelIdentity> model_identity_for(std::string_view provider, std::string_view model);

struct ProviderModelChoice {
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;

    bool operator==(const ProviderModelChoice&) const = default;
};

// The provider, model and base address a run goes to, from the turn's overrides and the
// settings. A house model on a provider without a key goes to the gateway. The custom
// providers are those of `providers`; the first form reads them from their file.
ProviderModelChoice resolve_provider_and_model(const std::optional<std::string>& provider_override,
                                               const std::optional<std::string>& model_override,
                                               const Settings& settings);
ProviderModelChoice resolve_provider_and_model(const std::optional<std::string>& provider_override,
                                               const std::optional<std::string>& model_override,
                                               const Settings& settings, const ProviderCatalog& providers);

// Whether the id names a provider the program knows: the built-in ids (exact), "opencodego"
// and the preset ids (trimmed), or a saved custom provider.
bool provider_exists(std::string_view id);

}  // namespace brind::state
