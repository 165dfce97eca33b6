#include "commands/dispatcher.hpp"

#include "commands/reply_text.hpp"
#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace brind::commands {

namespace bj = brind::json;

namespace {

bool is_optional(ArgType type) {
    switch (type) {
        case ArgType::opt_string:
        case ArgType::opt_bool:
        case ArgType::opt_u8:
        case ArgType::opt_u32:
        case ArgType::opt_u64:
        case ArgType::OptI64:
        case ArgType::opt_record:
        case ArgType::opt_record_list:
            return true;
        default:
            return false;
    }
}

// Records whose readers also take the sequence of their fields in order ([x, y, width,
// height]); every other record must be an object, the only check a handler that takes the
// plain JSON value gets.
constexpr std::string_view k_sequence_records[] = {"ShotRect", "ViewSize"};

bool takes_sequence(std::string_view record) {
    return std::find(std::begin(k_sequence_records), std::end(k_sequence_records), record) != std::end(k_sequence_records);
}

// Checks a present value against the argument's type; the error is the JSON reader's text.
Result<void> check_value(const ArgSpec& arg, const nlohmann::json& value) {
    switch (arg.type) {
        case ArgType::string:
        case ArgType::opt_string: TRY(bj::read_string(value)); break;
        case ArgType::bool_:
        case ArgType::opt_bool: TRY(bj::read_bool(value)); break;
        case ArgType::u8:
        case ArgType::opt_u8: TRY(bj::read_u8(value)); break;
        case ArgType::u16: TRY(bj::read_u16(value)); break;
        case ArgType::u32:
        case ArgType::opt_u32: TRY(bj::read_u32(value)); break;
        case ArgType::u64:
        case ArgType::opt_u64: TRY(bj::read_u64(value)); break;
        case ArgType::i64:
        case ArgType::OptI64: TRY(bj::read_i64(value)); break;
        case ArgType::f64: TRY(bj::read_f64(value)); break;
        case ArgType::string_list: TRY(bj::read_string_list(value)); break;
        case ArgType::record:
        case ArgType::opt_record:
            if (value.is_array() && takes_sequence(arg.record)) break;
            TRY(bj::read_object(value, arg.record));
            break;
        case ArgType::record_list:
        case ArgType::opt_record_list:
            if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
            for (const auto& element : value) TRY(bj::read_object(element, arg.record));
            break;
        case ArgType::any: break;
    }
    return {};
}

// Decodes, runs and settles one call; used inline for synchronous commands and inside the
// task for asynchronous ones.
void serve(const CommandSpec& spec, const Dispatcher::Handler& handler, shell::Invocation& call,
           const std::shared_ptr<const Services>& services) {
    if (auto refusal = window_refusal(call.webview_label, spec.name)) {
        call.reply.error(std::string(*refusal));
        return;
    }
    auto args = decode_args(spec, call.payload);
    if (!args) {
        call.reply.error(reply_text(args.error()));
        return;
    }
    if (!handler) {
        // Rows not registered by their owner have no handler; each owner's
        // register_<module>_commands fills them.
        call.reply.error(not_available_text(spec.name));
        return;
    }
    CommandContext context{services, call.webview_label, &spec, call.reply};
    try {
        auto result = handler(context, *args);
        if (result && context.deferred) return;
        if (result)
            call.reply.ok(std::move(*result));
        else
            call.reply.error(reply_text(result.error()));
    } catch (const std::exception& e) {
        // A handler must not throw; if one does anyway, the call still settles instead of the
        // exception ending the main loop or a worker thread.
        call.reply.error(e.what());
    }
}

constexpr std::string_view k_plugin_prefix = "plugin:";

}  // namespace

std::optional<std::string_view> window_refusal(std::string_view webview_label, std::string_view command) {
    const bool overlay_command = std::find(std::begin(k_overlay_commands), std::end(k_overlay_commands), command) !=
                                 std::end(k_overlay_commands);
    if (webview_label == k_stop_window_label) {
        if (command == "cu_stop") return std::nullopt;
        return k_not_for_overlay_text;
    }
    if (webview_label == k_overlay_window_label) {
        if (overlay_command || command == "stop_agent") return std::nullopt;
        return k_not_for_overlay_text;
    }
    if (overlay_command) return k_overlay_only_text;
    return std::nullopt;
}

std::string reply_text(const Error& error) {
    std::string out = error.message();
    for (const Error* cause = error.cause(); cause; cause = cause->cause()) {
        if (cause->message().empty() || out.find(cause->message()) != std::string::npos) continue;
        // A whole sentence is followed by the next one, a short phrase by its reason.
        out += out.ends_with('.') || out.ends_with('?') || out.ends_with('!') ? " " : ": ";
        out += cause->message();
    }
    return out;
}

Error invalid_args_error(const CommandSpec& spec, std::string_view key, const Error& error) {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(spec.name) + "`: " +
                     error.message(),
                 error);
}

