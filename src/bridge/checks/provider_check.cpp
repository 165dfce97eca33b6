#include "bridge/checks/provider_check.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/programs/sign_in_methods.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

namespace {

// provider_probe_locks, by instance id.
NamedLocks& provider_probe_locks() {
    static auto* locks = new NamedLocks;
    return *locks;
}

// latest_version_cache, with one fetch lock per package: a stalled lookup of one package
// never holds the checks of another. Lock order: a package's fetch lock, then the cache lock.
struct LatestEntry {
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> version;
};
struct LatestVersions {
    std::mutex mutex;
    std::map<std::string, LatestEntry> by_package;
    NamedLocks fetch_locks;
};
LatestVersions& latest_version_cache() {
    static auto* cache = new LatestVersions;
    return *cache;
}

std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
bool younger(std::uint64_t now, std::optional<std::uint64_t> then, std::chrono::milliseconds limit) {
    return then && age_ms(now, *then) < static_cast<std::uint64_t>(limit.count());
}

bool is_usage_driver(std::string_view driver) { return text::is_one_of(driver, {"codex", "antigravity", "claude"}); }

// The status may carry usage limits: a usage driver, enabled, not signed out, and ready (or
// warning with a known version).
bool usage_capable(const ProviderInstance& instance, const ProviderStatus& status) {
    if (!is_usage_driver(instance.driver) || !instance.enabled) return false;
    if (status.auth.status == "unauthenticated") return false;
    return status.status == "ready" || (status.status == "warning" && status.version.has_value());
}

std::optional<CachedStatus> cached_for(const ProviderInstance& instance) {
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_instance.find(instance.id);
    if (it == cache.by_instance.end() || !same_instance_for_cache(it->second.status.instance, instance)) return std::nullopt;
    return it->second;
}

ProbeTimes times_for(const std::string& id) {
    auto& times = provider_probe_times();
    std::lock_guard lock(times.mutex);
    auto it = times.by_instance.find(id);
    return it == times.by_instance.end() ? ProbeTimes{} : it->second;
}

// Whether the cached status serves again (step 6 of the rules).
bool cached_serves(const CachedStatus& cached, const ProbeTimes& times, std::uint64_t now, bool refresh, bool usage_wanted) {
    if (usage_wanted) {
        if (younger(now, times.last_usage_miss, k_usage_miss_backoff)) return true;
        if (refresh) return younger(now, times.last_usage_read, k_refresh_min_interval);
        return cached.status.usage_limits.has_value() && younger(now, times.last_usage_read, k_usage_stale_after);
    }
    if (!refresh) return true;
    return younger(now, std::optional<std::uint64_t>(times.last_probe), k_refresh_min_interval);
}

std::string working_folder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) : std::string(".");
}

std::string not_signed_in_message(const ProviderInstance& instance, const std::string& name,
                                  const std::vector<SignInMethod>& sign_in) {
    if (instance.driver == "claude")
        return name + " is not signed in. Run `claude auth login` in a terminal on this PC, then check again.";
    if (instance.driver == "gemini" || instance.driver == "antigravity")
        return name + " is not signed in. Open " + name + " once and sign in with Google, then check again.";
    if (!sign_in.empty()) return name + " is not signed in. Use Sign in below.";
    return name + " is not signed in. Open it once in a terminal and sign in, then check again.";
}

Result<ProbeReport> run_protocol_probe(const DriverSpec& row, const ProbeRequest& request,
                                       const ProviderCheckSettings& settings) {
    const std::vector<std::string> row_args(row.args.begin(), row.args.end());
    if (row.protocol == "pi") return probe_pi(row, request, settings.pi_wait);
    if (row.protocol == "acp") return probe_acp_agent(row, request, settings.acp);
    if (row.protocol == "codex") return probe_codex(row_args, request, settings.codex_wait);
    if (row.protocol == "claude") return probe_claude(request, settings.claude);
    return fail("Bridge cannot talk to " + std::string(row.protocol) + " agents yet.");
}

void apply_report(CachedStatus& out, const ProviderInstance& instance, bool own_terminal, ProbeReport report) {
    ProviderStatus& status = out.status;
    status.sign_in = agent_sign_in_methods(instance.driver, report.sign_in_methods);
    if (own_terminal || instance.driver == "deepseek")
        status.can_sign_out = false;
    else
        status.can_sign_out = status.can_sign_out || report.can_sign_out;
    status.models = report.models.size();
    out.models = std::move(report.models);
    status.auth = {report.auth_status, report.auth_label};
    status.email = report.email;
    if (report.auth_status != "unauthenticated") status.usage_limits = std::move(report.usage_limits);
    if (!status.version) status.version = report.version;
    if (report.auth_status == "authenticated") {
        status.status = "ready";
    } else if (report.auth_status == "unauthenticated") {
        status.status = "error";
        status.message = not_signed_in_message(instance, status.name, status.sign_in);
    } else {
        status.status = "warning";
    }
}

