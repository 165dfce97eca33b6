// The window, process, notification and start-at-login commands of the page, answered
// through the application's own methods.

#include "commands/commands_commands.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brind::commands {
namespace {

using Value = nlohmann::ordered_json;

struct ExitArgs {
    std::optional<std::int64_t> code;
    static constexpr auto fields = std::tuple{field("code", &ExitArgs::code)};
};

struct NotifyArgs {
    std::optional<std::string> title;
    std::optional<std::string> body;
    static constexpr auto fields = std::tuple{field("title", &NotifyArgs::title), field("body", &NotifyArgs::body)};
};

// Every command here acts on the application; without one (a test with no shell) there is
// nothing to act on.
Result<shell::App*> application(const CommandContext& ctx) {
    if (!ctx.services().app) return fail("the application is not running");
    return ctx.services().app;
}

using WindowOp = bool (shell::App::*)(const std::string&);

// A window operation on the calling window; answered null whether or not it had any effect.
void add_window_op(Dispatcher::Registrar& r, std::string_view name, WindowOp op) {
    r.add<NoArgs>(name, [op](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        shell::App* app = TRY(application(ctx));
        (void)(app->*op)(ctx.webview_label);
        return Value(nullptr);
    });
}

Result<Value> void_or_null(Result<void> r) {
    if (!r) return fail(std::move(r).error());
    return Value(nullptr);
}

void register_window_commands(Dispatcher::Registrar& r) {
    add_window_op(r, "plugin:window|show", &shell::App::window_show);
    add_window_op(r, "plugin:window|hide", &shell::App::window_hide);
    add_window_op(r, "plugin:window|focus", &shell::App::window_focus);
    add_window_op(r, "plugin:window|set_focus", &shell::App::window_focus);
    add_window_op(r, "plugin:window|unminimize", &shell::App::window_unminimize);
    add_window_op(r, "plugin:window|center", &shell::App::window_center);
    r.add<NoArgs>("plugin:window|close", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        shell::App* app = TRY(application(ctx));
        // After the answer is on its way: the page goes with the window.
        shell::run_on_main([app, label = ctx.webview_label] { (void)app->window_close(label); });
        return Value(nullptr);
    });
}

void register_process_commands(Dispatcher::Registrar& r) {
    r.add<ExitArgs>("plugin:process|exit", [](const CommandContext& ctx, const ExitArgs& a) -> Result<Value> {
        shell::App* app = TRY(application(ctx));
        ctx.defer().ok(nullptr);
        app->exit(static_cast<int>(a.code.value_or(0)));
        return Value(nullptr);
    });
    r.add<NoArgs>("plugin:process|restart", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        shell::App* app = TRY(application(ctx));
        ctx.defer().ok(nullptr);
        app->restart();
        return Value(nullptr);
    });
}

void register_notification_commands(Dispatcher::Registrar& r) {
    r.add<NoArgs>("plugin:notification|is_permission_granted",
                  [](const CommandContext&, const NoArgs&) -> Result<Value> { return Value(true); });
    r.add<NoArgs>("plugin:notification|request_permission",
                  [](const CommandContext&, const NoArgs&) -> Result<Value> { return Value("granted"); });
    // The bus round trip runs on the blocking pool, so no worker waits for the desktop.
    r.add<NotifyArgs>("plugin:notification|notify", [](const CommandContext& ctx, const NotifyArgs& a) -> Result<Value> {
        shell::App* app = TRY(application(ctx));
        return settle_from_blocking_job(ctx, [app, title = a.title.value_or(""), body = a.body.value_or("")] {
            return void_or_null(app->notify(title, body));
        });
    });
}

void register_autostart_commands(Dispatcher::Registrar& r) {
    r.add<NoArgs>("plugin:autostart|is_enabled", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return Value(TRY(application(ctx))->autostart_enabled());
    });
    r.add<NoArgs>("plugin:autostart|enable", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return void_or_null(TRY(application(ctx))->set_autostart(true));
    });
    r.add<NoArgs>("plugin:autostart|disable", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return void_or_null(TRY(application(ctx))->set_autostart(false));
    });
}

}  // namespace

void register_shell_commands(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_shell_module);
    register_window_commands(r);
    register_process_commands(r);
    register_notification_commands(r);
    register_autostart_commands(r);
}

}  // namespace brind::commands
