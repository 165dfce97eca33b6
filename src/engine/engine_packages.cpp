#include "engine/engine_packages.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "engine/engine_runner.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "search/node_search.hpp"

namespace brind::engine {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The rows under an individual author's scope are left out until their names are confirmed
// from the registry; the rest stand in the snapshot's order.
constexpr std::array<EngineCatalogEntry, 12> k_catalogue = {{
    {"pi-mcp-adapter", 866318, "Model Context Protocol servers, so the agent can use MCP tools"},
    {"pi-web-access", 403562, "Web search, URL fetch, repo cloning, PDF and video reading"},
    {"pi-subagents", 400498, "Single-agent delegation and scripted multi-agent workflows"},
    {"@companion-ai/feynman", 355263, "Research-first agent for literature review and experiments"},
    {"pi-background-tasks", 107663, "Durable background shell tasks and delegated read-only agents"},
    {"billion-context", 78655, "Context compression so a long run keeps going"},
    {"pi-lens", 74469, "Real-time LSP diagnostics, linters, formatters and type checks"},
    {"context-mode", 71075, "Sandboxed execution with a searchable knowledge base"},
    {"pi-goal-x", 64135, "Goal planning with persistent progress and a completion auditor"},
    {"bigpowers", 61744, "73 agent skills forming a software engineering methodology"},
    {"@plannotator/pi-extension", 55161, "Interactive plan review with annotations"},
    {"pi-simplify", 42019, "Reviews recently changed code for clarity and maintainability"},
}};

constexpr std::array<std::string_view, 1> k_default_packages = {k_web_access_source};

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> home_folder() {
    if (auto home = env_text("USERPROFILE")) return fs::path(*home);
    if (auto home = env_text("HOME")) return fs::path(*home);
    return std::nullopt;
}

bool is_package_line(std::string_view t) {
    return t.starts_with("npm:") || t.starts_with("git:") || t.starts_with("http://") || t.starts_with("https://");
}

// A folder or file of the user's own, as a source is given or as the engine lists it.
bool is_local_source(std::string_view t) {
    return t.starts_with('/') || t.starts_with("./") || t.starts_with("../") || t == "." || t == ".." ||
           t.starts_with("~/");
}

std::string after_first_colon(std::string_view source) {
    const auto colon = source.find(':');
    return std::string(colon == std::string_view::npos ? source : source.substr(colon + 1));
}

// A package name without its version: "pi-web-access@0.28.0" and "@a/b@1" lose "@...".
std::string_view without_version(std::string_view name) {
    const auto at = name.rfind('@');
    if (at == std::string_view::npos || at == 0) return name;
    return name.substr(0, at);
}

bool default_is_listed(std::string_view wanted, const std::vector<EnginePackage>& listed) {
    std::string_view bare = wanted;
    if (bare.starts_with("npm:")) bare.remove_prefix(4);
    bare = without_version(bare);
    for (const auto& p : listed) {
        if (text::equals_ci(p.source, wanted)) return true;
        if (text::equals_ci(without_version(p.name), bare)) return true;
    }
    return false;
}

std::string json_text(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Error settings_error(std::string_view what, const fs::path& file) {
    return Error(std::string(what) + files::path_text(file));
}

// The pass's once cell: it runs on a thread of its own; waiters wake on its end or their stop.
struct DefaultPass {
    std::mutex mutex;
    std::condition_variable changed;
    enum class Phase { idle, running, done } phase = Phase::idle;
    std::vector<std::string> installed;
};

DefaultPass& default_pass() {
    static auto* pass = new DefaultPass();
    return *pass;
}

std::vector<std::string> run_default_pass(const fs::path& folder) {
    std::vector<std::string> installed;
    const EngineStatus status = engine_status(folder);
    if (!status.installed) return installed;
    std::vector<std::string_view> candidates;
    for (auto wanted : k_default_packages)
        if (!default_is_listed(wanted, status.packages)) candidates.push_back(wanted);
    for (auto wanted : candidates)
        if (install_engine_package(wanted, folder)) installed.emplace_back(wanted);
    return installed;
}

// Starts the pass when nobody has; under the pass's mutex.
void start_pass_locked(DefaultPass& pass, const fs::path& folder,
                       std::function<void(const std::vector<std::string>&)> done) {
    if (pass.phase != DefaultPass::Phase::idle) return;
    pass.phase = DefaultPass::Phase::running;
    const bool started = runtime::spawn_thread("engine-defaults", [&pass, folder, done = std::move(done)] {
        std::optional<std::vector<std::string>> result;
        try {
            result = run_default_pass(folder);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "engine default packages: %s\n", e.what());
        }
        {
            std::lock_guard lock(pass.mutex);
            // A pass that failed outright leaves the cell empty: the next call runs it again.
            pass.phase = result ? DefaultPass::Phase::done : DefaultPass::Phase::idle;
            if (result) pass.installed = *result;
        }
        pass.changed.notify_all();
        if (result && done) done(*result);
    });
    if (!started) pass.phase = DefaultPass::Phase::idle;
}

}  // namespace

