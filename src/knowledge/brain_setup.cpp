#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "knowledge/brain.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;

namespace {

struct BrainCells {
    std::mutex root_mutex;
    std::optional<fs::path> root;
    std::mutex status_mutex;
    BrainStatus status;
    std::mutex flag_mutex;  // never held together with status_mutex
    bool setup_running = false;
};

BrainCells& cells() {
    static auto* c = new BrainCells();  // immortal: set-up threads may still run at exit
    return *c;
}

BrainStatus preparing(std::uint8_t percent, std::string step) {
    return {BrainStatus::State::preparing, percent, std::move(step), {}};
}

std::optional<std::string> read_whole(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The set-up's steps; the first error ends the run with its whole chain as the message.
Result<void> install(const BrainEvents& events, const fs::path& bundled) {
    auto root = brain_root_dir();
    if (!root) return fail(Error("could not create the brain folder", Error("the data folder is not known")));
    std::error_code ec;
    fs::create_directories(*root, ec);
    if (ec) return fail(Error("could not create the brain folder", Error(ec.message())));
    set_brain_status(events, preparing(5, "Preparing the graph tool"));
    auto tool = read_whole(bundled);
    if (!fs::is_regular_file(bundled, ec) || !tool)
        return fail(Error("the graph tool is missing from this installation",
                          Error(files::path_text(bundled) + ": " + (ec ? ec.message() : "not a readable file"))));

    set_brain_status(events, preparing(30, "Installing the graph tool"));
    const fs::path target = *graphify_binary_path();
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error("could not place the graph tool", Error(ec.message())));
    // Written whole and renamed into place: a cut-off copy never stands as the tool.
    TRY_CTX(files::write_file_atomically(target, *tool, 0755), "could not place the graph tool");
    if (::chmod(target.c_str(), 0755) != 0)
        return fail(os_error("chmod " + files::path_text(target), errno).context("could not place the graph tool"));

    set_brain_status(events, preparing(90, "Checking the graph tool"));
    process::SpawnOptions check;
    check.argv = {target.string(), "--version"};
    auto answer = TRY(run_brain_tool_process(std::move(check), k_graph_check_time_limit, {}));
    const std::string version(text::trim(answer.output));
    if (!answer.success || version.empty())
        return fail("checking the graph tool failed: " + last_output_lines(answer.output, 6));

    const std::string ready = nlohmann::ordered_json{{"graphify", version}}.dump();
    TRY_CTX(files::write_file_atomically(*root / "ready.json", ready), "could not record the brain setup");
    return {};
}

}  // namespace

void set_brain_root(const fs::path& root) {
    std::lock_guard lock(cells().root_mutex);
    if (!cells().root) cells().root = root;
}

std::optional<fs::path> brain_root_dir() {
    std::lock_guard lock(cells().root_mutex);
    return cells().root;
}

std::optional<fs::path> graphify_binary_path() {
    auto root = brain_root_dir();
    if (!root) return std::nullopt;
    return *root / "bin" / "graphify";
}

fs::path bundled_graph_tool_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "brindlemarsh-graph";
}

std::string brain_status_json(const BrainStatus& s) {
    nlohmann::ordered_json j;
    switch (s.state) {
        case BrainStatus::State::missing: j["state"] = "missing"; break;
        case BrainStatus::State::ready: j["state"] = "ready"; break;
        case BrainStatus::State::preparing:
            j["state"] = "preparing";
            j["percent"] = s.percent;
            j["step"] = s.step;
            break;
        case BrainStatus::State::failed:
            j["state"] = "failed";
            j["message"] = s.message;
            break;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BrainStatus brain_status_snapshot() {
    std::lock_guard lock(cells().status_mutex);
    return cells().status;
}

bool brain_tools_ready() { return brain_status_snapshot().state == BrainStatus::State::ready; }

void set_brain_status(const BrainEvents& events, BrainStatus status) {
    {
        std::lock_guard lock(cells().status_mutex);
        cells().status = status;
    }
    if (events) events("brain-status", brain_status_json(status));
}

void recognise_brain_install(const fs::path& bundled) {
    auto root = brain_root_dir();
    auto program = graphify_binary_path();
    if (!root || !program) return;
    auto ready = read_whole(*root / "ready.json");
    if (!ready) return;
    nlohmann::json j = nlohmann::json::parse(*ready, nullptr, false);
    if (!j.is_object() || !j.contains("graphify") || !j["graphify"].is_string() ||
        j["graphify"].get<std::string>() != k_graph_tool_version)
        return;
    std::error_code ec;
    if (!fs::is_regular_file(*program, ec)) return;
    // A program replaced since the set-up is not ours: it is installed again.
    auto installed = read_whole(*program), shipped = read_whole(bundled);
    if (!installed || !shipped || *installed != *shipped) return;
    std::lock_guard lock(cells().status_mutex);
    cells().status = BrainStatus{BrainStatus::State::ready, 0, {}, {}};
}

void setup_brain_tools(const BrainEvents& events, const fs::path& bundled) {
    if (brain_tools_ready()) return;
    {
        std::lock_guard lock(cells().flag_mutex);
        if (cells().setup_running) return;
        cells().setup_running = true;
    }
    auto done = install(events, bundled);
    {
        std::lock_guard lock(cells().flag_mutex);
        cells().setup_running = false;
    }
    if (done)
        set_brain_status(events, {BrainStatus::State::ready, 0, {}, {}});
    else
        set_brain_status(events, {BrainStatus::State::failed, 0, {}, done.error().long_form()});
}

void start_brain_setup(BrainEvents events, fs::path bundled, std::chrono::milliseconds delay) {
    std::thread([events = std::move(events), bundled = std::move(bundled), delay] {
        if (delay.count() > 0) runtime::clock().sleep_for(delay, nullptr);
        setup_brain_tools(events, bundled);
    }).detach();
}

void reset_brain_status_cells_for_tests() {
    auto& c = cells();
    {
        std::lock_guard lock(c.root_mutex);
        c.root.reset();
    }
    {
        std::lock_guard lock(c.status_mutex);
        c.status = {};
    }
    std::lock_guard lock(c.flag_mutex);
    c.setup_running = false;
}

}  // namespace brind::knowledge
