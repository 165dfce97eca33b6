#pragma once
// The command dispatcher: the one handler the shell calls for every command the page invokes.
// It finds the command's row by exact name, decodes the arguments by key in the row's order
// into the handler's argument struct, runs the handler on the calling thread (synchronous
// commands) or as a task through the spawner (asynchronous ones), and settles the
// invocation's reply once.
//
// Each module attaches the handlers of the commands it owns through a registrar tagged with
// its name:
//   auto r = dispatcher.registrar("settings");
//   r.add<SetRuntimeKeyArgs>("set_runtime_key", [](const CommandContext& ctx, const SetRuntimeKeyArgs& a) ...);

#include "commands/command_args.hpp"
#include "commands/command_table.hpp"
#include "commands/services.hpp"
#include "platform/result.hpp"
#include "shell/invocation.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brind::commands {

// Settles a known command whose handler has not been attached.
inline constexpr std::string_view k_not_available_suffix = " is not available in this build yet";

// The computer-use overlay's window may call only its own commands (and stop the agent); its
// commands answer no other window, since a main page calling cu_ready would hide the real
// pointer with nothing drawn in its place.
inline constexpr std::string_view k_overlay_window_label = "cu-overlay";
inline constexpr std::string_view k_overlay_commands[] = {"cu_cursor", "cu_screens", "cu_ready", "cu_quiet",
                                                          "cu_stop_area", "cu_stop"};
// The small Stop window, shown where no overlay can be: it may only stop.
inline constexpr std::string_view k_stop_window_label = "cu-stop";
inline constexpr std::string_view k_overlay_only_text = "only the computer-use overlay may call this";
inline constexpr std::string_view k_not_for_overlay_text = "the computer-use overlay may not call this";
// The refusal for a call from `webview_label`, or nothing when the call may go on.
std::optional<std::string_view> window_refusal(std::string_view webview_label, std::string_view command);
std::string not_available_text(std::string_view name);  // "Command {name} is not available in this build yet"

// The one argument error: "invalid args `{key}` for command `{name}`: {error}".
Error invalid_args_error(const CommandSpec& spec, std::string_view key, const Error& error);

// What a handler may use besides its page arguments.
struct CommandContext {
    std::shared_ptr<const Services> shared_services;  // never null while a handler runs
    std::string webview_label;             // the calling web view ("main", ...)
    const CommandSpec* command = nullptr;  // the row being served
    shell::Reply reply;                    // the call's one-shot reply (see defer)

    const Services& services() const { return *shared_services; }

    // Takes over the reply: a handler that starts long work (a dialog, a keyring call) calls
    // this, hands the returned reply to that work and returns at once, so no worker and no
    // main-loop turn waits for it. The handler's own result is then ignored unless it is an
    // error, which settles the call at once. The work must settle the reply exactly once.
    shell::Reply defer() const {
        deferred = true;
        return reply;
    }
    mutable bool deferred = false;  // set by defer()
};

// The state parts of the process from the context's services. Set-up fills them before the
// first command is served; without them (a dispatcher built with no state) the command
// fails with k_not_set_up_text.
inline constexpr std::string_view k_not_set_up_text = "The application is not set up yet.";
Result<std::shared_ptr<state::AppState>> app_state(const CommandContext& ctx);

// The state and the data folder of the context's services, for the commands that keep files
// there: k_not_set_up_text without a state, else k_no_data_dir_text without a folder.
struct StoredState {
    std::shared_ptr<state::AppState> state;
    std::filesystem::path data_dir;
};
Result<StoredState> stored_state(const CommandContext& ctx);

// One value per ArgSpec of the row, in list order. An absent optional argument is null; every
// present value has already been checked against its type (a U16 is an integer 0..65535, a
// Record an object, ...).
using Args = std::vector<nlohmann::json>;
// Runs a task on the worker pool.
using Spawner = std::function<void(std::function<void()>)>;

// Checks the payload against a row's argument list; the error is the whole
// "invalid args `{key}` for command `{name}`: {error}" text.
Result<Args> decode_args(const CommandSpec& spec,
                         const std::variant<nlohmann::json, std::vector<std::uint8_t>>& payload);

