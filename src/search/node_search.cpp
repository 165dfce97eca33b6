#include "search/node_search.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/process_search.hpp"
#include "platform/text.hpp"
#include "search/private_folder.hpp"
#include "search/web_search.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

extern char** environ;

namespace brind::search {
namespace detail {
extern const unsigned char k_search_mjs[];
extern const std::size_t k_search_mjs_size;
extern const unsigned char k_ts_loader_mjs[];
extern const std::size_t k_ts_loader_mjs_size;
}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_package_name = "pi-web-access";
constexpr std::array<std::string_view, 4> k_engine_names = {"pi.cmd", "pi.exe", "pi.bat", "pi"};
// What node may see of our environment; provider keys stay out of package code.
constexpr std::array<std::string_view, 15> k_node_variables = {
    "PATH",       "HOME",        "USER",     "LANG",       "TZ",        "TMPDIR",      "http_proxy", "https_proxy",
    "no_proxy",   "all_proxy",   "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "PI_CODING_AGENT_DIR",
};

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A file the user may run, or a script that node runs.
bool engine_candidate(const fs::path& p) {
    if (!is_file(p)) return false;
    const std::string ext = text::ascii_lower(p.extension().string());
    if (ext == ".js" || ext == ".mjs" || ext == ".cjs") return true;
    return ::access(p.c_str(), X_OK) == 0;
}

bool node_variable(std::string_view name) {
    if (name.starts_with("LC_")) return true;
    for (auto wanted : k_node_variables)
        if (name == wanted) return true;
    return false;
}

// The file as it is, when it is a regular file reached without a link.
std::optional<std::string> current_bytes(const fs::path& file) {
    auto opened = files::open_regular_file(file, {.follow_links = false});
    if (!opened) return std::nullopt;
    std::string out;
    if (!files::read_to_end(opened->fd.get(), out)) return std::nullopt;
    return out;
}

Result<void> write_if_changed(const fs::path& file, std::string_view bytes) {
    if (current_bytes(file) == bytes) return {};
    // The rename replaces whatever is at the name, a planted link included, and never writes
    // through it.
    if (auto written = files::write_file_atomically(file, bytes); !written)
        return fail(Error("write " + files::path_text(file), std::move(written.error())));
    return {};
}

// The script's answer judged: the result, or the failure text before the exit-status rule.
Result<nlohmann::json> judge_answer(const std::string& printed) {
    auto value = json::parse_strict(text::trim(text::lossy_utf8(printed)));
    if (!value) return fail("web search returned no usable answer");
    if (value->is_object() && value->contains("ok") && (*value)["ok"] == true) {
        const auto results = value->find("results");
        if (results == value->end() || !results->is_array() || results->empty())
            return fail("search returned no results");
        const auto query = value->find("query");
        return nlohmann::json{
            {"ok", true}, {"query", query == value->end() ? nlohmann::json() : *query}, {"results", *results}};
    }
    std::string error = "no results";
    if (value->is_object() && value->contains("error") && (*value)["error"].is_string())
        error = std::string(text::trim((*value)["error"].get_ref<const std::string&>()));
    return fail("search failed: " + error);
}

}  // namespace

std::string_view node_search_script() {
    return {reinterpret_cast<const char*>(detail::k_search_mjs), detail::k_search_mjs_size};
}

std::string_view node_loader_script() {
    return {reinterpret_cast<const char*>(detail::k_ts_loader_mjs), detail::k_ts_loader_mjs_size};
}

