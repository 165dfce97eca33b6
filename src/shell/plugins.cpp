// Desktop services the page also reaches as plugins: notifications, start at login, and
// starting a new copy of the program; and the answers to the page's "plugin:" calls.
#include "shell/app_impl.hpp"

#include <unistd.h>

namespace brind::shell::detail {

using nlohmann::json;

std::string program_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    // A program file replaced while running (an update) reads "... (deleted)"; the new file
    // has the old name.
    constexpr std::string_view k_deleted = " (deleted)";
    if (path.ends_with(k_deleted)) path.resize(path.size() - k_deleted.size());
    return path;
}

// --- notifications ---------------------------------------------------------------------

std::string AppImpl::notification_icon() const {
    if (config_.icon_name.starts_with('/')) return "file://" + config_.icon_name;
    return config_.icon_name;
}

Result<void> AppImpl::notify(const std::string& title, const std::string& body) {
    return detail::send_notification(config_.product_name, notification_icon(), title, body);
}

// --- start at login --------------------------------------------------------------------

Result<void> AppImpl::set_autostart(bool enabled) {
    std::string path = detail::autostart_entry_path(config_.identifier);
    if (!enabled) return detail::remove_autostart_entry(path);
    std::string exe = program_path();
    if (exe.empty()) return fail("could not find the program's own path for the start-at-login entry");
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), b_.autostart_args.begin(), b_.autostart_args.end());
    return detail::write_autostart_entry(path, config_.product_name, argv);
}

bool AppImpl::autostart_enabled() {
    return detail::autostart_entry_enabled(detail::autostart_entry_path(config_.identifier));
}

// --- process ---------------------------------------------------------------------------

void AppImpl::spawn_new_copy() {
    std::vector<std::string> args = b_.args.empty() ? own_command_line() : b_.args;
    std::string exe = program_path();
    if (exe.empty() || args.empty()) {
        log_line("restart: could not find the program to start");
        return;
    }
    args[0] = exe;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The new copy gets its own session so that it outlives our process group.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, [](gpointer) { setsid(); }, nullptr,
                       nullptr, &error)) {
        log_line(std::string("restart: could not start the new copy: ") + error->message);
        g_error_free(error);
    }
}

// --- the page's plugin calls -----------------------------------------------------------

void AppImpl::answer_plugin(Invocation call) {
    std::string_view rest = std::string_view(call.name).substr(7);
    std::size_t bar = rest.find('|');
    std::string plugin(rest.substr(0, bar));
    std::string cmd(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
    const json* args = std::get_if<json>(&call.payload);
    auto arg = [&](const char* key) -> const json* {
        if (!args || !args->is_object()) return nullptr;
        auto it = args->find(key);
        return it == args->end() || it->is_null() ? nullptr : &*it;
    };
    Reply& reply = call.reply;
    const std::string label = call.webview_label;
    auto not_found = [&] { reply.error("Command " + call.name + " not found"); };

    if (plugin == "window") {
        using Op = void (*)(AppImpl&, const std::string&);
        static const std::map<std::string, Op, std::less<>> ops = {
            {"show", [](AppImpl& a, const std::string& l) { a.window_show(l); }},
            {"hide", [](AppImpl& a, const std::string& l) { a.window_hide(l); }},
            {"focus", [](AppImpl& a, const std::string& l) { a.window_focus(l); }},
            {"set_focus", [](AppImpl& a, const std::string& l) { a.window_focus(l); }},
            {"unminimize", [](AppImpl& a, const std::string& l) { a.window_unminimize(l); }},
            {"center", [](AppImpl& a, const std::string& l) { a.window_center(l); }},
            // After the answer is on its way: the page goes with the window.
            {"close", [](AppImpl& a, const std::string& l) { a.post([&a, l] { a.window_close(l); }); }},
        };
        auto op = ops.find(cmd);
        if (op == ops.end()) return not_found();
        op->second(*this, label);
        return reply.ok(nullptr);
    }
    if (plugin == "process") {
        if (cmd == "exit") {
            int code = 0;
            if (const json* c = arg("code"); c && c->is_number_integer()) code = c->get<int>();
            reply.ok(nullptr);
            return exit(code);
        }
        if (cmd == "restart") {
            reply.ok(nullptr);
            return restart();
        }
        return not_found();
    }
    if (plugin == "notification") {
        if (cmd == "is_permission_granted") return reply.ok(true);
        if (cmd == "request_permission") return reply.ok("granted");
        if (cmd != "notify") return not_found();
        auto text = [&](const char* key) {
            const json* v = arg(key);
            return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        detail::send_notification_async(config_.product_name, notification_icon(), text("title"), text("body"),
                                        [reply](Result<void> r) mutable {
                                            if (r) reply.ok(nullptr);
                                            else reply.error(r.error().message());
                                        });
        return;
    }
    if (plugin == "autostart") {
        if (cmd == "is_enabled") return reply.ok(autostart_enabled());
        if (cmd != "enable" && cmd != "disable") return not_found();
        Result<void> r = set_autostart(cmd == "enable");
        if (!r) return reply.error(r.error().message());
        return reply.ok(nullptr);
    }
    if (b_.plugin_handler && b_.plugin_handler(call)) return;
    reply.error("plugin " + plugin + " not found");
}

}  // namespace brind::shell::detail
