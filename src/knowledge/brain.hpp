#pragma once
// The brain: the graph tool's folder and set-up, the runner of its children, and the
// project knowledge graphs it builds (keys, records, builds, the reader and the views).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::knowledge {

// Sends an event with a payload already written as JSON text to the page; empty: nowhere.
using BrainEvents = std::function<void(const std::string& event, const std::string& payload_json)>;

// ---- Runner of the graph tool's children ----

struct BrainToolOutput {
    std::string output;  // standard output's lines, then standard error's, each part dropped when blank
    std::optional<int> code;  // absent when a signal ended the child
    bool success = false;
};

// Called with every line in arrival order and with nothing once per poll (about 100 ms).
using BrainLineCallback = std::function<void(const std::optional<std::string>& line)>;

// Runs `command` (its own process group, ended at exit) until it ends or `limit` passes; the
// whole group is killed at the limit. Errors: "could not start the brain's tools: {cause}",
// "it took too long and was stopped", or the cause of a failed exit query.
Result<BrainToolOutput> run_brain_tool_process(process::SpawnOptions command, std::chrono::seconds limit,
                                               const BrainLineCallback& on_line);

// The last `count` lines that are not blank, joined with " | ".
std::string last_output_lines(std::string_view text, std::size_t count);

// ---- Brain folder and set-up ----

struct BrainStatus {
    enum class State { missing, preparing, ready, failed };
    State state = State::missing;
    std::uint8_t percent = 0;  // preparing
    std::string step;          // preparing
    std::string message;       // failed
    bool operator==(const BrainStatus&) const = default;
};
// {"state":"preparing","percent":30,"step":"..."} and the like, keys in that order.
std::string brain_status_json(const BrainStatus& status);

inline constexpr const char* k_graph_tool_version = "1.0.0";
inline constexpr std::chrono::seconds k_brain_setup_delay{20};
inline constexpr std::chrono::seconds k_graph_check_time_limit{60};
inline constexpr std::chrono::seconds k_graph_build_time_limit{900};
inline constexpr std::chrono::seconds k_graph_query_time_limit{60};
inline constexpr std::chrono::seconds k_auto_build_interval{600};

// The brain root, "brain" in the data folder; set once per process (later calls are
// ignored). Unset, there is no brain: nothing is installed into or run from a shared folder.
void set_brain_root(const std::filesystem::path& root);
std::optional<std::filesystem::path> brain_root_dir();
// "bin/graphify" in the brain root.
std::optional<std::filesystem::path> graphify_binary_path();
// The graph tool shipped beside the running program.
std::filesystem::path bundled_graph_tool_path();

BrainStatus brain_status_snapshot();
bool brain_tools_ready();
// Replaces the status, then sends "brain-status".
void set_brain_status(const BrainEvents& events, BrainStatus status);

// Start-up: ready when ready.json names this tool's version and bin/graphify is byte for byte
// the bundled tool. Sends nothing.
void recognise_brain_install(const std::filesystem::path& bundled);
// One set-up run (returns at once when ready or when another run is active).
void setup_brain_tools(const BrainEvents& events, const std::filesystem::path& bundled);
// The same on a thread of its own, now or after `delay` on the process clock.
void start_brain_setup(BrainEvents events, std::filesystem::path bundled, std::chrono::milliseconds delay);

// ---- Project graphs ----

// The project key of the graph folder and the graph tables: the shared key's rule without
// its lower-casing, since two folders whose names differ in case are two projects here.
std::string graph_project_key(std::string_view path);
std::optional<std::filesystem::path> project_graph_dir(std::string_view project);
std::optional<std::filesystem::path> project_graph_json_path(std::string_view project);
// bin/graphify with its environment; callers add arguments.
process::SpawnOptions graphify_command();

