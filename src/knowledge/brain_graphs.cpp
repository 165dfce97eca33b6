#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "knowledge/brain.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "state/path_key.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;

namespace {

struct GraphTables {
    std::mutex mutex;  // the project graph table
    std::map<std::string, BrainGraphInfo> graphs;
    std::mutex auto_mutex;  // the auto-build table; never held with `mutex`
    std::map<std::string, std::chrono::steady_clock::time_point> auto_builds;
};

GraphTables& tables() {
    static auto* t = new GraphTables();  // immortal: build threads may still run at exit
    return *t;
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

std::optional<nlohmann::json> read_json_object(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) return std::nullopt;
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// Milliseconds since the epoch of the file's modification time; nothing when it cannot be
// read. `before_epoch` tells a time that exists but lies before 1970.
std::optional<std::uint64_t> modified_ms(const fs::path& path, bool& exists) {
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0;
    if (!exists || st.st_mtim.tv_sec < 0) return std::nullopt;
    return std::uint64_t(st.st_mtim.tv_sec) * 1000 + std::uint64_t(st.st_mtim.tv_nsec) / 1'000'000;
}

// What lies on disk for a project: "ready" with meta.json's counts when graph.json exists.
BrainGraphInfo disk_graph_record(std::string_view project) {
    BrainGraphInfo disk;
    disk.project = std::string(project);
    if (auto dir = project_graph_dir(project)) {
        if (auto meta = read_json_object(*dir / "meta.json")) {
            disk.nodes = non_negative(*meta, "nodes").value_or(0);
            disk.edges = non_negative(*meta, "edges").value_or(0);
            disk.files = non_negative(*meta, "files").value_or(0);
        }
        bool exists = false;
        disk.built_at = modified_ms(*dir / "graphify-out" / "graph.json", exists);
        if (exists) disk.state = "ready";
    }
    return disk;
}

void emit_brain_graph(const BrainEvents& events, const BrainGraphInfo& info) {
    if (events) events("brain-graph", brain_graph_json(info));
}

std::optional<GraphStageTimes> previous_stage_times(const fs::path& meta) {
    auto j = read_json_object(meta);
    if (!j) return std::nullopt;
    auto stages = j->find("stages");
    if (stages == j->end() || !stages->is_object()) return std::nullopt;
    auto scan = non_negative(*stages, "scan_ms"), read = non_negative(*stages, "read_ms"),
         link = non_negative(*stages, "link_ms");
    if (!scan || !read || !link) return std::nullopt;
    return GraphStageTimes{*scan, *read, *link};
}

// The home folder the build refuses to map: HOME, the variable this platform keeps it in.
std::optional<std::string> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::string(home);
}

// The final record replaces the building entry under one hold of the mutex: a start in
// between would otherwise find no build and run a second tool on the same folder.
BrainGraphInfo store_final_graph(const std::string& key, const BrainGraphInfo& record) {
    std::lock_guard lock(tables().mutex);
    tables().graphs[key] = record;
    return record;
}

BrainGraphInfo store_failed_graph(const std::string& key, const std::string& project, const Error& error) {
    BrainGraphInfo final_record;
    final_record.project = project;
    final_record.state = "failed";
    final_record.message = error.long_form();
    auto graph = project_graph_json_path(project);
    std::error_code ec;
    // An earlier graph stays usable; the page still learns why the rebuild failed.
    if (graph && fs::is_regular_file(*graph, ec)) {
        final_record = disk_graph_record(project);
        final_record.message = error.long_form();
    }
    return store_final_graph(key, final_record);
}

process::SpawnOptions graph_extract_command(const std::string& project, const fs::path& dir) {
    process::SpawnOptions command = graphify_command();
    // The tool gets the canonical absolute path: a folder name never reads as an option.
    std::error_code ec;
    const fs::path canonical = fs::canonical(project, ec);
    command.argv.insert(command.argv.end(),
                        {"extract", ec ? fs::absolute(project).string() : canonical.string(), "--code-only", "--out",
                         dir.string()});
    command.cwd = dir.string();
    return command;
}

void write_graph_meta(const fs::path& dir, const ProjectGraph& graph, const std::string& project,
                      const std::optional<GraphStageTimes>& stages) {
    nlohmann::ordered_json meta;
    meta["edges"] = graph.edges.size();
    meta["files"] = graph.files.size();
    meta["nodes"] = graph.nodes.size();
    meta["project"] = project;
    if (stages)
        meta["stages"] = {{"link_ms", stages->link_ms}, {"read_ms", stages->read_ms}, {"scan_ms", stages->scan_ms}};
    (void)files::write_file_atomically(dir / "meta.json",
                                       meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void build_project_graph(BrainEvents events, std::string key, std::string project) {
    auto fail_with = [&](const Error& error) { return store_failed_graph(key, project, error); };
    auto finish = [&](BrainGraphInfo record) { emit_brain_graph(events, record); };

    const auto dir = project_graph_dir(project);
    std::error_code ec;
    if (!dir) return finish(fail_with(Error("the brain folder is not known")));
    fs::create_directories(*dir, ec);
    if (ec) return finish(fail_with(Error(ec.message())));
    const auto previous = previous_stage_times(*dir / "meta.json");

    process::SpawnOptions command = graph_extract_command(project, *dir);
    const auto started = runtime::clock().mono();
    GraphBuildProgress progress(previous, started, [&](std::uint8_t percent, const std::string& step) {
        set_graph_build_progress(events, key, percent, step);
    });
    auto ran = run_brain_tool_process(std::move(command), k_graph_build_time_limit,
                                      [&](const std::optional<std::string>& line) { progress(line); });
    if (!ran) return finish(fail_with(ran.error()));
    const auto stages = progress.stage_times(runtime::clock().mono());
    const auto graph_path = project_graph_json_path(project);
    if (ran->success && graph_path && fs::is_regular_file(*graph_path, ec)) {
        set_graph_build_progress(events, key, 100, "Done");
        auto graph = read_project_graph(project);
        if (!graph) return finish(fail_with(graph.error()));
        write_graph_meta(*dir, **graph, project, stages);
        return finish(store_final_graph(key, disk_graph_record(project)));
    }
    if (ran->output.find("found 0 code") != std::string::npos)
        return finish(fail_with(Error("there is no code in this folder to map yet")));
    return finish(fail_with(Error("graphify could not map this folder: " + last_output_lines(ran->output, 3))));
}

}  // namespace

std::string graph_project_key(std::string_view path) { return state::normalize_path_key_keep_case(path); }

std::optional<fs::path> project_graph_dir(std::string_view project) {
    auto root = brain_root_dir();
    if (!root) return std::nullopt;
    const std::string key = graph_project_key(project);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (int i = 0; i < 8; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 15];
    }
    return *root / "graphs" / name;
}

std::optional<fs::path> project_graph_json_path(std::string_view project) {
    auto dir = project_graph_dir(project);
    if (!dir) return std::nullopt;
    return *dir / "graphify-out" / "graph.json";
}

process::SpawnOptions graphify_command() {
    process::SpawnOptions o;
    auto program = graphify_binary_path();
    o.argv = {program ? program->string() : std::string("graphify")};
    o.env_remove = {"VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH"};
    o.env_set = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"GRAPHIFY_QUERY_LOG_DISABLE", "1"},
                 {"PYTHONUNBUFFERED", "1"}};
    o.in = process::SpawnOptions::Stdio::null;
    return o;
}

