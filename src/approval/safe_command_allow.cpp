// The allow-list of programs that may run unasked, and the tests it leans on.
#include "approval/safe_command.hpp"

#include "approval/shell_tokens.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace brind::approval {
namespace fs = std::filesystem;
namespace {

using Args = std::span<const std::string>;

using text::is_one_of;

constexpr std::string_view k_free_programs[] = {
    "ls",          "cd",          "sl",           "gc",            "gl",            "gi",           "rg",
    "wc",          "ft",          "fl",           "md",            "dir",           "pwd",          "cat",
    "gci",         "sls",         "gcm",          "tsc",           "popd",          "type",         "echo",
    "grep",        "head",        "tail",         "tree",          "sort",          "jest",         "chdir",
    "pushd",       "which",       "where",        "mkdir",         "select",        "pytest",       "vitest",
    "eslint",      "findstr",     "measure",      "ffprobe",       "get-item",      "get-date",     "prettier",
    "test-path",   "write-host",  "out-string",   "get-content",   "get-command",   "sort-object",  "format-list",
    "set-location", "pop-location", "write-output", "get-location", "resolve-path", "format-table",
    "push-location", "get-childitem", "select-string", "select-object", "measure-object"};

// Flags with which an allowed program runs another program, sends the project away, or writes
// a file past the run checkpoint (a file or folder named there is overwritten or wiped).
// `shortest` is the shortest abbreviation the program accepts for the flag; a flag followed by
// "." names one of its parts ("--outputFile.json").
struct DangerousFlag {
    std::string_view programs;  // separated by spaces
    std::string_view flag;      // as the lower-cased arguments spell it
    std::size_t shortest;
};

constexpr DangerousFlag k_dangerous_flags[] = {
    {"rg", "--pre", 5},
    {"rg", "--hostname-bin", 14},
    {"sort", "--compress-program", 4},
    {"sort", "--output", 3},
    {"go", "-exec", 5},
    {"go", "--exec", 6},
    {"go", "-toolexec", 9},
    {"go", "--toolexec", 10},
    {"go", "-vettool", 8},
    {"go", "--vettool", 9},
    {"go", "-o", 2},
    {"go", "--o", 3},
    {"go", "-coverprofile", 13},
    {"go", "--coverprofile", 14},
    {"go", "-cpuprofile", 11},
    {"go", "--cpuprofile", 12},
    {"go", "-memprofile", 11},
    {"go", "--memprofile", 12},
    {"go", "-blockprofile", 13},
    {"go", "--blockprofile", 14},
    {"go", "-mutexprofile", 13},
    {"go", "--mutexprofile", 14},
    {"go", "-trace", 6},
    {"go", "--trace", 7},
    {"go", "-outputdir", 10},
    {"go", "--outputdir", 11},
    {"go", "-pkgdir", 7},
    {"go", "--pkgdir", 8},
    {"cargo", "--config", 8},
    {"cargo", "--target-dir", 12},
    {"cargo", "--artifact-dir", 14},
    {"cargo", "--out-dir", 9},
    {"git", "--output", 5},
    {"npm pnpm yarn bun npx bunx", "--script-shell", 14},
    {"npm pnpm yarn bun npx bunx", "--node-options", 14},
    {"tree", "-o", 2},
    {"pytest", "--basetemp", 6},
    {"pytest", "--junitxml", 7},
    {"pytest", "--junit-xml", 7},
    {"pytest", "--result-log", 8},
    {"pytest", "--resultlog", 8},
    {"pytest", "--debug", 5},
    {"pytest", "--pastebin", 6},
    {"pytest", "--override-ini", 6},
    {"tsc", "--outfile", 9},
    {"tsc", "-outfile", 8},
    {"tsc", "--outdir", 8},
    {"tsc", "-outdir", 7},
    {"tsc", "--out", 5},
    {"tsc", "-out", 4},
    {"tsc", "--declarationdir", 16},
    {"tsc", "-declarationdir", 15},
    {"tsc", "--tsbuildinfofile", 17},
    {"tsc", "-tsbuildinfofile", 16},
    {"tsc", "--generatetrace", 15},
    {"tsc", "-generatetrace", 14},
    {"tsc", "--generatecpuprofile", 20},
    {"tsc", "-generatecpuprofile", 19},
    {"eslint", "-o", 2},
    {"eslint", "--output-file", 13},
    {"eslint", "--cache-location", 16},
    {"eslint", "--cache-file", 12},
    {"jest vitest", "--outputfile", 12},
    {"jest vitest", "--output-file", 13},
    {"jest", "--coveragedirectory", 19},
    {"jest", "--coverage-directory", 20},
    {"jest", "--cachedirectory", 16},
    {"jest", "--cache-directory", 17},
    {"vitest", "--coverage.reportsdirectory", 27},
    {"vitest", "--coverage.reports-directory", 28},
    {"prettier", "--cache-location", 16},
    {"dotnet", "-o", 2},
    {"dotnet", "--output", 8},
    {"dotnet", "--results-directory", 19},
    {"dotnet", "-d", 2},
    {"dotnet", "--diag", 6},
    {"ffprobe", "-o", 2},
};

// Single-letter options that also count inside a cluster of short options ("-ao FILE",
// "-oFILE"), in the case the program reads them.
struct DangerousLetters {
    std::string_view program;
    std::string_view letters;
};

constexpr DangerousLetters k_dangerous_letters[] = {
    {"sort", "o"},     // --output
    {"tree", "oR"},    // -o FILE, and -R, which writes a listing file into every folder
    {"pytest", "o"},   // --override-ini, which can move the cache into any folder
    {"eslint", "o"},   // --output-file
};

// The JavaScript tools a package script may hand its arguments to ("npm test -- --outputFile x").
constexpr std::string_view k_script_tools[] = {"tsc", "jest", "vitest", "eslint", "prettier"};

bool in_list(std::string_view program, std::string_view list) {
    for (auto p : text::split(list, " "))
        if (p == program) return true;
    return false;
}

bool names_flag(std::string_view name, const DangerousFlag& f) {
    if (name.size() >= f.shortest && f.flag.starts_with(name)) return true;
    return name.size() > f.flag.size() && name.starts_with(f.flag) && name[f.flag.size()] == '.';
}

// `args` lower-cased, `raw` as written (the letters of a cluster are compared case by case).
bool flags_of_program_are_dangerous(std::string_view program, Args args, Args raw) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        name = name.substr(0, name.find('='));
        for (const auto& f : k_dangerous_flags)
            if (in_list(program, f.programs) && names_flag(name, f)) return true;
        const std::string_view word = raw[i];
        if (word.size() < 2 || word[0] != '-' || word[1] == '-') continue;
        for (const auto& l : k_dangerous_letters)
            if (program == l.program && word.find_first_of(l.letters, 1) != std::string_view::npos) return true;
    }
    return false;
}

