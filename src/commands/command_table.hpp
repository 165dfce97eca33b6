#pragma once
// The fixed set of commands the page can invoke: name, kind and ordered argument list.
// This is the one place where the inventory lives; handlers are attached to its rows by
// the modules that own them.

#include <cstddef>
#include <span>
#include <string_view>

namespace brind::commands {

enum class ArgType {
    string,      // a JSON string
    opt_string,   // a JSON string; missing or null is absent
    bool_,        // true or false
    opt_bool,
    u8,
    opt_u8,
    u16,
    u32,
    opt_u32,
    u64,
    opt_u64,      // "optional unsigned integer"
    i64,         // "integer": any JSON integer that fits 64 signed bits
    OptI64,
    f64,         // "number": any JSON number, read as a 64-bit float
    string_list,  // a JSON array of strings
    record,      // a JSON object; its members are read by the handler
    opt_record,
    record_list,  // a JSON array of objects
    opt_record_list,
    any,         // any JSON value, null included
};

struct ArgSpec {
    std::string_view key;     // the JSON member name, lower camel case
    ArgType type;
    std::string_view record;  // record name, for Record / OptRecord / RecordList
};

enum class CommandKind { sync, async };

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::string_view owner;  // the module that owns the handler ("app", "commands", "llm", ...)
    std::span<const ArgSpec> args;
};

// Every command of the page, sorted by name (byte order).
std::span<const CommandSpec> command_inventory();

// Every command a dispatcher serves: the inventory, then the window, process, notification,
// start-at-login and updater commands the page sends as "plugin:{plugin}|{command}" (sorted
// among themselves).
std::span<const CommandSpec> command_table();

// The row of command_table() whose name equals `name` exactly (same bytes, no trimming or
// case folding).
const CommandSpec* find_command(std::string_view name);

}  // namespace brind::commands
