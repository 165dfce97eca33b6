#include "commands/dispatcher.hpp"

#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace brind::commands {

namespace {

bool is_optional(ArgType type) {
    switch (type) {
        case ArgType::OptString:
        case ArgType::OptBool:
        case ArgType::OptU8:
        case ArgType::OptU32:
        case ArgType::OptU64:
        case ArgType::OptRecord:
        case ArgType::OptRecordList:
            return true;
        default:
            return false;
    }
}

// Checks a present value against the argument's type; the error is the JSON reader's text.
Result<void> check_value(const ArgSpec& arg, const nlohmann::json& value) {
    switch (arg.type) {
        case ArgType::String:
        case ArgType::OptString: TRY(json::read_string(value)); break;
        case ArgType::Bool:
        case ArgType::OptBool: TRY(json::read_bool(value)); break;
        case ArgType::U8:
        case ArgType::OptU8: TRY(json::read_u8(value)); break;
        case ArgType::U16: TRY(json::read_u16(value)); break;
        case ArgType::U32:
        case ArgType::OptU32: TRY(json::read_u32(value)); break;
        case ArgType::U64:
        case ArgType::OptU64: TRY(json::read_u64(value)); break;
        case ArgType::I64: TRY(json::read_i64(value)); break;
        case ArgType::F64: TRY(json::read_f64(value)); break;
        case ArgType::StringList: TRY(json::read_string_list(value)); break;
        case ArgType::Record:
        case ArgType::OptRecord: TRY(json::read_object(value, arg.record)); break;
        case ArgType::RecordList:
        case ArgType::OptRecordList:
            if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
            for (const auto& element : value) TRY(json::read_object(element, arg.record));
            break;
        case ArgType::Any: break;
    }
    return {};
}

Error arg_error(const CommandSpec& spec, const ArgSpec& arg, const std::string& error) {
    return Error("invalid args `" + std::string(arg.key) + "` for command `" + std::string(spec.name) +
                 "`: " + error);
}

// Decodes, runs and settles one call; used inline for synchronous commands and inside the
// task for asynchronous ones.
void serve(const CommandSpec& spec, const Handler& handler, shell::Invocation& call, shell::App* app) {
    auto args = decode_args(spec, call.payload);
    if (!args) {
        call.reply.error(args.error().message());
        return;
    }
    if (!handler) {
        // FIXME: rows owned by modules still to come (approval, bridge, chrome, desktop, engine, jobs,
        // knowledge, media, pane, usage) and rows not yet registered by their owner have no handler;
        // each owner's register_<module>_commands fills them.
        call.reply.error(not_available_text(spec.name));
        return;
    }
    CommandContext context{app, call.webview_label, &spec, call.reply};
    try {
        auto result = handler(context, *args);
        if (result && context.deferred) return;
        if (result)
            call.reply.ok(std::move(*result));
        else
            call.reply.error(result.error().message());
    } catch (const std::exception& e) {
        // A handler must not throw; if one does anyway, the call still settles instead of the
        // exception ending the main loop or a worker thread.
        call.reply.error(e.what());
    }
}

}  // namespace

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
            return fail(arg_error(spec, arg,
                                  "command " + std::string(spec.name) + " expected a value for key " +
                                      std::string(arg.key) + " but the IPC call used a bytes payload"));
        }
        // A payload that is not an object has no keys: every argument is missing.
        const nlohmann::json* value = nullptr;
        if (object->is_object()) {
            auto it = object->find(arg.key);
            if (it != object->end()) value = &*it;
        }
        if (!value || (value->is_null() && is_optional(arg.type))) {
            if (!is_optional(arg.type)) {
                return fail(arg_error(spec, arg,
                                      "command " + std::string(spec.name) + " missing required key " +
                                          std::string(arg.key)));
            }
            args.emplace_back(nullptr);
            continue;
        }
        auto checked = check_value(arg, *value);
        if (!checked) return fail(arg_error(spec, arg, checked.error().message()));
        args.push_back(*value);
    }
    return args;
}

Dispatcher::Dispatcher(Spawner spawn, std::span<const CommandSpec> table)
    : spawn_(std::move(spawn)), table_(table), handlers_(table.size()) {
    index_.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) index_.emplace(table[i].name, i);
}

void Dispatcher::set_handler(std::string_view name, Handler handler) {
    auto it = index_.find(name);
    if (it == index_.end()) {
        std::fprintf(stderr, "set_handler: `%.*s` is not a command of the table\n",
                     static_cast<int>(name.size()), name.data());
        std::abort();
    }
    handlers_[it->second] = std::move(handler);
}

bool Dispatcher::dispatch_invoke(shell::Invocation&& call, shell::App* app) {
    auto it = index_.find(std::string_view(call.name));
    if (it == index_.end()) return false;
    const CommandSpec& spec = table_[it->second];
    const Handler& handler = handlers_[it->second];
    if (spec.kind == CommandKind::Sync || !spawn_) {
        shell::Invocation owned = std::move(call);
        serve(spec, handler, owned, app);
        return true;
    }
    // The task owns the invocation and a copy of the handler, so it does not depend on the
    // dispatcher outliving it.
    auto owned = std::make_shared<shell::Invocation>(std::move(call));
    spawn_([spec = &spec, handler, owned, app] { serve(*spec, handler, *owned, app); });
    return true;
}

std::vector<std::string_view> Dispatcher::missing_handlers() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (!handlers_[i]) out.push_back(table_[i].name);
    return out;
}

}  // namespace brind::commands