ordered_json status_json(const EngineStatus& status) {
    ordered_json packages = ordered_json::array();
    for (const auto& p : status.packages)
        packages.push_back(ordered_json{{"source", p.source},
                                        {"name", p.name},
                                        {"path", p.path ? ordered_json(*p.path) : ordered_json(nullptr)},
                                        {"filtered", p.filtered}});
    auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
    return ordered_json{{"installed", status.installed},
                        {"version", opt(status.version)},
                        {"binary", opt(status.binary)},
                        {"packages", std::move(packages)},
                        {"error", opt(status.error)}};
}

std::span<const EngineCatalogEntry> engine_catalogue() { return k_catalogue; }

ordered_json catalogue_json() {
    ordered_json packages = ordered_json::array();
    for (const auto& row : k_catalogue)
        packages.push_back(ordered_json{{"name", row.name},
                                        {"source", "npm:" + std::string(row.name)},
                                        {"downloads", row.downloads},
                                        {"summary", row.summary}});
    return ordered_json{{"snapshot", k_catalogue_snapshot}, {"packages", std::move(packages)}};
}

std::span<const std::string_view> default_engine_packages() { return k_default_packages; }

std::mutex& engine_settings_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

Result<std::string> normalize_package_source(std::string_view source) {
    const std::string_view t = text::trim(source);
    if (t.empty()) return fail(std::string(k_source_empty));
    if (is_package_line(t)) return std::string(t);
    // A folder or file of the user's own stays a path: the engine loads it from there.
    if (is_local_source(t)) return std::string(t);
    return "npm:" + std::string(t);
}

std::vector<EnginePackage> parse_package_list(std::string_view output) {
    std::vector<EnginePackage> packages;
    for (std::string_view line : text::split(output, "\n")) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view t = text::trim(line);
        // The engine lists a local package by its path relative to its settings, on a line
        // indented like the other sources (the install path lines below are indented more).
        const bool local = is_local_source(t) && !line.starts_with("    ");
        if (is_package_line(t) || local) {
            EnginePackage p;
            p.filtered = t.find("(filtered)") != std::string_view::npos;
            std::string source(t);
            for (std::size_t at; (at = source.find("(filtered)")) != std::string::npos;) source.erase(at, 10);
            p.source = std::string(text::trim(source));
            p.name = after_first_colon(p.source);
            packages.push_back(std::move(p));
        } else if (line.size() >= 4 && line.starts_with("    ") && !t.empty() && !packages.empty() &&
                   !packages.back().path) {
            packages.back().path = std::string(t);
        }
    }
    return packages;
}

EngineStatus engine_status(const fs::path& folder) {
    EngineStatus status;
    const auto found = search::find_engine_binary();
    if (!found) {
        status.error = std::string(k_engine_not_found);
        return status;
    }
    status.installed = true;
    status.binary = files::path_text(*found);
    const auto never = runtime::make_cancel_token();
    if (auto version = run_engine_command({"--version"}, folder, k_query_limit_secs, never)) {
        const std::string_view t = text::trim(version->output);
        if (!t.empty()) status.version = std::string(t);
    }
    auto list = run_engine_command({"list"}, folder, k_query_limit_secs, never);
    if (!list) status.error = list.error().message();
    else status.packages = parse_package_list(list->output);
    return status;
}

namespace {

// "install" or "remove" of one source, under the settings lock; `doing` names it in the
// failure ("installing", "removing").
Result<std::string> run_package_command(std::string_view verb, std::string_view doing, std::string_view source,
                                        const fs::path& folder) {
    const std::string s = TRY(normalize_package_source(source));
    std::lock_guard lock(engine_settings_lock());
    const EngineOutput run = TRY(run_engine_command({std::string(verb), s}, folder, k_install_limit_secs,
                                                    runtime::make_cancel_token()));
    if (!run.success)
        return fail(std::string(doing) + " " + s + " failed (exit " + std::to_string(run.code) + "): " +
                    std::string(text::trim(run.output)));
    return run.output;
}

}  // namespace

Result<std::string> install_engine_package(std::string_view source, const fs::path& folder) {
    return run_package_command("install", "installing", source, folder);
}

Result<std::string> remove_engine_package(std::string_view source, const fs::path& folder) {
    return run_package_command("remove", "removing", source, folder);
}

ordered_json install_engine_packages(const std::vector<std::string>& sources, const fs::path& folder) {
    ordered_json results = ordered_json::array();
    for (const auto& source : sources) {
        const std::string trimmed(text::trim(source));
        if (trimmed.empty()) continue;
        auto installed = install_engine_package(trimmed, folder);
        ordered_json row{{"source", trimmed}, {"ok", bool(installed)}};
        if (!installed) row["error"] = installed.error().message();
        results.push_back(std::move(row));
    }
    return ordered_json{{"results", std::move(results)}};
}