struct BrainGraphInfo {
    std::string project;
    std::string state = "none";  // none, building, ready, failed
    std::uint64_t nodes = 0, edges = 0, files = 0;
    std::optional<std::uint64_t> built_at;
    std::optional<std::string> message;
    std::optional<std::uint8_t> percent;
    std::optional<std::string> step;
    bool operator==(const BrainGraphInfo&) const = default;
};
std::string brain_graph_json(const BrainGraphInfo& info);

void set_graph_build_progress(const BrainEvents& events, const std::string& key, std::uint8_t percent,
                              const std::string& step);
BrainGraphInfo project_graph_status(std::string_view project);
BrainGraphInfo refresh_project_graph_status(std::string_view project);

struct GraphStageTimes {
    std::uint64_t scan_ms = 0, read_ms = 0, link_ms = 0;
};

// Turns the tool's output lines into a percent that only grows and a step text; reports
// through `report` only when either changes.
class GraphBuildProgress {
public:
    using Report = std::function<void(std::uint8_t percent, const std::string& step)>;
    GraphBuildProgress(std::optional<GraphStageTimes> previous, std::chrono::steady_clock::time_point started,
                       Report report);
    void operator()(const std::optional<std::string>& line);

    // The stage times this build learned, when it learned when scanning ended.
    std::optional<GraphStageTimes> stage_times(std::chrono::steady_clock::time_point end) const;

private:
    struct Scan {
        std::chrono::steady_clock::time_point learned_at;
        std::uint64_t total = 0, to_read = 0;
        bool incremental = false;
    };
    void take_line(const std::string& line, std::chrono::steady_clock::time_point now);
    std::pair<std::uint8_t, std::string> compute(std::chrono::steady_clock::time_point now);

    std::optional<GraphStageTimes> previous_;
    std::chrono::steady_clock::time_point started_;
    std::optional<Scan> scan_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> read_counts_;
    std::optional<std::chrono::steady_clock::time_point> read_end_, link_end_;
    std::uint8_t last_percent_ = 0;
    std::optional<std::pair<std::uint8_t, std::string>> last_reported_;
    Report report_;
};

// Checks and starts a build on a thread of its own; success also when one already runs.
Result<void> start_project_graph_build(const BrainEvents& events, const std::string& project);
// Before an agent run: a build when the tools are ready, the project has no graph and none
// was tried for it in the last k_auto_build_interval.
void start_automatic_graph_build(const BrainEvents& events, const std::string& project);
// Whether an agent run may count on the project's graph: tools ready and graph.json a file.
bool project_graph_available(const std::filesystem::path& project);

// ---- The graph model ----

struct GraphNode {
    std::optional<std::uint32_t> file;
    std::string label, source_location;
    std::int64_t community = -1;
};
struct GraphEdge {
    std::uint32_t source = 0, target = 0;
    std::string relation;
};
struct ProjectGraph {
    std::vector<std::string> files;
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
};

// graph.json of the project, read with a streaming parser (never a document of the whole
// file) and kept in a one-entry cache until the file changes.
Result<std::shared_ptr<const ProjectGraph>> read_project_graph(std::string_view project);
// The same for a file path (the cache is not used).
Result<std::shared_ptr<const ProjectGraph>> read_graph_file(const std::filesystem::path& file);

inline constexpr std::size_t k_graph_view_file_limit = 2500;
inline constexpr std::size_t k_graph_view_link_limit = 15000;
inline constexpr std::size_t k_file_graph_symbol_limit = 80;
inline constexpr std::size_t k_file_graph_neighbour_limit = 30;

bool is_generated_file(std::string_view path);
nlohmann::ordered_json graph_view(const ProjectGraph& graph);
Result<nlohmann::ordered_json> file_graph(const ProjectGraph& graph, std::string_view path);

// The agent's knowledge_graph tool for the project at `root`.
Result<nlohmann::json> tool_knowledge_graph(const std::filesystem::path& root, const nlohmann::json& args);

// Empties every process-wide table and cell of the brain (tests only).
void reset_brain_for_tests();

}  // namespace brind::knowledge
