#pragma once
// The fixed set of commands the page can invoke: name, kind and ordered argument list.
// This is the one place where the inventory lives; handlers are attached to its rows by
// the modules that own them.

#include <cstddef>
#include <span>
#include <string_view>

namespace brind::commands {

enum class ArgType {
    String,      // a JSON string
    OptString,   // a JSON string; missing or null is absent
    Bool,        // true or false
    OptBool,
    U8,
    OptU8,
    U16,
    U32,
    OptU32,
    U64,
    OptU64,      // "optional unsigned integer"
    I64,         // "integer": any JSON integer that fits 64 signed bits
    OptI64,
    F64,         // "number": any JSON number, read as a 64-bit float
    StringList,  // a JSON array of strings
    Record,      // a JSON object; its members are read by the handler
    OptRecord,
    RecordList,  // a JSON array of objects
    OptRecordList,
    Any,         // any JSON value, null included
};

struct ArgSpec {
    std::string_view key;     // the JSON member name, lower camel case
    ArgType type;
    std::string_view record;  // record name, for Record / OptRecord / RecordList
};

enum class CommandKind { Sync, Async };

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