// Step 8: the usage times after a probe; `cached` is the status that was stored before.
void update_usage_times(ProbeTimes& times, const ProviderInstance& instance, CachedStatus& fresh,
                        const std::optional<CachedStatus>& cached, bool with_usage, std::uint64_t probe_end) {
    if (!usage_capable(instance, fresh.status)) {
        times.last_usage_read.reset();
        times.last_usage_miss.reset();
        return;
    }
    if (!with_usage) {
        if (cached && cached->status.usage_limits) fresh.status.usage_limits = cached->status.usage_limits;
    } else if (!fresh.status.usage_limits) {
        times.last_usage_miss = probe_end;
    } else {
        times.last_usage_read = probe_end;
        times.last_usage_miss.reset();
    }
}

}  // namespace

ProviderCheckSettings provider_check_settings() {
    ProviderCheckSettings settings;
    if (const char* registry = std::getenv("BRINDLEMARSH_NPM_REGISTRY"); registry && *registry)
        settings.npm_registry = registry;
    return settings;
}

bool same_instance_for_cache(const ProviderInstance& a, const ProviderInstance& b) {
    auto blanked = [](ProviderInstance i) {
        for (auto& e : i.environment)
            if (e.sensitive) e.value.clear();
        return i;
    };
    return blanked(a) == blanked(b);
}