std::string brain_graph_json(const BrainGraphInfo& i) {
    nlohmann::ordered_json j;
    j["project"] = i.project;
    j["state"] = i.state;
    j["nodes"] = i.nodes;
    j["edges"] = i.edges;
    j["files"] = i.files;
    j["builtAt"] = i.built_at ? nlohmann::ordered_json(*i.built_at) : nlohmann::ordered_json(nullptr);
    j["message"] = i.message ? nlohmann::ordered_json(*i.message) : nlohmann::ordered_json(nullptr);
    j["percent"] = i.percent ? nlohmann::ordered_json(*i.percent) : nlohmann::ordered_json(nullptr);
    j["step"] = i.step ? nlohmann::ordered_json(*i.step) : nlohmann::ordered_json(nullptr);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_graph_build_progress(const BrainEvents& events, const std::string& key, std::uint8_t percent,
                              const std::string& step) {
    BrainGraphInfo copy;
    {
        std::lock_guard lock(tables().mutex);
        auto it = tables().graphs.find(key);
        if (it == tables().graphs.end() || it->second.state != "building") return;
        it->second.percent = percent;
        it->second.step = step;
        copy = it->second;
    }
    emit_brain_graph(events, copy);
}

BrainGraphInfo project_graph_status(std::string_view project) {
    const std::string key = graph_project_key(project);
    {
        std::lock_guard lock(tables().mutex);
        auto it = tables().graphs.find(key);
        if (it != tables().graphs.end() && it->second.state == "building") return it->second;
    }
    BrainGraphInfo disk = disk_graph_record(project);
    std::lock_guard lock(tables().mutex);
    auto it = tables().graphs.find(key);
    if (disk.state == "none" && it != tables().graphs.end() && it->second.state == "failed") return it->second;
    return disk;
}

BrainGraphInfo refresh_project_graph_status(std::string_view project) {
    {
        std::lock_guard lock(tables().mutex);
        tables().graphs.erase(graph_project_key(project));
    }
    return project_graph_status(project);
}

Result<void> start_project_graph_build(const BrainEvents& events, const std::string& project) {
    if (!brain_tools_ready()) return fail("the brain is still getting ready");
    std::error_code ec;
    if (!fs::is_directory(project, ec)) return fail("that folder does not exist");
    const std::string key = graph_project_key(project);
    if (key.empty() || fs::path(project).lexically_normal() == "/")
        return fail("that folder is too big to map - open a project folder instead");
    if (auto home = home_folder(); home && graph_project_key(*home) == key)
        return fail("that folder is too big to map - open a project folder instead");
    BrainGraphInfo building = project_graph_status(project);
    building.state = "building";
    building.message.reset();
    building.percent = 0;
    building.step = "Starting";
    {
        std::lock_guard lock(tables().mutex);
        auto it = tables().graphs.find(key);
        if (it != tables().graphs.end() && it->second.state == "building") return {};
        tables().graphs[key] = building;
    }
    emit_brain_graph(events, building);
    std::thread(build_project_graph, events, key, project).detach();
    return {};
}

void start_automatic_graph_build(const BrainEvents& events, const std::string& project) {
    if (!brain_tools_ready()) return;
    auto graph = project_graph_json_path(project);
    std::error_code ec;
    if (!graph || fs::is_regular_file(*graph, ec)) return;
    const std::string key = graph_project_key(project);
    const auto now = runtime::clock().mono();
    {
        std::lock_guard lock(tables().auto_mutex);
        auto it = tables().auto_builds.find(key);
        if (it != tables().auto_builds.end() && now - it->second < k_auto_build_interval) return;
        tables().auto_builds[key] = now;
    }
    (void)start_project_graph_build(events, project);
}

bool project_graph_available(const fs::path& project) {
    if (!brain_tools_ready()) return false;
    auto graph = project_graph_json_path(project.string());
    std::error_code ec;
    return graph && fs::is_regular_file(*graph, ec);
}

void reset_brain_status_cells_for_tests();
void reset_graph_cache_for_tests();

void reset_brain_for_tests() {
    reset_brain_status_cells_for_tests();
    reset_graph_cache_for_tests();
    {
        std::lock_guard lock(tables().mutex);
        tables().graphs.clear();
    }
    std::lock_guard lock(tables().auto_mutex);
    tables().auto_builds.clear();
}

}  // namespace brind::knowledge
