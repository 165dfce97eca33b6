#include "jobs/battles.hpp"

#include <atomic>

#include "jobs/git_runner.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;


std::atomic<std::uint64_t> g_battle_counter{1};

std::string path_as_text(const fs::path& p) { return files::path_text(p); }

}  // namespace

bool is_battle_id(std::string_view id) {
    if (id.size() < 2 || id.size() > 39 || id[0] != 'b') return false;
    for (char c : id.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<BattleFile> load_battle_file(const fs::path& battle) {
    auto read = files::read_file(battle / "battle.json");
    if (!read || !text::is_valid_utf8(*read)) return std::nullopt;
    auto value = brind::json::parse_strict(*read);
    if (!value) return std::nullopt;
    auto text_at = [](const nlohmann::json& v) -> std::optional<std::string> {
        return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    };
    BattleFile record;
    if (value->is_array()) {
        if (value->size() < 2 || value->size() > 3) return std::nullopt;
        std::vector<std::string> fields;
        for (const auto& v : *value) {
            auto t = text_at(v);
            if (!t) return std::nullopt;
            fields.push_back(*t);
        }
        return BattleFile{fields[0], fields[1], fields.size() > 2 ? fields[2] : std::string()};
    }
    if (!value->is_object()) return std::nullopt;
    const auto project = value->find("project"), base = value->find("base"), prefix = value->find("prefix");
    if (project == value->end() || base == value->end()) return std::nullopt;
    auto p = text_at(*project), b = text_at(*base);
    if (!p || !b) return std::nullopt;
    record.project = *p;
    record.base = *b;
    if (prefix != value->end()) {
        auto x = text_at(*prefix);
        if (!x) return std::nullopt;
        record.prefix = *x;
    }
    return record;
}

Result<std::string> battle_file_json(const BattleFile& record) {
    const std::string project = record.project.string();
    if (!text::is_valid_utf8(project)) return fail("path contains invalid UTF-8 characters");
    nlohmann::ordered_json stored{{"project", project}, {"base", record.base}, {"prefix", record.prefix}};
    return stored.dump();
}

fs::path battle_work_folder(const fs::path& battle, char side, const BattleFile& record) {
    fs::path folder = battle / std::string(1, side);
    if (!record.prefix.empty()) folder /= record.prefix;
    return folder;
}

Result<void> remove_battle_worktree(const fs::path& root, std::string_view id) {
    if (!is_battle_id(id)) return fail(std::string(k_unknown_battle_text));
    const fs::path battle = root / std::string(id);
    if (auto record = load_battle_file(battle)) {
        git_worktree_remove(record->project, battle);
    } else {
        std::error_code ec;
        // A plain file named like a battle is not ours to delete.
        if (fs::is_directory(fs::symlink_status(battle, ec))) fs::remove_all(battle, ec);
    }
    return {};
}

void remove_battle_worktrees(std::vector<std::string> ids, fs::path root) {
    for (const std::string& id : ids) (void)remove_battle_worktree(root, id);
}

void start_battle_cleanup() {
    auto root = copies_root_dir(k_battles_folder);
    if (!root) return;
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*root, ec)) {
        std::string name = text::lossy_utf8(entry.path().filename().string());
        if (is_battle_id(name)) ids.push_back(std::move(name));
    }
    if (ids.empty()) return;
    runtime::spawn_thread("battle-cleanup",
                          [ids = std::move(ids), root = *root]() mutable { remove_battle_worktrees(std::move(ids), root); });
}

