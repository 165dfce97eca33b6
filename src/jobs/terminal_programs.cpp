#include "jobs/terminal_programs.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_path_marker = "__BRIND_PATH__";
constexpr std::string_view k_probe_script = R"(printf '\n__BRIND_PATH__%s__BRIND_PATH__\n' "$PATH")";

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool usable_folder(const fs::path& folder, const FolderToAvoid& avoid) {
    if (!folder.is_absolute()) return false;
    return !avoid || !is_inside(folder, *avoid);
}

std::vector<std::string> login_path_folders() {
    std::vector<std::string> out;
    if (auto path = login_shell_path())
        for (std::string_view piece : text::split(*path, ":")) out.emplace_back(piece);
    return out;
}

std::optional<fs::path> newest_nvm_bin() {
    std::optional<fs::path> root;
    if (auto dir = env("NVM_DIR")) root = fs::path(*dir);
    else if (auto home = env("HOME")) root = fs::path(*home) / ".nvm";
    if (!root) return std::nullopt;
    std::optional<std::pair<NvmVersion, fs::path>> best;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*root / "versions" / "node", ec)) {
        const auto version = parse_nvm_version(entry.path().filename().string());
        if (version && (!best || *version > best->first)) best = {*version, entry.path()};
    }
    if (!best) return std::nullopt;
    return best->second / "bin";
}

struct LoginPathCell {
    std::mutex mutex;  // guards the fields below
    std::condition_variable done;
    bool filled = false;
    bool probing = false;
    std::optional<std::string> value;
};
LoginPathCell& login_path_cell() {
    static auto* cell = new LoginPathCell;  // immortal: the probe thread may outlive a caller
    return *cell;
}