namespace detail {
[[noreturn]] void unknown_command(std::string_view module, std::string_view name);
[[noreturn]] void argument_struct_mismatch(const CommandSpec& spec, std::size_t index, std::string_view field_key,
                                           std::size_t field_count);

template <class A>
void check_argument_struct(const CommandSpec& spec) {
    constexpr auto fields = fields_of<A>();
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    std::size_t i = 0;
    auto one = [&](const auto& f) {
        using M = std::remove_cvref_t<decltype(std::declval<A&>().*(f.member))>;
        if (i >= spec.args.size() || spec.args[i].key != f.key || !ArgTraits<M>::accepts(spec.args[i].type))
            argument_struct_mismatch(spec, i, f.key, count);
        ++i;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (count != spec.args.size()) argument_struct_mismatch(spec, count, {}, count);
}

template <class A>
Result<A> decode_argument_struct(const CommandSpec& spec, const Args& args) {
    A out{};
    Result<void> status;
    std::size_t i = 0;
    auto one = [&](const auto& f) {
        if (status) {
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            auto value = ArgTraits<M>::read(args[i]);
            if (value)
                out.*(f.member) = std::move(*value);
            else
                status = fail(invalid_args_error(spec, spec.args[i].key, value.error()));
        }
        ++i;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields_of<A>());
    if (!status) return fail(std::move(status).error());
    return out;
}
}  // namespace detail

class Dispatcher {
public:
    // A handler as the dispatcher keeps it: over the checked argument list. Records are built
    // as ordered_json (declared field order); maps and plain values may be nlohmann::json,
    // which converts with its keys in byte order.
    using Handler = std::function<Result<nlohmann::ordered_json>(const CommandContext&, const Args&)>;

    // Attaches handlers on behalf of one module.
    class Registrar {
    public:
        // Attaches the handler of a command of the table, `fn(const CommandContext&, const A&)`.
        // Call during set-up, before the first dispatch. A name that is not in the table, or
        // an argument struct whose fields do not match the row's arguments key by key and
        // type by type, is a programming error: the process aborts.
        template <class A, class F>
        void add(std::string_view name, F fn) {
            const CommandSpec& spec = dispatcher_.row(module_, name);
            detail::check_argument_struct<A>(spec);
            dispatcher_.attach(spec, module_,
                               [fn = std::move(fn)](const CommandContext& ctx,
                                                    const Args& args) -> Result<nlohmann::ordered_json> {
                                   A decoded = TRY(detail::decode_argument_struct<A>(*ctx.command, args));
                                   return fn(ctx, std::as_const(decoded));
                               });
        }

        std::string_view module() const { return module_; }

    private:
        friend class Dispatcher;
        Registrar(Dispatcher& dispatcher, std::string_view module) : dispatcher_(dispatcher), module_(module) {}
        Dispatcher& dispatcher_;
        std::string_view module_;
    };

    // `services` is what every handler sees through its context; an empty one when null.
    explicit Dispatcher(Spawner spawn, std::span<const CommandSpec> table = command_table(),
                        std::shared_ptr<const Services> services = nullptr);
    Dispatcher(Spawner spawn, std::shared_ptr<const Services> services)
        : Dispatcher(std::move(spawn), command_table(), std::move(services)) {}

    // The registrar of module `module` (a name that outlives the dispatcher, "agent", ...).
    Registrar registrar(std::string_view module) { return Registrar(*this, module); }

    // Serves one invocation. Returns false, leaving the reply unused, when the name is not in
    // the table; otherwise the reply is settled (synchronous commands before this returns,
    // asynchronous ones by their task) and the result is true. A "plugin:{p}|{cmd}" name
    // whose plugin has no row at all is answered "plugin {p} not found".
    bool dispatch_invoke(shell::Invocation&& call);

    // The commands of the table that have no handler yet, in table order.
    std::vector<std::string_view> missing_handlers() const;
    // The module whose registrar attached the handler of `name`; empty when none did.
    std::string_view attached_by(std::string_view name) const;

    std::span<const CommandSpec> table() const { return table_; }
    const Services& services() const { return *services_; }

private:
    const CommandSpec& row(std::string_view module, std::string_view name) const;
    void attach(const CommandSpec& spec, std::string_view module, Handler handler);
    bool answer_unknown_plugin(shell::Invocation& call) const;

    Spawner spawn_;
    std::span<const CommandSpec> table_;
    std::shared_ptr<const Services> services_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<Handler> handlers_;              // parallel to table_
    std::vector<std::string_view> attached_by_;  // parallel to table_
};

}  // namespace brind::commands
