// How a connector of kind "stdio" is started: its command line, folder and secrets.

#include "mcp/transport.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/credentials.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace brind::mcp {

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string quote_word(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

std::string quote_command_line(const std::string& command, const std::vector<std::string>& args) {
    std::string line = quote_word(command);
    for (const auto& arg : args) {
        line += ' ';
        line += quote_word(arg);
    }
    return line;
}

std::optional<std::string> read_connector_secret(std::string_view connector_id, std::string_view name) {
    auto stored = state::read_secret_entry("connector." + std::string(connector_id) + "." + std::string(name));
    if (!stored) return std::nullopt;  // a failing store counts as no secret
    return *stored;
}

std::optional<std::string> connector_program(const Connector& connector) {
    if (connector.command.empty()) return std::string();
    if (!text::equals_ci(connector.command, "cmd") && !text::equals_ci(connector.command, "cmd.exe"))
        return connector.command;
    const auto& args = connector.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (text::equals_ci(args[i], "/c") || text::equals_ci(args[i], "/k")) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> relative_program_path(const Connector& connector) {
    auto program = connector_program(connector);
    if (!program) return std::nullopt;
    const std::string& p = *program;
    if (p.find('/') == std::string::npos && p.find('\\') == std::string::npos) return std::nullopt;
    if (p.starts_with('/')) return std::nullopt;
    if (p.find('%') != std::string::npos) return std::nullopt;
    return p;
}

std::optional<std::string> roblox_mcp_launcher() {
    const char* base = std::getenv("LOCALAPPDATA");
    if (!base) return std::nullopt;
    std::string path = std::string(base) + "/Roblox/mcp.bat";
    if (!is_regular_file(path)) return std::nullopt;
    return text::lossy_utf8(path);
}

void apply_roblox_launcher(Connector& connector) {
    auto program = connector_program(connector);
    if (!program) return;
    std::string_view rest = *program;
    while (rest.starts_with(".\\")) rest.remove_prefix(2);
    while (rest.starts_with("./")) rest.remove_prefix(2);
    if (!text::equals_ci(rest, "mcp") && !text::equals_ci(rest, "mcp.bat")) return;
    auto launcher = roblox_mcp_launcher();
    if (!launcher) return;
    connector.command = "cmd.exe";
    connector.args = {"/c", *launcher};
}

Result<StdioLaunch> stdio_launch_for(const Connector& original) {
    Connector connector = original;
    if (connector.dir.empty()) apply_roblox_launcher(connector);

    StdioLaunch launch;
    auto shell = process::build_login_shell_command(quote_command_line(connector.command, connector.args));
    launch.argv.push_back(shell.program);
    launch.argv.insert(launch.argv.end(), shell.args.begin(), shell.args.end());
    launch.display_command = connector.command;

    for (const auto& name : connector.secret_env) {
        if (auto secret = read_connector_secret(connector.id, name)) launch.secret_env.emplace_back(name, *secret);
    }

    if (!connector.dir.empty()) {
        if (!is_directory(connector.dir))
            return fail("the connector's folder " + connector.dir + " does not exist any more");
        launch.cwd = connector.dir;
    } else if (auto relative = relative_program_path(connector)) {
        return fail(*relative +
                    " is a relative path - re-add the connector and fill the Folder field with the server's own "
                    "folder, or give the command's full path");
    }
    return launch;
}

}  // namespace brind::mcp