std::optional<fs::path> find_pi_web_access_package() {
    auto home = env_text("USERPROFILE");
    if (!home) home = env_text("HOME");
    if (!home) return std::nullopt;
    const fs::path agent = env_text("PI_CODING_AGENT_DIR").value_or((fs::path(*home) / ".pi" / "agent").string());
    const std::array<fs::path, 3> candidates = {
        fs::path(agent) / "npm" / "node_modules" / k_package_name,
        fs::path(agent) / "agent" / "npm" / "node_modules" / k_package_name,
        fs::path(*home) / ".pi" / "npm" / "node_modules" / k_package_name,
    };
    for (const auto& candidate : candidates)
        if (is_folder(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> find_engine_binary() {
    if (auto named = env_text("BRINDLEMARSH_PI_PATH"); named && text::is_valid_utf8(*named)) {
        const fs::path file{std::string(text::trim(*named))};
        if (!file.empty() && is_file(file)) return file;
    }
    const auto path = env_text("PATH");
    if (!path) return std::nullopt;
    // Empty and relative pieces would name the working folder, where anyone could plant a pi.
    for (const fs::path& folder : process::path_entries(*path)) {
        for (auto name : k_engine_names)
            if (const fs::path candidate = folder / name; engine_candidate(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string node_program() {
    if (auto engine = find_engine_binary()) {
        // On Linux the program beside pi is plain "node".
        if (const fs::path beside = engine->parent_path() / "node"; is_file(beside)) return beside.string();
    }
    return "node";
}

std::vector<std::pair<std::string, std::string>> node_search_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        const std::string_view name = line.substr(0, equals);
        if (node_variable(name)) out.emplace_back(std::string(name), std::string(line.substr(equals + 1)));
    }
    return out;
}

Result<void> write_node_search_scripts(const fs::path& folder) {
    if (auto made = make_private_folder(folder); !made)
        return fail(Error("create " + files::path_text(folder), std::move(made.error())));
    if (auto written = write_if_changed(folder / k_search_script_name, node_search_script()); !written) return written;
    return write_if_changed(folder / k_loader_script_name, node_loader_script());
}

Result<nlohmann::json> search_node_package(const fs::path& package, const std::string& query, unsigned max,
                                           const runtime::CancelToken& stop, const NodeSearchOptions& options) {
    if (auto written = write_node_search_scripts(options.script_folder); !written) return fail(written.error().message());

    process::SpawnOptions spawn;
    spawn.argv = {node_program(), (options.script_folder / k_search_script_name).string(), package.string(),
                  std::to_string(max), query};
    spawn.cwd = options.script_folder.string();
    spawn.clear_env = true;
    spawn.env_set = node_search_environment();
    spawn.in = process::SpawnOptions::Stdio::null;
    spawn.out = process::SpawnOptions::Stdio::pipe;
    spawn.err = process::SpawnOptions::Stdio::pipe;
    auto started = process::spawn(std::move(spawn));
    if (!started) {
        const Error* cause = started.error().cause();
        return fail("web search could not start on this PC (" + (cause ? cause->long_form() : started.error().message()) +
                    ")");
    }
    auto& child = **started;
    auto out = child.take_stdout();
    if (!out) return fail("search stdout");
    auto err = child.take_stderr();
    if (!err) return fail("search stderr");
    auto out_pump = tools::start_output_pump(std::move(out));
    auto err_pump = tools::start_output_pump(std::move(err));

    const auto& clock = runtime::clock();
    const auto deadline = clock.mono() + options.limit;
    process::ExitStatus status;
    for (;;) {
        if (stop_raised(stop)) {
            process::kill_process_group(child);
            return fail(std::string(http::k_cancelled));
        }
        if (clock.mono() >= deadline) {
            process::kill_process_group(child);
            return fail("the search took too long");
        }
        auto ended = child.try_wait();
        if (!ended) return fail("wait failed: " + ended.error().long_form());
        if (*ended) {
            status = **ended;
            break;
        }
        clock.sleep_for(k_node_search_poll, stop.get());
    }
    out_pump->wait_done(options.pump_grace);
    err_pump->wait_done(options.pump_grace);  // only drained: node's warnings say nothing to the model

    auto answer = judge_answer(out_pump->bytes());
    if (!answer && !status.success()) return fail(std::string(k_node_search_not_available));
    return answer;
}

}  // namespace brind::search