// The flags of the program, and of the tool it hands its arguments to: the module of
// "python -m", the tool of npx and bunx, and the JavaScript tools of a package script.
bool has_dangerous_flag(std::string_view program, Args args, Args raw) {
    if (flags_of_program_are_dangerous(program, args, raw)) return true;
    const bool python = program == "py" || program == "python" || program == "python3";
    if (python && args.size() >= 2 && args[0] == "-m")
        return flags_of_program_are_dangerous(args[1], args.subspan(2), raw.subspan(2));
    if ((program == "npx" || program == "bunx") && !args.empty())
        return flags_of_program_are_dangerous(args[0], args.subspan(1), raw.subspan(1));
    if (program == "npm" || program == "pnpm" || program == "yarn" || program == "bun")
        for (std::string_view tool : k_script_tools)
            if (flags_of_program_are_dangerous(tool, args, raw)) return true;
    return false;
}

bool version_query(Args args) { return args.size() == 1 && is_one_of(args[0], {"-v", "version", "--version"}); }

bool dir_change_allowed(std::string_view program, Args args) {
    if (is_one_of(program, {"popd", "pop-location"})) return false;  // goes to a folder the command never named
    if (args.size() != 1) return false;                           // bare: home; two: dash substitutes
    const std::string& a = args[0];
    return !a.empty() && a[0] != '-' && a[0] != '+';
}

bool package_manager_allowed(Args args) {
    if (args.empty()) return false;  // bare yarn installs, running dependency scripts
    if (is_one_of(args[0], {"ls", "t", "run", "dev", "why", "test", "lint", "list", "start", "build", "outdated"}))
        return true;
    if (is_one_of(args[0], {"i", "ci", "install"})) return install_args_are_flags_only(args);
    return version_query(args);
}

bool npx_allowed(Args args, const fs::path& folder, Args raw) {
    if (args.empty() || !is_one_of(args[0], {"tsc", "jest", "vite", "vitest", "eslint", "prettier", "playwright"}))
        return false;
    if (args[0] == "playwright" && args.size() > 1 && is_one_of(args[1], {"install", "install-deps", "uninstall"}))
        return false;  // downloads and runs browsers
    return npx_tool_is_local(folder, raw[0]);
}

// "git branch" with any other arguments makes, moves, renames or deletes branches.
bool git_branch_only_lists(Args args) {
    static constexpr std::pair<std::string_view, std::size_t> k_changing[] = {
        {"--delete", 4},       {"--move", 4},           {"--copy", 5},       {"--force", 4},
        {"--set-upstream-to", 6}, {"--unset-upstream", 4}, {"--edit-description", 4},
        {"--track", 4},        {"--no-track", 6},       {"--create-reflog", 4}, {"--recurse-submodules", 4},
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (!a.starts_with('-')) return false;  // a name: a new branch
        if (!a.starts_with("--")) {
            if (a.find_first_of("dmcfut") != std::string_view::npos) return false;
            continue;
        }
        std::string_view name = a.substr(0, a.find('='));
        for (auto [flag, shortest] : k_changing)
            if (name.size() >= shortest && flag.starts_with(name)) return false;
    }
    return true;
}