std::optional<fs::path> battle_side_folder(std::string_view host) {
    auto root = copies_root_dir(k_battles_folder);
    if (!root || !host.starts_with("battle-") || !host.ends_with(".localhost")) return std::nullopt;
    std::string_view middle = host.substr(7, host.size() - 7 - 10);
    if (middle.size() < 3 || middle[middle.size() - 2] != '-') return std::nullopt;
    const char side = middle.back();
    const std::string_view id = middle.substr(0, middle.size() - 2);
    if ((side != 'a' && side != 'b') || !is_battle_id(id)) return std::nullopt;
    const fs::path battle = *root / std::string(id);
    const auto record = load_battle_file(battle);
    if (!record) return std::nullopt;
    const fs::path folder = battle_work_folder(battle, side, *record);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::string next_battle_id() {
    return "b" + std::to_string(runtime::clock().wall_ms()) + std::to_string(g_battle_counter.fetch_add(1));
}

Result<BattleStart> battle_start_blocking(const fs::path& project, const fs::path& root, const std::string& id) {
    auto inside = git_stdout(project, {"rev-parse", "--is-inside-work-tree"});
    if (!inside || *inside != "true") return fail(std::string(k_battle_needs_git_text));
    auto head = git_stdout(project, {"rev-parse", "HEAD"});
    if (!head) return fail(std::string(k_battle_needs_commit_text));
    std::string prefix = git_stdout(project, {"rev-parse", "--show-prefix"}).value_or("");
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    const fs::path battle = root / id;
    std::error_code ec;
    fs::create_directories(battle, ec);
    if (ec) return fail("could not make the battle folder: " + ec.message());
    auto gone = [&] {
        std::error_code ignored;
        fs::remove_all(battle, ignored);
    };
    BattleFile record{project, "", prefix};
    // A record that could not be written back would make the battle unkeepable.
    auto stored_probe = battle_file_json(record);
    if (!stored_probe) {
        gone();
        return fail(std::move(stored_probe).error());
    }
    auto base = commit_starting_point(project, *head, battle);
    if (!base) {
        gone();
        return fail("could not copy the project: " + base.error().message());
    }
    record.base = *base;
    if (auto written = files::write_file_plain(battle / "battle.json", *battle_file_json(record)); !written)
        return fail("could not save the battle: " + written.error().long_form());
    BattleStart started{id, {}, {}};
    for (char side : {'a', 'b'}) {
        const fs::path copy = battle / std::string(1, side);
        auto added = git_stdout(project, {"-c", "core.longpaths=true", "-c", "core.hooksPath=", "worktree", "add",
                                          "--detach", copy.string(), record.base});
        if (!added) {
            git_worktree_remove(project, battle);
            return fail("could not copy the project: " + added.error().message());
        }
        const fs::path work = battle_work_folder(battle, side, record);
        copy_ignored_into(project, work, k_battle_ignored_limits);
        (side == 'a' ? started.a : started.b) = path_as_text(work);
    }
    return started;
}

std::string battle_conflict_error(std::string_view git_error) {
    return "Your project changed in the same places, so the winner's changes could not be applied: " +
           std::string(git_error);
}

Result<std::uint64_t> battle_keep_blocking(const fs::path& root, std::string_view id, std::string_view winner) {
    if (!is_battle_id(id) || (winner != "a" && winner != "b")) return fail(std::string(k_unknown_battle_text));
    const fs::path battle = root / std::string(id);
    const auto record = load_battle_file(battle);
    if (!record) return fail(std::string(k_battle_over_text));
    const fs::path work = battle_work_folder(battle, winner[0], *record);
    TRY(git_stdout(work, {"-c", "core.longpaths=true", "-c", "core.safecrlf=false", "add", "-A", ":/"}));
    const std::string names = TRY(git_stdout(work, staged_diff_args("--name-only", record->base)));
    std::uint64_t count = 0;
    for (std::string_view line : text::split(names, "\n"))
        if (!text::trim(line).empty()) ++count;
    if (count == 0) {
        git_worktree_remove(record->project, battle);
        return 0;
    }
    const std::string patch = TRY(run_git(work, staged_diff_args("--binary", record->base)));
    const fs::path patch_file = battle / (std::string(winner) + ".patch");
    if (auto written = files::write_file_plain(patch_file, patch); !written)
        return fail("could not save the changes: " + written.error().long_form());
    auto applied = git_stdout(record->project, {"-c", "core.longpaths=true", "-c", "core.safecrlf=false", "apply",
                                                "--binary", "--whitespace=nowarn", patch_file.string()});
    if (!applied) return fail(battle_conflict_error(applied.error().message()));
    git_worktree_remove(record->project, battle);
    return count;
}

}  // namespace brind::jobs
