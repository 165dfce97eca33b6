#include "mcp/mcp_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "mcp/connector_gallery.hpp"
#include "mcp/connector_listing.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/sign_in_commands.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

namespace brind::mcp {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

struct IdArgs {
    std::string id;
    static constexpr auto fields = std::tuple{field("id", &IdArgs::id)};
};
struct SetEnabledArgs {
    std::string id;
    bool on = false;
    static constexpr auto fields = std::tuple{field("id", &SetEnabledArgs::id), field("on", &SetEnabledArgs::on)};
};

struct AddArgs {
    std::string catalog;
    nlohmann::json values;
    static constexpr auto fields = std::tuple{field("catalog", &AddArgs::catalog), field("values", &AddArgs::values)};
};

// A lifecycle job: on the blocking pool (ending a server may wait for it), answering null.
template <class Job>
Result<Value> lifecycle_job(const CommandContext& ctx, std::string_view id, Job job) {
    return commands::settle_from_blocking_job(
        ctx, [data_dir = ctx.services().data_dir, id = std::string(text::trim(id)), job]() -> Result<Value> {
            TRY(job(data_dir, id));
            return Value(nullptr);
        });
}

}  // namespace

std::atomic<std::uint64_t>& sign_in_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

void register_mcp_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("mcp");
    register_sign_in_commands(dispatcher);
    r.add<commands::NoArgs>("connectors_cancel_sign_in", [](const CommandContext&, const commands::NoArgs&) -> Result<Value> {
        sign_in_generation().fetch_add(1);
        return Value(nullptr);
    });
    r.add<commands::NoArgs>("connectors_catalog", [](const CommandContext&, const commands::NoArgs&) -> Result<Value> {
        return connector_catalogue_json();
    });
    r.add<commands::NoArgs>("connectors_for_chat", [](const CommandContext&, const commands::NoArgs&) -> Result<Value> {
        return chat_connector_ids_json();
    });
    // Reads the credential store, which may wait for an unlock prompt: on the blocking pool.
    r.add<commands::NoArgs>("connectors_list", [](const CommandContext& ctx, const commands::NoArgs&) {
        return commands::settle_from_blocking_job(
            ctx, [data_dir = ctx.services().data_dir]() -> Result<Value> { return list_connectors(data_dir); });
    });
    r.add<AddArgs>("connectors_add", [](const CommandContext& ctx, const AddArgs& a) {
        return commands::settle_from_blocking_job(
            ctx, [data_dir = ctx.services().data_dir, catalog = std::string(text::trim(a.catalog)),
                  values = a.values]() -> Result<Value> {
                return connector_json(TRY(add_connector_from_catalogue(data_dir, catalog, values)));
            });
    });
    r.add<SetEnabledArgs>("connectors_set_enabled", [](const CommandContext& ctx, const SetEnabledArgs& a) {
        return lifecycle_job(ctx, a.id, [on = a.on](const DataDir& dir, const std::string& id) {
            return set_connector_enabled(dir, id, on);
        });
    });
    r.add<IdArgs>("connectors_restart", [](const CommandContext& ctx, const IdArgs& a) {
        return lifecycle_job(ctx, a.id, [](const DataDir& dir, const std::string& id) { return restart_connector(dir, id); });
    });
    r.add<IdArgs>("connectors_remove", [](const CommandContext& ctx, const IdArgs& a) {
        return lifecycle_job(ctx, a.id, [](const DataDir& dir, const std::string& id) { return remove_connector(dir, id); });
    });
    r.add<IdArgs>("connectors_sign_out", [](const CommandContext& ctx, const IdArgs& a) {
        return lifecycle_job(ctx, a.id, [](const DataDir& dir, const std::string& id) { return sign_out_connector(dir, id); });
    });
}

}  // namespace brind::mcp