namespace detail {

void unknown_command(std::string_view module, std::string_view name) {
    std::fprintf(stderr, "register (%.*s): `%.*s` is not a command of the table\n", static_cast<int>(module.size()),
                 module.data(), static_cast<int>(name.size()), name.data());
    std::abort();
}

void argument_struct_mismatch(const CommandSpec& spec, std::size_t index, std::string_view field_key,
                              std::size_t field_count) {
    std::string row;
    for (const ArgSpec& a : spec.args) row += (row.empty() ? "" : ", ") + std::string(a.key);
    std::fprintf(stderr,
                 "register `%.*s`: the argument struct does not match the command's arguments (%s): it has %zu "
                 "fields, and field %zu (`%.*s`) differs in key or type\n",
                 static_cast<int>(spec.name.size()), spec.name.data(), row.c_str(), field_count, index,
                 static_cast<int>(field_key.size()), field_key.data());
    std::abort();
}

}  // namespace detail

Result<std::shared_ptr<state::AppState>> app_state(const CommandContext& ctx) {
    if (!ctx.services().state) return fail(std::string(k_not_set_up_text));
    return ctx.services().state;
}

Result<StoredState> stored_state(const CommandContext& ctx) {
    // Each part is taken on its own line: leaving the aggregate half built would leak the state.
    auto state = TRY(app_state(ctx));
    auto data_dir = TRY(need_data_dir(ctx.services()));
    return StoredState{std::move(state), std::move(data_dir)};
}

std::string not_available_text(std::string_view name) {
    return "Command " + std::string(name) + std::string(k_not_available_suffix);
}

Result<Args> decode_args(const CommandSpec& spec,
                         const std::variant<nlohmann::json, std::vector<std::uint8_t>>& payload) {
    Args args;
    args.reserve(spec.args.size());
    const nlohmann::json* object = std::get_if<nlohmann::json>(&payload);
    for (const ArgSpec& arg : spec.args) {
        if (!object) {
            return fail(invalid_args_error(spec, arg.key,
                                           Error("command " + std::string(spec.name) + " expected a value for key " +
                                                 std::string(arg.key) + " but the IPC call used a bytes payload")));
        }
        // A payload that is not an object has no keys: every argument is missing.
        const nlohmann::json* value = nullptr;
        if (object->is_object()) {
            auto it = object->find(arg.key);
            if (it != object->end()) value = &*it;
        }
        if (!value || (value->is_null() && is_optional(arg.type))) {
            if (!is_optional(arg.type)) {
                return fail(invalid_args_error(
                    spec, arg.key,
                    Error("command " + std::string(spec.name) + " missing required key " + std::string(arg.key))));
            }
            args.emplace_back(nullptr);
            continue;
        }
        auto checked = check_value(arg, *value);
        if (!checked) return fail(invalid_args_error(spec, arg.key, checked.error()));
        args.push_back(*value);
    }
    return args;
}

Dispatcher::Dispatcher(Spawner spawn, std::span<const CommandSpec> table, std::shared_ptr<const Services> services)
    : spawn_(std::move(spawn)),
      table_(table),
      services_(services ? std::move(services) : std::make_shared<const Services>()),
      handlers_(table.size()),
      attached_by_(table.size()) {
    index_.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) index_.emplace(table[i].name, i);
}

const CommandSpec& Dispatcher::row(std::string_view module, std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) detail::unknown_command(module, name);
    return table_[it->second];
}

void Dispatcher::attach(const CommandSpec& spec, std::string_view module, Handler handler) {
    const std::size_t i = static_cast<std::size_t>(&spec - table_.data());
    handlers_[i] = std::move(handler);
    attached_by_[i] = module;
}

bool Dispatcher::answer_unknown_plugin(shell::Invocation& call) const {
    std::string_view name = call.name;
    if (!name.starts_with(k_plugin_prefix)) return false;
    std::string_view plugin = name.substr(k_plugin_prefix.size());
    plugin = plugin.substr(0, plugin.find('|'));
    const std::string family = std::string(k_plugin_prefix) + std::string(plugin) + "|";
    for (const CommandSpec& spec : table_)
        if (spec.name.starts_with(family)) return false;  // a known plugin: its unknown command is the shell's
    call.reply.error("plugin " + std::string(plugin) + " not found");
    return true;
}

bool Dispatcher::dispatch_invoke(shell::Invocation&& call) {
    auto it = index_.find(std::string_view(call.name));
    if (it == index_.end()) return answer_unknown_plugin(call);
    const CommandSpec& spec = table_[it->second];
    const Handler& handler = handlers_[it->second];
    if (spec.kind == CommandKind::sync || !spawn_) {
        shell::Invocation owned = std::move(call);
        serve(spec, handler, owned, services_);
        return true;
    }
    // The task owns the invocation, a copy of the handler and the services, so it does not
    // depend on the dispatcher outliving it.
    auto owned = std::make_shared<shell::Invocation>(std::move(call));
    spawn_([spec = &spec, handler, owned, services = services_] { serve(*spec, handler, *owned, services); });
    return true;
}

std::vector<std::string_view> Dispatcher::missing_handlers() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (!handlers_[i]) out.push_back(table_[i].name);
    return out;
}

std::string_view Dispatcher::attached_by(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? std::string_view() : attached_by_[it->second];
}

}  // namespace brind::commands
