#include "bridge/copies/copies_commands.hpp"

#include <nlohmann/json.hpp>

#include "bridge/copies/copies.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"

namespace brind::bridge {
namespace {

using commands::CommandContext;
using commands::field;
using CopyValue = nlohmann::ordered_json;

constexpr std::string_view k_copies_module = "bridge";

struct CopyPossibleArgs {
    std::string folder;
    static constexpr auto fields = std::tuple{field("folder", &CopyPossibleArgs::folder)};
};
struct CopyStartArgs {
    std::string folder;
    std::string chat;
    static constexpr auto fields =
        std::tuple{field("folder", &CopyStartArgs::folder), field("chat", &CopyStartArgs::chat)};
};
struct CopyChatArgs {
    std::string chat;
    static constexpr auto fields = std::tuple{field("chat", &CopyChatArgs::chat)};
};
struct CopyDiscardArgs {
    std::string chat;
    std::optional<bool> force;
    static constexpr auto fields =
        std::tuple{field("chat", &CopyDiscardArgs::chat), field("force", &CopyDiscardArgs::force)};
};

CopyValue copy_info_value(const CopyInfo& info) { return CopyValue{{"path", info.path}, {"changed", info.changed}}; }

BridgeWaits copy_waits(const CommandContext& ctx) {
    return ctx.services().bridge ? ctx.services().bridge->waits : BridgeWaits{};
}

}  // namespace

void register_copy_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_copies_module);
    r.add<CopyPossibleArgs>("bridge_copy_possible", [](const CommandContext& ctx, const CopyPossibleArgs& a) {
        return commands::settle_from_blocking_job(
            ctx, [folder = a.folder]() -> Result<CopyValue> { return CopyValue(bridge_copy_possible(folder)); });
    });
    r.add<CopyStartArgs>("bridge_copy_start", [](const CommandContext& ctx, const CopyStartArgs& a) {
        return commands::settle_from_blocking_job(ctx, [a]() -> Result<CopyValue> {
            return copy_info_value(TRY(bridge_copy_start(a.folder, a.chat)));
        });
    });
    r.add<CopyChatArgs>("bridge_copy_status", [](const CommandContext& ctx, const CopyChatArgs& a) {
        return commands::settle_from_blocking_job(
            ctx, [chat = a.chat]() -> Result<CopyValue> { return copy_info_value(TRY(bridge_copy_status(chat))); });
    });
    r.add<CopyChatArgs>("bridge_copy_diff", [](const CommandContext& ctx, const CopyChatArgs& a) {
        return commands::settle_from_blocking_job(
            ctx, [chat = a.chat]() -> Result<CopyValue> { return CopyValue(TRY(bridge_copy_diff(chat))); });
    });
    r.add<CopyChatArgs>("bridge_copy_keep", [](const CommandContext& ctx, const CopyChatArgs& a) {
        return commands::settle_from_blocking_job(ctx, [chat = a.chat, waits = copy_waits(ctx)]() -> Result<CopyValue> {
            return CopyValue(TRY(bridge_copy_keep(chat, waits)));
        });
    });
    r.add<CopyDiscardArgs>("bridge_copy_discard", [](const CommandContext& ctx, const CopyDiscardArgs& a) {
        return commands::settle_from_blocking_job(ctx, [a, waits = copy_waits(ctx)]() -> Result<CopyValue> {
            TRY(bridge_copy_discard(a.chat, a.force.value_or(false), waits));
            return CopyValue(nullptr);
        });
    });
}

}  // namespace brind::bridge
