#include "commands/handlers.hpp"

#include "commands/agent_commands.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "commands/folders.hpp"
#include "commands/pickers.hpp"
#include "commands/projects.hpp"
#include "settings/key_commands.hpp"
#include "state/app_state.hpp"
#include "state/project_prefs.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {
namespace {

using Value = nlohmann::ordered_json;

std::string str(const Args& args, std::size_t i) { return args[i].get<std::string>(); }
std::optional<std::string> opt_str(const Args& args, std::size_t i) {
    if (args[i].is_null()) return std::nullopt;
    return args[i].get<std::string>();
}
Result<Value> null_or(Result<void> r) {
    if (!r) return fail(std::move(r).error());
    return Value(nullptr);
}

void register_key_commands(Dispatcher& d) {
    // Storing may wait for the user to unlock the keyring (up to the store's prompt time), so
    // it runs as a blocking job that answers the page when the store does.
    d.set_handler("save_api_key", [](const CommandContext& ctx, const Args& a) -> Result<Value> {
        return settle_from_blocking_job(ctx, [provider = str(a, 0), key = str(a, 1)]() -> Result<Value> {
            return null_or(settings::save_api_key(provider, key));
        });
    });
    d.set_handler("clear_api_key", [](const CommandContext&, const Args& a) -> Result<Value> {
        return null_or(settings::clear_api_key(str(a, 0)));
    });
    d.set_handler("set_runtime_key", [](const CommandContext&, const Args& a) -> Result<Value> {
        auto key = opt_str(a, 1);
        settings::set_runtime_key(state::app_state(), str(a, 0),
                                  key ? std::optional<std::string_view>(*key) : std::nullopt);
        return Value(nullptr);
    });
    d.set_handler("api_key_state", [](const CommandContext&, const Args& a) -> Result<Value> {
        return settings::api_key_state(state::app_state(), str(a, 0));
    });
    d.set_handler("get_api_key_status", [](const CommandContext&, const Args& a) -> Result<Value> {
        return Value(TRY(settings::get_api_key_status(state::app_state(), str(a, 0))));
    });
}

void register_project_commands(Dispatcher& d) {
    d.set_handler("project_safety_hints", [](const CommandContext&, const Args& a) -> Result<Value> {
        return state::safety_hints_json(state::project_safety_hints(str(a, 0)));
    });
}

}  // namespace

std::atomic<std::uint64_t>& sign_in_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

void register_builtin_handlers(Dispatcher& dispatcher) {
    dispatcher.set_handler("connectors_cancel_sign_in", [](const CommandContext&, const Args&) -> Result<Value> {
        sign_in_generation().fetch_add(1);
        return Value(nullptr);
    });
    register_key_commands(dispatcher);
    register_project_commands(dispatcher);
    register_project_handlers(dispatcher);
    register_folder_handlers(dispatcher);
    register_picker_handlers(dispatcher);
    register_model_commands(dispatcher);
    register_turn_commands(dispatcher);
    register_turn_control_commands(dispatcher);
}

}  // namespace brind::commands