Result<fs::path> engine_settings_path() {
    if (auto dir = env_text("PI_CODING_AGENT_DIR"); dir && !dir->empty()) return fs::path(*dir) / "settings.json";
    const auto home = home_folder();
    if (!home) return fail(engine_settings_home_error());
    return *home / ".pi" / "agent" / "settings.json";
}

Result<void> write_resource_filter(const fs::path& settings, std::string_view source,
                                   const std::vector<std::string>& extensions) {
    std::lock_guard lock(engine_settings_lock());
    auto bytes = files::read_file(settings);
    if (!bytes || !text::is_valid_utf8(*bytes)) return fail(settings_error("cannot read the engine settings at ", settings));
    auto document = brind::json::parse_strict(*bytes);
    if (!document) return fail(settings_error("the engine settings at ", settings).message() + " are not valid JSON");
    json* entry = nullptr;
    if (document->is_object())
        if (auto packages = document->find("packages"); packages != document->end() && packages->is_array())
            for (json& element : *packages) {
                const bool text_match = element.is_string() && element.get_ref<const std::string&>() == source;
                const bool object_match = element.is_object() && element.contains("source") &&
                                          element["source"].is_string() &&
                                          element["source"].get_ref<const std::string&>() == source;
                if (text_match || object_match) {
                    entry = &element;
                    break;
                }
            }
    if (!entry)
        return fail("installed " + std::string(source) + " but its entry is missing from " + files::path_text(settings) +
                    "; the resource filter was not saved");
    json replacement = entry->is_object() ? *entry : json::object();
    replacement["source"] = std::string(source);
    replacement["extensions"] = extensions;
    *entry = std::move(replacement);
    std::string out;
    try {
        out = json_text(*document);
    } catch (...) {
        return fail("cannot serialize the engine settings");
    }
    if (!files::write_file_atomically(settings, out))
        return fail(settings_error("cannot write the engine settings at ", settings));
    return {};
}

std::optional<fs::path> web_search_settings_path() {
    if (auto dir = env_text("PI_CODING_AGENT_DIR")) return fs::path(*dir) / "web-search.json";
    const auto home = home_folder();
    if (auto xdg = env_text("XDG_CONFIG_HOME")) {
        // The package still reads a file left in the older place.
        if (home) {
            std::error_code ec;
            const fs::path legacy = *home / ".pi" / "web-search.json";
            if (fs::exists(legacy, ec)) return legacy;
        }
        return fs::path(*xdg) / "pi" / "web-search.json";
    }
    if (!home) return std::nullopt;
    return *home / ".pi" / "web-search.json";
}

void turn_off_web_access_workflow() {
    const auto file = web_search_settings_path();
    if (!file) return;
    std::lock_guard lock(engine_settings_lock());
    std::error_code ec;
    json settings = json::object();
    if (fs::exists(*file, ec)) {
        auto bytes = files::read_file(*file);
        if (!bytes || !text::is_valid_utf8(*bytes)) return;
        auto parsed = brind::json::parse_strict(*bytes);
        if (!parsed || !parsed->is_object()) return;
        settings = std::move(*parsed);
    }
    if (auto it = settings.find("workflow"); it != settings.end() && *it == "none") return;
    settings["workflow"] = "none";
    fs::create_directories(file->parent_path(), ec);
    (void)files::write_file_atomically(*file, json_text(settings));
}

Result<std::vector<std::string>> ensure_default_engine_packages(const fs::path& folder,
                                                                const runtime::CancelToken& stop) {
    DefaultPass& pass = default_pass();
    // The stop flag wakes the wait through its callback; the pass itself goes on. Made before
    // the lock is taken: a raised flag runs it at once, and removing it waits for a run.
    runtime::CancelCallback wake(stop.get(), [&pass] {
        std::lock_guard inner(pass.mutex);
        pass.changed.notify_all();
    });
    std::unique_lock lock(pass.mutex);
    start_pass_locked(pass, folder, {});
    while (pass.phase == DefaultPass::Phase::running) {
        if (stop && stop->raised()) return fail(std::string(k_cancelled));
        pass.changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (pass.phase == DefaultPass::Phase::idle) return std::vector<std::string>{};
    return pass.installed;
}

void start_default_engine_packages(const fs::path& folder, std::function<void(const std::vector<std::string>&)> done) {
    DefaultPass& pass = default_pass();
    std::lock_guard lock(pass.mutex);
    start_pass_locked(pass, folder, std::move(done));
}

void reset_default_packages_for_tests() {
    DefaultPass& pass = default_pass();
    std::unique_lock lock(pass.mutex);
    pass.changed.wait(lock, [&] { return pass.phase != DefaultPass::Phase::running; });
    pass.phase = DefaultPass::Phase::idle;
    pass.installed.clear();
}

}  // namespace brind::engine
