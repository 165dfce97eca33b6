#pragma once
// The command dispatcher: the one handler the shell calls for every command the page invokes.
// It finds the command's row by exact name, decodes the arguments by key in the row's order,
// runs the handler on the calling thread (synchronous commands) or as a task through the
// spawner (asynchronous ones), and settles the invocation's reply once.

#include "commands/command_table.hpp"
#include "platform/result.hpp"
#include "shell/invocation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brind::shell {
class App;
}

namespace brind::commands {

// Settles a known command whose handler has not been attached.
inline constexpr std::string_view k_not_available_suffix = " is not available in this build yet";
std::string not_available_text(std::string_view name);  // "Command {name} is not available in this build yet"

// What a handler may use besides its page arguments.
struct CommandContext {
    shell::App* app = nullptr;        // null in tests
    std::string webview_label;        // the calling web view ("main", ...)
    const CommandSpec* command = nullptr;  // the row being served
    shell::Reply reply;               // the call's one-shot reply (see defer)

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

// One value per ArgSpec of the row, in list order. An absent optional argument is null; every
// present value has already been checked against its type (a U16 is an integer 0..65535, a
// Record an object, ...), so handlers may read it with get<T>() directly.
using Args = std::vector<nlohmann::json>;
// A handler's result: records are built as ordered_json (declared field order); maps and
// plain values may be nlohmann::json, which converts with its keys in byte order.
using Handler = std::function<Result<nlohmann::ordered_json>(const CommandContext&, const Args&)>;
// Runs a task on the worker pool.
using Spawner = std::function<void(std::function<void()>)>;

// Decodes the payload against a row's argument list; the error is the whole
// "invalid args `{key}` for command `{name}`: {error}" text.
Result<Args> decode_args(const CommandSpec& spec,
                         const std::variant<nlohmann::json, std::vector<std::uint8_t>>& payload);

class Dispatcher {
public:
    explicit Dispatcher(Spawner spawn, std::span<const CommandSpec> table = command_inventory());

    // Attaches the handler of a command of the table. Call during set-up, before the first
    // dispatch. A name that is not in the table is a programming error: the process aborts.
    void set_handler(std::string_view name, Handler handler);

    // Serves one invocation. Returns false, leaving the reply unused, when the name is not in
    // the table; otherwise the reply is settled (synchronous commands before this returns,
    // asynchronous ones by their task) and the result is true.
    bool dispatch_invoke(shell::Invocation&& call, shell::App* app);

    // The commands of the table that have no handler yet, in table order.
    std::vector<std::string_view> missing_handlers() const;

    std::span<const CommandSpec> table() const { return table_; }

private:
    Spawner spawn_;
    std::span<const CommandSpec> table_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<Handler> handlers_;  // parallel to table_
};

}  // namespace brind::commands
