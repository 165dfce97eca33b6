// Desktop services the page also reaches as plugin commands: notifications, start at login,
// and starting a new copy of the program.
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

}  // namespace brind::shell::detail
