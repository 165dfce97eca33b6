#pragma once
// A brain of the test's own: a brain root in a scratch folder, the shipped graph tool, a
// recording event sink and small helpers to run the tool and wait for the brain's threads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fixtures/temp_dir.hpp"
#include "knowledge/brain.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace brind::testing {

#ifdef BRIND_GRAPH_TOOL
inline const std::filesystem::path k_graph_tool = BRIND_GRAPH_TOOL;
#else
inline const std::filesystem::path k_graph_tool;
#endif

#define BRIND_NEED_GRAPH_TOOL()                                                      \
    if (::brind::testing::k_graph_tool.empty() || !std::filesystem::exists(::brind::testing::k_graph_tool)) \
    GTEST_SKIP() << "brindlemarsh-graph is not built (run scripts/setup for its grammars)"

// The brain's builds run on threads of their own, and one may emit its last event just after
// the test that started it has returned: the sink shares the record, so that late event lands
// in live memory instead of a test's finished stack frame.
struct RecordedEvents {
    struct Record {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> events;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();

    knowledge::BrainEvents sink() {
        return [record = record](const std::string& event, const std::string& payload) {
            std::lock_guard lock(record->mutex);
            record->events.emplace_back(event, payload);
        };
    }
    std::vector<std::string> payloads(const std::string& event) {
        std::lock_guard lock(record->mutex);
        std::vector<std::string> out;
        for (const auto& [e, p] : record->events)
            if (e == event) out.push_back(p);
        return out;
    }
    bool empty() {
        std::lock_guard lock(record->mutex);
        return record->events.empty();
    }
};

// Waits for `done` with a generous limit; the brain's work runs on threads of its own.
template <typename F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(25)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct BrainFolders {
    TempDir root{"brind-brain"};
    std::filesystem::path brain = root.path() / "brain";
    std::filesystem::path projects = root.path() / "projects";
    RecordedEvents recorded;

    BrainFolders() {
        knowledge::reset_brain_for_tests();
        knowledge::set_brain_root(brain);
        std::filesystem::create_directories(projects);
    }
    ~BrainFolders() { knowledge::reset_brain_for_tests(); }

    static void write(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string read(const std::filesystem::path& path) {
        auto bytes = files::read_file(path);
        return bytes ? *bytes : std::string();
    }

    // A project folder with the given files.
    std::filesystem::path project(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
        const auto dir = projects / name;
        std::filesystem::create_directories(dir);
        for (const auto& [path, text] : files) write(dir / path, text);
        return dir;
    }

    // The set-up, run to its end on this thread.
    void install() {
        knowledge::setup_brain_tools(recorded.sink(), k_graph_tool);
        ASSERT_TRUE(knowledge::brain_tools_ready()) << knowledge::brain_status_json(knowledge::brain_status_snapshot());
    }
};

// Runs the graph tool; its exit code and standard output.
inline std::pair<int, std::string> run_graph_tool(const std::vector<std::string>& args) {
    process::SpawnOptions o;
    o.argv = {k_graph_tool.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.err = process::SpawnOptions::Stdio::inherit;
    auto ran = process::run(o, std::chrono::seconds(60), nullptr);
    if (!ran) return {-1, ran.error().long_form()};
    return {ran->status.code.value_or(-1), ran->out};
}

inline nlohmann::json read_json_file(const std::filesystem::path& path) {
    auto bytes = files::read_file(path);
    return bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
}

}  // namespace brind::testing
