#include "jobs/git_runner.hpp"

#include <cstdlib>
#include <optional>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;

// Long enough for a worktree of a large project; a git that hangs is still ended.
constexpr std::chrono::minutes k_git_limit{10};
constexpr const char* k_battle_author = "battles@brindlemarsh.localhost";

constexpr std::string_view k_skipped_folder_names[] = {
    "node_modules", ".venv", "venv",  "__pycache__", "target", ".next",        ".nuxt",
    ".svelte-kit",  "dist",  "build", ".turbo",      ".cache", ".parcel-cache", ".git"};

// Files and bytes one copy has taken so far.
struct IgnoredCount {
    const IgnoredCopyLimits& limits;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool full() const { return files >= limits.files || bytes >= limits.bytes; }
};

void copy_ignored_entry(const fs::path& source, const fs::path& destination, IgnoredCount& count) {
    if (count.full()) return;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(source, ec);
    if (ec) return;
    if (fs::is_regular_file(status)) {
        const std::uint64_t size = fs::file_size(source, ec);
        if (ec || size > count.limits.file_bytes || count.bytes + size > count.limits.bytes) return;
        fs::create_directories(destination.parent_path(), ec);
        if (!fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec) || ec) return;
        count.bytes += size;
        ++count.files;
    } else if (fs::is_directory(status)) {
        for (const auto& entry : fs::directory_iterator(source, ec)) {
            if (count.full()) return;
            if (is_skipped_folder_name(entry.path().filename().string())) continue;
            copy_ignored_entry(entry.path(), destination / entry.path().filename(), count);
        }
    }
}

}  // namespace

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args, const GitEnv& env) {
    process::SpawnOptions options;
    options.argv = {"git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder.string();
    options.env_set = env;
    options.env_set.emplace_back("GIT_TERMINAL_PROMPT", "0");
    auto ran = process::run(std::move(options), k_git_limit, nullptr);
    if (!ran) {
        const Error* cause = ran.error().cause();
        return fail("git is not available: " + (cause ? cause->long_form() : ran.error().long_form()));
    }
    if (!ran->status.success()) return fail(std::string(text::trim(text::lossy_utf8(ran->err))));
    return std::move(ran->out);
}

Result<std::string> git_stdout(const fs::path& folder, const std::vector<std::string>& args) {
    return std::string(text::trim(text::lossy_utf8(TRY(run_git(folder, args)))));
}

Result<std::string> commit_starting_point(const fs::path& project, const std::string& parent, const fs::path& scratch) {
    const fs::path index = scratch / "index";
    const GitEnv env = {{"GIT_INDEX_FILE", index.string()},   {"GIT_AUTHOR_NAME", "BRINDLEMARSH"},
                        {"GIT_AUTHOR_EMAIL", k_battle_author}, {"GIT_COMMITTER_NAME", "BRINDLEMARSH"},
                        {"GIT_COMMITTER_EMAIL", k_battle_author}};
    auto commit = [&]() -> Result<std::string> {
        TRY(run_git(project, {"read-tree", parent}, env));
        TRY(run_git(project, {"-c", "core.longpaths=true", "-c", "core.safecrlf=false", "add", "-A", ":/"}, env));
        const std::string tree(text::trim(TRY(run_git(project, {"write-tree"}, env))));
        return std::string(text::trim(TRY(run_git(project,
                                                  {"-c", "commit.gpgsign=false", "-c", "core.longpaths=true",
                                                   "commit-tree", "--no-gpg-sign", tree, "-p", parent, "-m",
                                                   "Build battle starting point"},
                                                  env))));
    }();
    std::error_code ec;
    fs::remove(index, ec);
    return commit;
}

void git_worktree_remove(const fs::path& project, const fs::path& battle) {
    std::error_code ec;
    for (const char* side : {"a", "b"}) {
        const fs::path copy = battle / side;
        if (fs::exists(copy, ec))
            (void)git_stdout(project, {"-c", "core.longpaths=true", "worktree", "remove", "--force", copy.string()});
    }
    (void)git_stdout(project, {"worktree", "prune"});
    fs::remove_all(battle, ec);
}

std::vector<std::string> staged_diff_args(const std::string& extra, const std::string& base) {
    return {"-c",          "core.longpaths=true", "-c",           "diff.noprefix=false", "-c",
            "diff.mnemonicPrefix=false", "-c",    "diff.relative=false", "-c",           "color.ui=never",
            "diff",        "--no-ext-diff",       "--no-textconv", "--no-color",         "--src-prefix=a/",
            "--dst-prefix=b/", "--cached",        extra,           base,                 "--",
            "."};
}

Result<fs::path> copies_root_dir(std::string_view folder) {
    std::optional<fs::path> base;
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local && fs::path(local).is_absolute())
        base = fs::path(local);
    else if (const char* home = std::getenv("HOME"))
        base = fs::path(home);
    if (!base || !base->is_absolute()) return fail("no app data folder");
    return *base / "BRINDLEMARSH" / std::string(folder);
}

bool is_skipped_folder_name(std::string_view name) {
    for (std::string_view skip : k_skipped_folder_names)
        if (text::equals_ci(name, skip)) return true;
    return false;
}

void copy_ignored_into(const fs::path& project, const fs::path& work, const IgnoredCopyLimits& limits) {
    auto listed = run_git(project, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
    if (!listed) return;
    IgnoredCount count{limits};
    for (std::string_view piece : text::split(*listed, std::string_view("\0", 1))) {
        if (count.full()) return;
        if (piece.empty()) continue;
        std::string relative = text::lossy_utf8(piece);
        while (!relative.empty() && (relative.back() == '/' || relative.back() == '\\')) relative.pop_back();
        bool skip = false;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= relative.size(); ++i) {
            if (i == relative.size() || relative[i] == '/' || relative[i] == '\\') {
                if (is_skipped_folder_name(std::string_view(relative).substr(start, i - start))) skip = true;
                start = i + 1;
            }
        }
        if (!skip) copy_ignored_entry(project / relative, work / relative, count);
    }
}

}  // namespace brind::jobs
