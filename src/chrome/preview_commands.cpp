#include "chrome/preview_commands.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/deferred.hpp"

namespace brind::chrome {

namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

struct LinkPreviewArgs {
    std::string url;
    static constexpr auto fields = std::tuple{field("url", &LinkPreviewArgs::url)};
};
struct SiteIconArgs {
    std::string host;
    static constexpr auto fields = std::tuple{field("host", &SiteIconArgs::host)};
};

}  // namespace

// link_preview is meant for the order form of the boosting service, which this program does
// not have: no control of the page calls it yet, though the page can reach it like any command.
void register_preview_commands(commands::Dispatcher::Registrar& r, LinkPreviewServices services) {
    auto shared = std::make_shared<const LinkPreviewServices>(std::move(services));
    r.add<LinkPreviewArgs>("link_preview", [shared](const CommandContext& ctx, const LinkPreviewArgs& a) -> Result<Value> {
        return commands::settle_from_blocking_job(
            ctx, [shared, url = a.url]() -> Result<Value> { return link_preview_json(link_preview(*shared, url)); });
    });
    r.add<SiteIconArgs>("site_icon", [shared](const CommandContext& ctx, const SiteIconArgs& a) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, [shared, host = a.host]() -> Result<Value> {
            auto icon = site_icon(*shared, host);
            return icon ? Value(std::move(*icon)) : Value(nullptr);
        });
    });
}

}  // namespace brind::chrome
