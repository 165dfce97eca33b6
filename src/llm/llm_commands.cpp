#include "llm/llm_commands.hpp"

#include "commands/dispatcher.hpp"
#include "llm/provider_models.hpp"

#include <nlohmann/json.hpp>

namespace brind::llm {
namespace {

using commands::field;

struct ProviderModelsArgs {
    std::string provider;
    std::optional<std::string> key;
    static constexpr auto fields = std::tuple{field("provider", &ProviderModelsArgs::provider),
                                              field("key", &ProviderModelsArgs::key)};
};

}  // namespace

void register_llm_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("llm");
    r.add<ProviderModelsArgs>("provider_models",
                              [](const commands::CommandContext&,
                                 const ProviderModelsArgs& a) -> Result<nlohmann::ordered_json> {
                                  return provider_models(a.provider, a.key);
                              });
}

}  // namespace brind::llm