std::string version_in_text(std::string_view text) {
    std::size_t i = 0;
    auto is_run_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    while (i < text.size()) {
        if (!is_run_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_run_char(text[i])) ++i;
        std::string_view run = text.substr(start, i - start);
        while (!run.empty() && run.front() == '.') run.remove_prefix(1);
        while (!run.empty() && run.back() == '.') run.remove_suffix(1);
        const auto parts = text::split(run, ".");
        const bool whole = parts.size() >= 3 && std::ranges::none_of(parts, [](std::string_view p) { return p.empty(); });
        if (whole) return std::string(run);
    }
    return std::string(text);
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// -1, 0 or 1 for two dot-separated pre-release texts.
int compare_pre_release(std::string_view a, std::string_view b) {
    const auto pa = text::split(a, ".");
    const auto pb = text::split(b, ".");
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
        if (na && nb) {
            // Compare numerically without overflow: strip leading zeros, then length, then bytes.
            auto strip = [](std::string_view s) {
                while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
                return s;
            };
            auto sa = strip(pa[i]), sb = strip(pb[i]);
            if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
            if (sa != sb) return sa < sb ? -1 : 1;
            continue;
        }
        if (na != nb) return na ? -1 : 1;
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    if (pa.size() == pb.size()) return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view installed) {
    const Version c = parse_version(candidate), i = parse_version(installed);
    if (std::tie(c.major, c.minor, c.patch) != std::tie(i.major, i.minor, i.patch))
        return std::tie(c.major, c.minor, c.patch) > std::tie(i.major, i.minor, i.patch);
    if (!c.pre_release) return i.pre_release.has_value();
    if (!i.pre_release) return false;
    return compare_pre_release(*c.pre_release, *i.pre_release) > 0;
}

namespace {

std::optional<LatestEntry> fresh_latest(LatestVersions& cache, const std::string& package) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_package.find(package);
    if (it == cache.by_package.end()) return std::nullopt;
    const auto age = runtime::clock().mono() - it->second.at;
    const auto keep = it->second.version ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(k_latest_version_keep)
                                         : std::chrono::duration_cast<std::chrono::steady_clock::duration>(k_latest_failure_keep);
    if (age < keep) return it->second;
    return std::nullopt;
}

std::optional<std::string> ask_registry(const std::string& package, const ProviderCheckSettings& settings) {
    std::string escaped;
    for (char c : package) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
    std::string base = settings.npm_registry;
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::Request request;
    request.url = base + "/" + escaped + "/latest";
    request.total_timeout = settings.latest_timeout;
    request.connect_timeout = settings.latest_timeout;
    request.head_timeout = settings.latest_timeout;
    request.headers.emplace_back("Accept", "application/json");
    auto response = http::send(request);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    auto body = json::parse_strict(response->body);
    if (!body || !body->is_object()) return std::nullopt;
    auto it = body->find("version");
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> latest_npm_version(std::string_view package_name, const ProviderCheckSettings& settings) {
    auto& cache = latest_version_cache();
    const std::string package(package_name);
    if (auto hit = fresh_latest(cache, package)) return hit->version;
    auto fetch_lock = cache.fetch_locks.lock_for(package);
    std::lock_guard fetching(*fetch_lock);
    if (auto hit = fresh_latest(cache, package)) return hit->version;
    auto version = ask_registry(package, settings);
    std::lock_guard lock(cache.mutex);
    cache.by_package[package] = LatestEntry{runtime::clock().mono(), version};
    return version;
}

CachedStatus probe_bridge_agent(const ProviderInstance& given, bool include_usage, const ProviderCheckSettings& settings) {
    CachedStatus out;
    ProviderStatus& status = out.status;
    status.instance = given;
    mask_sensitive_env(status.instance);
    status.name = instance_display_name(given);
    status.status = "error";
    status.device = device_name();
    status.checked_at = runtime::clock().wall_ms();

    const DriverSpec* row = find_driver_spec(given.driver);
    if (!row) {
        status.message = given.driver + " is not a provider Bridge knows.";
        return out;
    }
    auto choice = resolve_agent_binary(given);
    if (!choice) {
        status.message = !text::trim(given.binary_path).empty()
                             ? std::string("Nothing runs at that binary path. Check the path, then check again.")
                             : status.name + " was not found on this PC. Install it, then check again.";
        return out;
    }
    status.installed = true;
    ResolvedAgent resolved = inspect_agent_program(given, choice->program, choice->leading_args, settings.inspect);
    if (resolved.version) status.version = version_in_text(*resolved.version);
    status.program = text::lossy_utf8(choice->leading_args.empty() ? choice->program : choice->leading_args.front());
    if (auto update = update_command(*row)) status.update_command = update->text;
    if (row->npm && status.version) {
        auto newest = latest_npm_version(*row->npm, settings);
        if (newest && is_newer_version(*newest, *status.version)) status.latest = *newest;
    }
    if (!given.enabled) {
        status.status = "disabled";
        return out;
    }

    ProbeRequest request{choice->program, choice->leading_args, working_folder(), resolved.env, resolved.launch_args,
                         include_usage};
    const bool own_terminal = signs_in_own_terminal(given.driver);
    status.sign_in = agent_sign_in_methods(given.driver, {});
    status.can_sign_out = !own_terminal && text::is_one_of(given.driver, {"codex", "grok", "minimax"});

    auto report = run_protocol_probe(*row, request, settings);
    if (!report) {
        status.status = "warning";
        status.message = report.error().long_form();
        return out;
    }
    apply_report(out, given, own_terminal, std::move(*report));
    return out;
}

CachedStatus check_bridge_agent(const ProviderInstance& instance, bool refresh, bool include_usage,
                                const ProviderCheckSettings& settings) {
    auto instance_lock = provider_probe_locks().lock_for(instance.id);
    std::lock_guard held(*instance_lock);

    std::optional<CachedStatus> cached = cached_for(instance);
    ProbeTimes times;
    bool with_usage = include_usage;
    if (cached) {
        times = times_for(instance.id);
        const std::uint64_t now = runtime::clock().wall_ms();
        const bool usage_wanted = include_usage && usage_capable(instance, cached->status);
        if (cached_serves(*cached, times, now, refresh, usage_wanted)) return *cached;
        with_usage = usage_wanted;
    }

    CachedStatus fresh = probe_bridge_agent(instance, with_usage, settings);
    const std::uint64_t probe_end = runtime::clock().wall_ms();
    update_usage_times(times, instance, fresh, cached, with_usage, probe_end);
    times.last_probe = probe_end;
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance[instance.id] = fresh;
    }
    {
        auto& table = provider_probe_times();
        std::lock_guard lock(table.mutex);
        table.by_instance[instance.id] = times;
    }
    return fresh;
}

void reset_provider_checks_for_tests() {
    auto& cache = latest_version_cache();
    {
        std::lock_guard lock(cache.mutex);
        cache.by_package.clear();
    }
    {
        std::lock_guard lock(cache.fetch_locks.mutex);
        cache.fetch_locks.by_name.clear();
    }
    auto& locks = provider_probe_locks();
    std::lock_guard lock(locks.mutex);
    locks.by_name.clear();
}

}  // namespace brind::bridge
