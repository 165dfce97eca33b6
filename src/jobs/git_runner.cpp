#include "jobs/git_runner.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;

// Long enough for a worktree of a large project; a git that hangs is still ended.
constexpr std::chrono::minutes k_git_limit{10};
constexpr const char* k_battle_author = "battles@brindlemarsh.localhost";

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

}  // namespace brind::jobs