bool program_allowed(const std::string& name, Args args, Args raw, const fs::path& folder,
                     const BuiltinFileLookup& builtins) {
    if (std::find(std::begin(k_free_programs), std::end(k_free_programs), name) != std::end(k_free_programs)) {
        if (is_one_of(name, {"cd", "sl", "chdir", "pushd", "popd", "set-location", "push-location", "pop-location"}))
            return dir_change_allowed(name, args);
        if (is_one_of(name, {"mkdir", "md"}))
            for (const auto& a : args)
                if (a.starts_with('/')) return false;  // even a short "/x" is made outside
        return true;
    }
    if (is_one_of(name, {"pip", "pip3", "rustc", "ffmpeg", "deno", "java"})) return version_query(args);
    if (is_one_of(name, {"py", "python", "python3"}))
        return version_query(args) ||
               (args.size() >= 2 && args[0] == "-m" && is_one_of(args[1], {"compileall", "unittest", "pytest"}));
    if (name == "git") {
        if (args.empty()) return false;
        if (args[0] == "branch") return git_branch_only_lists(args);
        if (is_one_of(args[0], {"diff", "status", "log", "show", "blame", "ls-files", "describe", "shortlog",
                                "rev-parse", "version", "--version"}))
            return true;
        return args[0] == "remote" && !git_remote_args_change(args);
    }
    if (is_one_of(name, {"npm", "pnpm", "bun", "yarn"})) return package_manager_allowed(args);
    if (is_one_of(name, {"npx", "bunx"})) return npx_allowed(args, folder, raw);
    if (name == "node") {
        if (version_query(args)) return true;
        return !args.empty() && builtin_script_is_unchanged(folder, raw[0], builtins);
    }
    if (name == "cargo")
        return (!args.empty() && is_one_of(args[0], {"fmt", "doc", "test", "tree", "build", "check", "bench", "clippy",
                                                     "metadata"})) ||
               version_query(args);
    if (name == "go") return !args.empty() && is_one_of(args[0], {"vet", "fmt", "test", "build", "version"});
    if (name == "dotnet") return !args.empty() && is_one_of(args[0], {"test", "build", "--info", "--version"});
    return false;
}

std::string without_cr_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

}  // namespace

bool install_args_are_flags_only(Args args) {
    bool ignore_scripts = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string a = text::ascii_lower(args[i]);
        if (a.empty() || a[0] != '-') return false;
        if (a == "-g" || a == "--global" || a.starts_with("-g=") || a.starts_with("--global=")) return false;
        if (a.starts_with("--location")) return false;  // --location=global installs for the whole system
        if (a == "--ignore-scripts" || a == "--ignore-scripts=true") ignore_scripts = true;
    }
    return ignore_scripts;
}

bool git_remote_args_change(Args args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] != "-v") return true;
    return false;
}

bool npx_tool_is_local(const fs::path& project_folder, std::string_view tool) {
    for (std::string_view suffix : {"", ".cmd"}) {
        std::error_code ec;
        fs::path p = project_folder / "node_modules" / ".bin" / (std::string(tool) + std::string(suffix));
        if (fs::is_regular_file(p, ec)) return true;
    }
    return false;
}

AssetMatch file_matches_builtin_asset(const fs::path& path, const BuiltinFileLookup& builtin_files) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name) || !builtin_files)
        return AssetMatch::not_an_asset;
    auto expected = builtin_files("assets/" + name);
    if (!expected) return AssetMatch::not_an_asset;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return AssetMatch::mismatch;  // a folder or a pipe of that name
    auto bytes = files::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return AssetMatch::mismatch;
    return without_cr_lf(*bytes) == without_cr_lf(*expected) ? AssetMatch::match : AssetMatch::mismatch;
}

bool builtin_script_is_unchanged(const fs::path& project_folder, std::string_view script,
                                 const BuiltinFileLookup& builtin_files) {
    if (!builtin_files) return false;
    fs::path p = project_folder / fs::path(std::string(script));
    if (file_matches_builtin_asset(p, builtin_files) != AssetMatch::match) return false;
    std::error_code ec;
    fs::directory_iterator it(p.parent_path(), ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (file_matches_builtin_asset(it->path(), builtin_files) == AssetMatch::mismatch) return false;
    }
    return true;
}

bool simple_command_is_allowed(Args words, const fs::path& project_folder, const BuiltinFileLookup& builtin_files) {
    if (words.empty()) return true;
    const std::string& program = words[0];
    if (program.find_first_of("/\\") != std::string::npos) return false;
    const std::string name = detail::program_name(program);
    std::vector<std::string> args;
    for (std::size_t i = 1; i < words.size(); ++i) args.push_back(text::ascii_lower(words[i]));
    if (has_dangerous_flag(name, args, words.subspan(1))) return false;
    return program_allowed(name, args, words.subspan(1), project_folder, builtin_files);
}

}  // namespace brind::approval
