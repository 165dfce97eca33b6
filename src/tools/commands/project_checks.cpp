#include "tools/commands/project_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The lookup of `python` through the login shell gets this long.
constexpr std::chrono::seconds k_python_probe_limit{10};

// Single quotes, so the shell hands the pattern over as written; inside it a backslash or a
// slash separates folder names.
constexpr std::string_view k_compileall_args =
    " -m compileall -q -x '(\\\\|/)(\\.?venv|env|node_modules|\\.git|build|dist)(\\\\|/)' .";

// "python" when the login shell finds it, else "python3" (Debian ships only the latter). Asked
// afresh each time: the answer follows the user's profile as it is now.
std::string python_program() {
    const auto shell = process::build_login_shell_command("command -v python");
    process::SpawnOptions options;
    options.argv.push_back(shell.program);
    options.argv.insert(options.argv.end(), shell.args.begin(), shell.args.end());
    const auto probe = process::run(std::move(options), k_python_probe_limit, nullptr, 4096);
    return probe && probe->status.success() ? "python" : "python3";
}

// The script names of package.json: the keys of its "scripts" object; none when the file
// cannot be read or parsed.
std::set<std::string> package_scripts(const fs::path& folder) {
    std::set<std::string> names;
    auto text = files::read_file(folder / "package.json");
    if (!text) return names;
    const json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return names;
    const auto scripts = parsed.find("scripts");
    if (scripts == parsed.end() || !scripts->is_object()) return names;
    for (const auto& [name, value] : scripts->items()) names.insert(name);
    return names;
}

std::optional<ProjectCheck> typescript_check(const fs::path& folder) {
    if (!folder_has_file(folder, "package.json")) return std::nullopt;
    const auto scripts = package_scripts(folder);
    for (const char* name : {"typecheck", "type-check", "check-types", "tsc"})
        if (scripts.contains(name)) return ProjectCheck{std::string("npm run --silent ") + name, "TypeScript"};
    if (folder_has_file(folder, "tsconfig.json"))
        return ProjectCheck{"npx --no-install tsc --noEmit --pretty false", "TypeScript"};
    if (scripts.contains("lint")) return ProjectCheck{"npm run --silent lint", "Lint"};
    return std::nullopt;
}

bool has_dotnet_project(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = text::ascii_lower(it->path().filename().string());
        if (name.ends_with(".sln") || name.ends_with(".csproj")) return true;
    }
    return false;
}

}  // namespace

bool folder_has_file(const fs::path& folder, std::string_view name) {
    struct stat st {};
    return ::stat((folder / name).c_str(), &st) == 0;
}

std::vector<ProjectCheck> detect_project_checks(const fs::path& folder) {
    std::vector<ProjectCheck> checks;
    if (folder_has_file(folder, "Cargo.toml"))
        checks.push_back({"cargo check --quiet --message-format short", "Rust"});
    else if (folder_has_file(folder, "src-tauri/Cargo.toml"))
        checks.push_back({"cargo check --quiet --message-format short --manifest-path src-tauri/Cargo.toml", "Rust"});
    if (auto ts = typescript_check(folder)) checks.push_back(std::move(*ts));
    if (folder_has_file(folder, "pubspec.yaml"))
        checks.push_back({"flutter analyze --no-pub --no-fatal-infos", "Flutter"});
    // Only the shell wrapper runs here; a lone gradlew.bat adds no check.
    constexpr std::string_view k_gradle = "./gradlew compileDebugSources --console=plain --quiet";
    if (folder_has_file(folder, "gradlew"))
        checks.push_back({std::string(k_gradle), "Android"});
    else if (folder_has_file(folder, "android/gradlew"))
        checks.push_back({"cd android && " + std::string(k_gradle), "Android"});
    if (folder_has_file(folder, "go.mod")) checks.push_back({"go vet ./...", "Go"});
    if (has_dotnet_project(folder)) checks.push_back({"dotnet build --nologo -clp:ErrorsOnly -v:q", ".NET"});
    if (folder_has_file(folder, "pyproject.toml") || folder_has_file(folder, "requirements.txt") ||
        folder_has_file(folder, "main.py"))
        checks.push_back({python_program() + std::string(k_compileall_args), "Python"});
    return checks;
}

std::vector<std::string> project_check_command_lines(const fs::path& folder) {
    std::vector<std::string> lines;
    for (auto& check : detect_project_checks(folder)) lines.push_back(std::move(check.command));
    return lines;
}

ErrorLineCursor::ErrorLineCursor(std::string_view output) : lines_(text::split(output, "\n")) {}