std::optional<std::uint32_t> read_u32(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

bool is_inside(const fs::path& path, const fs::path& folder) {
    const fs::path a = path.lexically_normal(), b = folder.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty() && std::next(bi) == b.end()) return true;  // a trailing "/"
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

std::optional<NvmVersion> parse_nvm_version(std::string_view name) {
    if (!text::is_valid_utf8(name) || !name.starts_with('v')) return std::nullopt;
    name.remove_prefix(1);
    const auto first = name.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = name.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = read_u32(name.substr(0, first));
    auto minor = read_u32(name.substr(first + 1, second - first - 1));
    auto patch = read_u32(name.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return NvmVersion{*major, *minor, *patch};
}

std::optional<fs::path> find_node_binaries(const FolderToAvoid& avoid) {
    std::vector<fs::path> folders;
    for (auto& f : login_path_folders()) folders.emplace_back(f);
    for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.emplace_back(f);
    if (auto nvm = newest_nvm_bin()) folders.push_back(*nvm);
    for (const fs::path& folder : folders)
        if (usable_folder(folder, avoid) && regular_file(folder / "node")) return folder / "node";
    return std::nullopt;
}

std::optional<fs::path> find_product_cli_script(const fs::path& node, const FolderToAvoid& avoid) {
    std::vector<fs::path> prefixes;
    if (node.has_parent_path() && node.parent_path().has_parent_path())
        prefixes.push_back(node.parent_path().parent_path());
    if (auto prefix = env("NPM_CONFIG_PREFIX")) prefixes.emplace_back(*prefix);
    if (auto home = env("HOME")) {
        prefixes.push_back(fs::path(*home) / ".npm-global");
        prefixes.push_back(fs::path(*home) / ".local");
    }
    for (const char* p : {"/opt/homebrew", "/usr/local", "/usr"}) prefixes.emplace_back(p);
    for (const fs::path& prefix : prefixes) {
        const fs::path modules = prefix / "lib" / "node_modules";
        for (const fs::path& script : {modules / "brindlemarsh" / "bin" / "brindlemarsh.js",
                                      modules / "brindlemarsh-cli" / "bin" / "brindlemarsh.mjs"})
            if ((!avoid || !is_inside(script, *avoid)) && regular_file(script)) return script;
    }
    return std::nullopt;
}

Result<pty::Command> terminal_command_for_shell(std::string_view kind, const FolderToAvoid& avoid) {
    pty::Command command;
    if (kind == "brind") {
        const auto node = find_node_binaries(avoid);
        if (!node) return fail(std::string(k_no_node_text));
        const auto script = find_product_cli_script(*node, avoid);
        if (!script) return fail(std::string(k_no_cli_text));
        command.program = node->string();
        command.args = {script->string()};
    } else if (kind == "devin") {
        std::vector<fs::path> folders;
        if (auto home = env("HOME")) folders.push_back(fs::path(*home) / ".local" / "bin");
        folders.emplace_back("/opt/homebrew/bin");
        folders.emplace_back("/usr/local/bin");
        for (auto& f : login_path_folders()) folders.emplace_back(f);
        for (const fs::path& folder : folders) {
            if (usable_folder(folder, avoid) && regular_file(folder / "devin")) {
                command.program = (folder / "devin").string();
                break;
            }
        }
        if (command.program.empty()) return fail(std::string(k_no_devin_text));
    } else {
        return fail("unknown terminal: " + std::string(kind));
    }
    for (std::string_view name : k_node_variables_removed) command.remove_env(std::string(name));
    process::withhold_inherited_env(command, tools::provider_key_variables());
    apply_terminal_env(command, command.program);
    return command;
}

void apply_terminal_env(pty::Command& command, const fs::path& program) {
    command.set_env("TERM", "xterm-256color");
    std::vector<std::string> pieces;
    if (program.has_parent_path()) pieces.push_back(program.parent_path().string());
    pieces.emplace_back("/opt/homebrew/bin");
    pieces.emplace_back("/usr/local/bin");
    if (auto path = login_shell_path())
        for (std::string_view piece : text::split(*path, ":")) pieces.emplace_back(piece);
    // A folder whose name holds ':' cannot be put on a search path.
    for (const std::string& piece : pieces)
        if (piece.find(':') != std::string::npos) return;
    command.set_env("PATH", text::join(pieces, ":"));
}

std::optional<std::string> probe_login_shell_path() {
    auto fallback = [] { return env("PATH"); };
    const auto shell = env("SHELL");
    if (!shell || shell->empty() || shell->front() != '/') return fallback();
    process::SpawnOptions options;
    options.argv = {*shell, "-l", "-i", "-c", std::string(k_probe_script)};
    options.err = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(std::move(options));
    if (!child) return fallback();
    // Read here with a deadline rather than on a reader thread: an interactive shell's
    // children may keep the pipe open, and killing the group ends them too.
    process::UniqueFd out = (*child)->take_stdout();
    std::string got;
    bool complete = false;
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_login_path_probe_limit;
    while (!complete) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.mono());
        if (left <= std::chrono::milliseconds::zero()) break;
        struct pollfd p {out.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) complete = true;
        else got.append(buffer, static_cast<std::size_t>(n));
    }
    process::kill_process_group(**child);
    if (!complete || !text::is_valid_utf8(got)) return fallback();
    const auto pieces = text::split(got, k_path_marker);
    if (pieces.size() < 2) return fallback();
    const std::string_view value = text::trim(pieces[1]);
    if (value.empty()) return fallback();
    return std::string(value);
}

std::optional<std::string> login_shell_path() {
    LoginPathCell& cell = login_path_cell();
    std::unique_lock lock(cell.mutex);
    if (!cell.filled && !cell.probing) {
        cell.probing = true;
        lock.unlock();
        std::optional<std::string> value = probe_login_shell_path();
        lock.lock();
        if (!cell.filled) cell.value = std::move(value);
        cell.filled = true;
        cell.probing = false;
        cell.done.notify_all();
    }
    cell.done.wait(lock, [&] { return cell.filled; });
    return cell.value;
}

void start_login_shell_path_probe() {
    runtime::spawn_thread("login-path", [] { (void)login_shell_path(); });
}

void set_login_shell_path_for_tests(std::optional<std::string> path) {
    LoginPathCell& cell = login_path_cell();
    std::lock_guard lock(cell.mutex);
    cell.value = std::move(path);
    cell.filled = true;
    cell.done.notify_all();
}

}  // namespace brind::jobs
