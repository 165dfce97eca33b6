#include "approval/git_repository.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::approval {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds k_git_question_limit{10};

// The first line git printed, when it exited 0.
std::optional<std::string> ask_git(const fs::path& folder, std::vector<std::string> args,
                                   const runtime::CancelToken& stop) {
    process::SpawnOptions options;
    options.argv = {"git", "-C", folder.native()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    process::withhold_inherited_env(options, tools::provider_key_variables());
    auto run = process::run(std::move(options), k_git_question_limit, stop.get());
    if (!run || run->timed_out || run->cancelled || !run->status.success()) return std::nullopt;
    std::string line = run->out.substr(0, run->out.find('\n'));
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

std::optional<fs::path> git_toplevel(const fs::path& folder, const runtime::CancelToken& stop) {
    auto top = ask_git(folder, {"rev-parse", "--show-toplevel"}, stop);
    if (!top) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(*top, ec);
    if (ec) return std::nullopt;
    return real;
}

std::optional<fs::path> repository_above(const fs::path& folder, const runtime::CancelToken& stop) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    auto top = git_toplevel(real, stop);
    if (!top || *top == real) return std::nullopt;
    const fs::path rest = real.lexically_relative(*top);
    if (rest.empty() || *rest.begin() == "..") return std::nullopt;  // not above: a work tree elsewhere
    return top;
}

bool git_commit_runs_hooks(const fs::path& folder, const runtime::CancelToken& stop) {
    if (ask_git(folder, {"config", "--get", "core.hooksPath"}, stop)) return true;
    auto hooks = ask_git(folder, {"rev-parse", "--git-path", "hooks"}, stop);
    if (!hooks) return false;
    const fs::path dir = fs::path(*hooks).is_absolute() ? fs::path(*hooks) : folder / *hooks;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.ends_with(".sample")) continue;
        if (it->is_regular_file(ec) && ::access(it->path().c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace brind::approval