namespace {

bool is_summary_line(std::string_view lower) {
    if (lower.starts_with("found ") && lower.find(" error") != std::string_view::npos) return true;
    for (std::string_view s : {"error: could not compile", "error: aborting", "failure: build failed"})
        if (lower.starts_with(s)) return true;
    return lower.find("warnings emitted") != std::string_view::npos;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_error_line(std::string_view trimmed, std::string_view lower) {
    if (trimmed.starts_with("e: ")) return true;
    if (lower.starts_with("error")) return true;
    for (std::string_view s : {": error", " error ts", "): error", "error \u2022"})
        if (contains(lower, s)) return true;
    if (lower.starts_with("syntaxerror") || contains(lower, "syntaxerror:")) return true;
    return contains(lower, ".go:") && contains(lower, ": ");
}

}  // namespace

std::optional<std::string> ErrorLineCursor::next_error_line() {
    if (budget_ == 0) return std::nullopt;
    --budget_;
    while (position_ < lines_.size()) {
        const std::string_view trimmed = text::trim(lines_[position_++]);
        if (trimmed.empty()) continue;
        const std::string lower = text::unicode_lower(trimmed);
        if (is_summary_line(lower) || !is_error_line(trimmed, lower)) continue;
        std::string taken(text::take_chars(trimmed, k_max_error_line_chars));
        if (!yielded_.insert(taken).second) continue;
        return taken;
    }
    return std::nullopt;
}

std::vector<std::string> check_error_lines(std::string_view output) {
    ErrorLineCursor cursor(output);
    std::vector<std::string> lines;
    while (auto line = cursor.next_error_line()) lines.push_back(std::move(*line));
    return lines;
}

std::size_t count_warning_lines(std::string_view output) {
    std::size_t count = 0;
    for (std::string_view line : text::split(output, "\n")) {
        const std::string lower = text::unicode_lower(text::trim(line));
        if (lower.starts_with("w: ") || lower.starts_with("warning") || contains(lower, ": warning")) ++count;
    }
    return count;
}

namespace {

std::string tail_lines(std::string_view output) {
    std::vector<std::string_view> kept;
    for (std::string_view line : text::split(output, "\n"))
        if (!text::trim(line).empty()) kept.push_back(line);
    const std::size_t from = kept.size() > k_tail_lines ? kept.size() - k_tail_lines : 0;
    std::string tail;
    for (std::size_t i = from; i < kept.size(); ++i) {
        if (i != from) tail += '\n';
        tail += kept[i];
    }
    return tail;
}

json check_record(const ProjectCheck& check, const HiddenCommandOutput& run) {
    const std::string output = run.stdout_text + "\n" + run.stderr_text;
    const bool passed = !run.timed_out && run.exit_code == 0;
    json record = {{"checker", check.checker},
                   {"command", check.command},
                   {"passed", passed},
                   {"errors", check_error_lines(output)},
                   {"warnings", count_warning_lines(output)}};
    if (run.timed_out)
        record["note"] = k_check_timed_out_note;
    else if (!passed && record["errors"].empty())
        record["tail"] = tail_lines(output);
    return record;
}

}  // namespace

Result<json> check_project_folder(const fs::path& folder, const runtime::CancelToken& stop,
                                  std::chrono::seconds limit) {
    const auto checks = detect_project_checks(folder);
    if (checks.empty())
        return json{{"ok", true}, {"passed", nullptr}, {"checked", json::array()}, {"note", k_no_checker_note}};
    json checked = json::array();
    bool all_passed = true;
    for (const auto& check : checks) {
        if (stop && stop->raised()) return fail("cancelled");
        const auto run = TRY(run_hidden_command(folder, nullptr, stop, check.command, limit));
        json record = check_record(check, run);
        all_passed = all_passed && record["passed"].get<bool>();
        checked.push_back(std::move(record));
    }
    return json{{"ok", true},
                {"passed", all_passed},
                {"checked", std::move(checked)},
                {"note", all_passed ? k_all_passed_note : k_fix_errors_note}};
}

Result<json> tool_check_project(const ToolContext& ctx, const json& args) {
    fs::path folder = ctx.workspace_root;
    if (args.is_object()) {
        const auto path = args.find("path");
        if (path != args.end() && path->is_string() && !text::trim(path->get_ref<const std::string&>()).empty())
            folder = TRY(state::resolve_in_workspace(ctx.workspace_root, path->get_ref<const std::string&>(),
                                                     ctx.unrestricted_paths));
    }
    return check_project_folder(folder, ctx.stop);
}

}  // namespace brind::tools
