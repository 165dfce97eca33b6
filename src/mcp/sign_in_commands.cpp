#include "mcp/sign_in_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "mcp/oauth_sign_in.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

namespace brind::mcp {
namespace {

struct SignInArgs {
    std::string id;
    static constexpr auto fields = std::tuple{commands::field("id", &SignInArgs::id)};
};

}  // namespace

void register_sign_in_commands(commands::Dispatcher& dispatcher) {
    auto registrar = dispatcher.registrar("mcp");
    registrar.add<SignInArgs>("connectors_sign_in", [](const commands::CommandContext& ctx, const SignInArgs& a) {
        return commands::settle_from_blocking_job(
            ctx, [data_dir = ctx.services().data_dir, id = std::string(text::trim(a.id))]() -> Result<nlohmann::ordered_json> {
                TRY(connectors_sign_in_job(data_dir, id));
                return nlohmann::ordered_json(nullptr);
            });
    });
}

}  // namespace brind::mcp
