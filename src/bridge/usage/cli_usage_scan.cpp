#include "bridge/usage/cli_usage_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/discovery.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::bridge {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A trimmed, not empty text with "~" expanded.
std::optional<fs::path> folder_text(std::string_view value) {
    std::string_view t = text::trim(value);
    if (t.empty()) return std::nullopt;
    return fs::path(expand_tilde_home(t));
}

std::optional<fs::path> plain_env_folder(const ProviderInstance& instance, std::string_view name) {
    for (const auto& e : instance.environment) {
        if (!text::equals_ci(text::trim(e.name), name) || e.sensitive) continue;
        if (auto f = folder_text(e.value)) return f;
    }
    return std::nullopt;
}

}  // namespace

CliUsageSettings cli_usage_settings() {
    CliUsageSettings settings;
    if (auto url = env_text("BRINDLEMARSH_PRICE_TABLE_URL")) settings.price_table_url = *url;
    return settings;
}

LogRoots cli_log_roots() {
    LogRoots roots;
    const auto home = env_text("HOME");
    if (auto dir = env_text("CLAUDE_CONFIG_DIR")) roots.claude.emplace_back(*dir);
    if (home) roots.claude.push_back(fs::path(*home) / ".claude");
    if (auto dir = env_text("CODEX_HOME")) roots.codex.emplace_back(*dir);
    if (home) roots.codex.push_back(fs::path(*home) / ".codex");
    for (const auto& instance : load_bridge_providers().instances) {
        if (instance.driver == "codex") {
            auto home_folder = folder_text(instance.home_path);
            if (!home_folder) home_folder = folder_text(instance.shadow_home_path);
            if (home_folder) roots.codex.push_back(*home_folder);
            if (auto env = plain_env_folder(instance, "CODEX_HOME")) roots.codex.push_back(*env);
        } else if (instance.driver == "claude") {
            if (auto home_folder = folder_text(instance.home_path)) roots.claude.push_back(*home_folder);
            if (auto env = plain_env_folder(instance, "CLAUDE_CONFIG_DIR")) roots.claude.push_back(*env);
        }
    }
    return roots;
}

std::vector<fs::path> existing_log_folders(const std::vector<fs::path>& roots, std::string_view sub) {
    std::vector<fs::path> out;
    std::set<std::string> seen;
    for (const auto& root : roots) {
        fs::path joined = root / sub;
        std::error_code ec;
        if (!fs::is_directory(joined, ec)) continue;
        fs::path canonical = fs::canonical(joined, ec);
        if (ec) canonical = joined;
        if (!seen.insert(claude_project_key(canonical)).second) continue;
        out.push_back(std::move(canonical));
    }
    return out;
}

std::vector<fs::path> list_recent_jsonl_files(const fs::path& folder, std::int64_t cutoff_ms) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::path start = fs::canonical(folder, ec);
    if (ec) start = folder;
    fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (p.extension() != ".jsonl") continue;
        if (st.st_mtim.tv_sec >= 0) {
            const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
            if (ms < cutoff_ms) continue;
        }
        out.push_back(p);
    }
    return out;
}

