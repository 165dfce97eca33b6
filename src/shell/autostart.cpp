// Start at login through an XDG autostart entry.
#include "shell/detail.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace brind::shell::detail {

std::string autostart_entry_path(const std::string& identifier) {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/autostart/" + identifier + ".desktop";
}

std::string desktop_exec_value(const std::vector<std::string>& argv) {
    // Reserved characters make an argument quoted; inside quotes ", `, $ and \ take a
    // backslash. The string-value escapes (\\, \n, \t, \r) apply on top of that, and a
    // literal percent sign is doubled because % starts a field code.
    static constexpr std::string_view k_reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i) out += ' ';
        std::string quoted;
        bool quote = arg.empty() || arg.find_first_of(k_reserved) != std::string::npos;
        if (quote) quoted += '"';
        for (char c : arg) {
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
            quoted += c;
        }
        if (quote) quoted += '"';
        for (char c : quoted) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '%': out += "%%"; break;
                default: out += c;
            }
        }
    }
    return out;
}

Result<void> write_autostart_entry(const std::string& path, const std::string& name,
                                   const std::vector<std::string>& argv) {
    gchar* dir = g_path_get_dirname(path.c_str());
    int rc = g_mkdir_with_parents(dir, 0700);
    int err = errno;
    std::string dir_text = dir;
    g_free(dir);
    if (rc != 0) return fail(os_error("could not create the folder " + dir_text, err));

    GKeyFile* file = g_key_file_new();
    constexpr const char* k_group = "Desktop Entry";
    g_key_file_set_string(file, k_group, "Type", "Application");
    g_key_file_set_string(file, k_group, "Version", "1.0");
    g_key_file_set_string(file, k_group, "Name", name.c_str());
    g_key_file_set_string(file, k_group, "Comment", (name + " startup script").c_str());
    // Exec is already escaped for the file: set it verbatim.
    g_key_file_set_value(file, k_group, "Exec", desktop_exec_value(argv).c_str());
    g_key_file_set_boolean(file, k_group, "StartupNotify", FALSE);
    g_key_file_set_boolean(file, k_group, "Terminal", FALSE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    g_key_file_unref(file);

    GError* error = nullptr;
    gboolean ok = g_file_set_contents(path.c_str(), data, static_cast<gssize>(length), &error);
    g_free(data);
    if (!ok) {
        Error e = Error("could not write the start-at-login entry " + path, Error(error->message));
        g_error_free(error);
        return fail(std::move(e));
    }
    return {};
}

Result<void> remove_autostart_entry(const std::string& path) {
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(os_error("could not remove the start-at-login entry " + path, errno));
    return {};
}

bool autostart_entry_enabled(const std::string& path) {
    GKeyFile* file = g_key_file_new();
    bool enabled = false;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // Desktops switch an entry off by marking it hidden rather than deleting it.
        GError* error = nullptr;
        gboolean hidden = g_key_file_get_boolean(file, "Desktop Entry", "Hidden", &error);
        if (error) {
            hidden = FALSE;
            g_error_free(error);
        }
        enabled = !hidden;
    }
    g_key_file_unref(file);
    return enabled;
}

}  // namespace brind::shell::detail