std::vector<CliUsageRecord> collect_cli_usage_records(std::int64_t cutoff_ms) {
    const LogRoots roots = cli_log_roots();
    CliLogWork work;
    for (const auto& folder : existing_log_folders(roots.claude, "projects"))
        for (auto& f : list_recent_jsonl_files(folder, cutoff_ms)) work.emplace_back(std::move(f), CliLogKind::claude);
    for (const auto& folder : existing_log_folders(roots.codex, "sessions"))
        for (auto& f : list_recent_jsonl_files(folder, cutoff_ms)) work.emplace_back(std::move(f), CliLogKind::codex);
    prune_cli_usage_file_cache();
    const unsigned hw = std::thread::hardware_concurrency();
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(hw ? hw : 4, work.size()));
    std::atomic<std::size_t> next{0};
    std::vector<std::future<std::vector<CliUsageRecord>>> workers;
    for (std::size_t i = 0; i < count; ++i)
        workers.push_back(std::async(std::launch::async, [&] { return read_cli_usage_worker(work, next); }));
    std::vector<CliUsageRecord> out;
    for (auto& w : workers) {
        auto part = w.get();
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

namespace {

std::optional<double> number_at(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

bool eight_digits(std::string_view s) {
    return s.size() == 8 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}
bool digits_of(std::string_view s, std::size_t n) {
    return s.size() == n && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::string without_date_suffix(std::string_view base) {
    std::string_view s = base;
    if (auto at = s.rfind('@'); at != std::string_view::npos && eight_digits(s.substr(at + 1))) s = s.substr(0, at);
    if (auto dash = s.rfind('-'); dash != std::string_view::npos && eight_digits(s.substr(dash + 1)))
        return std::string(s.substr(0, dash));
    // YYYY-MM-DD written with dashes at the end.
    const auto d1 = s.rfind('-');
    if (d1 != std::string_view::npos && d1 > 0) {
        const auto d2 = s.rfind('-', d1 - 1);
        if (d2 != std::string_view::npos && d2 > 0) {
            const auto d3 = s.rfind('-', d2 - 1);
            if (d3 != std::string_view::npos && digits_of(s.substr(d1 + 1), 2) &&
                digits_of(s.substr(d2 + 1, d1 - d2 - 1), 2) && digits_of(s.substr(d3 + 1, d2 - d3 - 1), 4))
                return std::string(s.substr(0, d3));
        }
    }
    return std::string(s);
}

}  // namespace

std::optional<ModelPrice> model_price_from_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto input = number_at(entry, "input_cost_per_token");
    auto output = number_at(entry, "output_cost_per_token");
    if (!input || !output) return std::nullopt;
    ModelPrice p;
    p.input = *input;
    p.output = *output;
    p.cache_read = number_at(entry, "cache_read_input_token_cost").value_or(p.input);
    p.cache_write = number_at(entry, "cache_creation_input_token_cost").value_or(p.input);
    p.cache_write_1h = number_at(entry, "cache_creation_input_token_cost_above_1hr").value_or(p.cache_write);
    return p;
}

std::optional<ModelPrice> resolve_model_price(const nlohmann::json& table, std::string_view model) {
    if (!table.is_object()) return std::nullopt;
    const std::string full(text::trim(model));
    std::string base(text::trim(std::string_view(full).substr(0, full.find('['))));
    const std::string plain = without_date_suffix(base);
    const std::string names[] = {full, base, plain};
    auto priced = [&](const std::string& key) -> std::optional<ModelPrice> {
        auto it = table.find(key);
        return it == table.end() ? std::nullopt : model_price_from_entry(*it);
    };
    for (const auto& n : names)
        if (auto p = priced(n)) return p;
    for (const char* prefix : {"anthropic/", "openai/", "google/", "gemini/"})
        for (const auto& n : names)
            if (auto p = priced(prefix + n)) return p;
    // nlohmann::json keeps object keys sorted by byte order.
    for (const auto& n : names) {
        const std::string suffix = "/" + n;
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it.key().ends_with(suffix))
                if (auto p = model_price_from_entry(it.value())) return p;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> read_price_file(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

namespace {

struct PriceTable {
    std::mutex mutex;
    std::shared_ptr<const nlohmann::json> table;  // null: nothing loaded yet
    std::optional<std::chrono::steady_clock::time_point> loaded_at;
    std::optional<std::chrono::steady_clock::time_point> failed_at;
};
PriceTable& model_price_table() {
    static auto* table = new PriceTable;
    return *table;
}

const std::shared_ptr<const nlohmann::json>& null_table() {
    static const auto* none = new std::shared_ptr<const nlohmann::json>(std::make_shared<const nlohmann::json>());
    return *none;
}

bool within(std::optional<std::chrono::steady_clock::time_point> at, std::chrono::milliseconds limit) {
    return at && runtime::clock().mono() - *at < limit;
}

fs::path price_cache_path() { return state::app_data_dir() / k_price_cache_file_name; }

// The cache file when it was written less than a day ago (by the wall clock).
std::optional<nlohmann::json> fresh_price_file() {
    struct stat st {};
    const fs::path path = price_cache_path();
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    const std::uint64_t mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    const std::uint64_t now = runtime::clock().wall_ms();
    if (mtime_ms > now || now - mtime_ms >= static_cast<std::uint64_t>(k_price_table_fresh.count())) return std::nullopt;
    return read_price_file(path);
}

std::optional<std::pair<std::string, nlohmann::json>> download_price_table(const CliUsageSettings& settings) {
    http::Request request;
    request.url = settings.price_table_url;
    request.total_timeout = settings.download_timeout;
    request.connect_timeout = settings.download_timeout;
    request.head_timeout = settings.download_timeout;
    auto response = http::send(request);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    auto value = json::parse_strict(response->body);
    if (!value || !value->is_object()) return std::nullopt;
    return std::pair{std::move(response->body), std::move(*value)};
}

// Under the lock: with no table yet, whatever the cache file holds, however old.
void fall_back_to_file(PriceTable& state) {
    if (state.table) return;
    if (auto value = read_price_file(price_cache_path()))
        state.table = std::make_shared<const nlohmann::json>(std::move(*value));
}

}  // namespace

std::shared_ptr<const nlohmann::json> current_price_table(const CliUsageSettings& settings) {
    auto& state = model_price_table();
    {
        std::lock_guard lock(state.mutex);
        if (state.table && within(state.loaded_at, k_price_table_fresh)) return state.table;
        if (state.table && within(state.failed_at, k_price_retry_after)) return state.table;
    }
    if (auto value = fresh_price_file()) {
        std::lock_guard lock(state.mutex);
        state.table = std::make_shared<const nlohmann::json>(std::move(*value));
        state.loaded_at = runtime::clock().mono();
        state.failed_at.reset();
        return state.table;
    }
    {
        std::lock_guard lock(state.mutex);
        if (within(state.failed_at, k_price_retry_after)) {
            fall_back_to_file(state);
            return state.table ? state.table : null_table();
        }
    }
    auto downloaded = download_price_table(settings);
    std::lock_guard lock(state.mutex);
    if (downloaded) {
        std::error_code ec;
        fs::create_directories(price_cache_path().parent_path(), ec);
        (void)files::write_file_atomically(price_cache_path(), downloaded->first);
        state.table = std::make_shared<const nlohmann::json>(std::move(downloaded->second));
        state.loaded_at = runtime::clock().mono();
        state.failed_at.reset();
        return state.table;
    }
    state.failed_at = runtime::clock().mono();
    fall_back_to_file(state);
    return state.table ? state.table : null_table();
}

void reset_price_table_for_tests() {
    auto& state = model_price_table();
    std::lock_guard lock(state.mutex);
    state.table.reset();
    state.loaded_at.reset();
    state.failed_at.reset();
}

}  // namespace brind::bridge
