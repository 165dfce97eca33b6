#include "state/app_state.hpp"

#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace brind::state {
namespace fs = std::filesystem;

AppState::AppState(Settings settings, std::optional<fs::path> open_project,
                   std::vector<nlohmann::json> usage_entries)
    : open_project_folder_(std::move(open_project)),
      settings_(std::move(settings)),
      usage_entries_(std::move(usage_entries)) {}

AppState::~AppState() = default;

std::shared_ptr<AppState> AppState::create(Settings loaded, std::optional<fs::path> open_project,
                                           std::vector<nlohmann::json> usage_entries) {
    return std::shared_ptr<AppState>(
        new AppState(std::move(loaded), std::move(open_project), std::move(usage_entries)));
}

std::optional<fs::path> AppState::initial_open_project(const Settings& settings) {
    if (!settings.last_project || settings.last_project->empty()) return std::nullopt;
    fs::path folder(*settings.last_project);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

// --- open project ---

std::optional<fs::path> AppState::current_project_path() const {
    std::lock_guard lock(open_project_mutex_);
    return open_project_folder_;
}

void AppState::set_open_project(std::optional<fs::path> folder) {
    std::lock_guard lock(open_project_mutex_);
    open_project_folder_ = std::move(folder);
}

// --- settings ---

Settings AppState::settings_snapshot() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void AppState::replace_settings(Settings settings) {
    // Taking the update lock orders a plain replacement after any update in progress, so
    // that update cannot publish a record built from the older values afterwards.
    std::lock_guard update(settings_update_mutex_);
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
}

Result<Settings> AppState::update_settings(const fs::path& data_dir,
                                           const std::function<void(Settings&)>& change,
                                           NormaliseSettings normalise) {
    std::lock_guard update(settings_update_mutex_);
    Settings next = settings_snapshot();
    change(next);
    if (normalise == NormaliseSettings::yes) next = normalize_settings(std::move(next));
    TRY(save_settings_file(data_dir, next));
    std::lock_guard lock(settings_mutex_);
    settings_ = next;
    return next;
}

// --- records kept for other parts of the program ---

std::optional<std::string> AppState::last_session() const {
    std::lock_guard lock(last_session_mutex_);
    return last_session_;
}

void AppState::set_last_session(std::optional<std::string> session) {
    std::lock_guard lock(last_session_mutex_);
    last_session_ = std::move(session);
}

std::vector<nlohmann::json> AppState::usage_entries() const {
    std::lock_guard lock(usage_entries_mutex_);
    return usage_entries_;
}

void AppState::with_usage_entries(const std::function<void(std::vector<nlohmann::json>&)>& edit) {
    std::lock_guard lock(usage_entries_mutex_);
    edit(usage_entries_);
}

std::optional<std::string> AppState::usage_account() const {
    std::lock_guard lock(usage_account_mutex_);
    return usage_account_;
}

void AppState::set_usage_account(std::optional<std::string> account) {
    std::lock_guard lock(usage_account_mutex_);
    usage_account_ = std::move(account);
}

// --- runs ---

runtime::CancelToken AppState::begin_run(const std::string& session) {
    runtime::CancelToken fresh = runtime::make_cancel_token();
    runtime::CancelToken previous;
    {
        std::lock_guard lock(runs_mutex_);
        auto [it, inserted] = runs_.try_emplace(session, fresh);
        if (!inserted) {
            previous = std::move(it->second);
            it->second = fresh;
        }
    }
    // One turn per session: a previous turn still winding down is told to stop. Raised
    // outside the lock because raising runs the flag's callbacks.
    if (previous) previous->raise();
    return fresh;
}

runtime::CancelToken AppState::register_run(const std::string& session) {
    std::lock_guard lock(runs_mutex_);
    auto [it, inserted] = runs_.try_emplace(session);
    if (inserted) it->second = runtime::make_cancel_token();
    return it->second;
}

bool AppState::run_is_active(const std::string& session) const {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(session);
    return it != runs_.end() && !it->second->raised();
}

bool AppState::any_run_active() const {
    std::lock_guard lock(runs_mutex_);
    for (const auto& [_, flag] : runs_)
        if (!flag->raised()) return true;
    return false;
}

void AppState::stop_all_runs() {
    std::vector<runtime::CancelToken> flags;
    {
        std::lock_guard lock(runs_mutex_);
        for (const auto& [_, flag] : runs_) flags.push_back(flag);
    }
    // Raising runs the flags' callbacks (which may wake waits that call back into this
    // state), so it happens with no lock held.
    for (const auto& flag : flags) flag->raise();
}

void AppState::request_run_stop(const std::string& session) {
    runtime::CancelToken flag;
    {
        std::lock_guard lock(runs_mutex_);
        auto it = runs_.find(session);
        if (it == runs_.end()) return;
        flag = it->second;
    }
    flag->raise();
}

std::vector<SteerMessage> AppState::finish_run(const std::string& session, const runtime::CancelToken& own) {
    std::lock_guard runs_lock(runs_mutex_);
    auto it = runs_.find(session);
    if (it == runs_.end() || !own || it->second != own) return {};
    std::vector<SteerMessage> left;
    {
        std::lock_guard steering_lock(steering_mutex_);
        if (auto s = steering_.find(session); s != steering_.end()) {
            left = std::move(s->second);
            steering_.erase(s);
        }
    }
    runs_.erase(it);
    return left;
}

// --- steering ---

bool AppState::queue_steer_message(const std::string& session, std::string id, std::string prompt,
                                   std::vector<nlohmann::json> attachments) {
    std::lock_guard runs_lock(runs_mutex_);
    if (!runs_.contains(session)) return false;
    std::lock_guard steering_lock(steering_mutex_);
    auto& list = steering_[session];
    if (list.size() >= k_steer_limit) return false;
    list.push_back(SteerMessage{std::move(id), std::move(prompt), std::move(attachments)});
    return true;
}

std::vector<SteerMessage> AppState::take_steer_messages(const std::string& session) {
    std::lock_guard lock(steering_mutex_);
    auto it = steering_.find(session);
    if (it == steering_.end()) return {};
    std::vector<SteerMessage> out = std::move(it->second);
    steering_.erase(it);
    return out;
}

// --- keys for this run only ---

std::optional<std::string> AppState::runtime_key_for(std::string_view provider) const {
    std::lock_guard lock(runtime_keys_mutex_);
    auto it = runtime_keys_.find(provider);
    if (it == runtime_keys_.end()) return std::nullopt;
    return it->second;
}

void AppState::store_runtime_key(std::string_view provider, std::optional<std::string_view> key) {
    std::string name(text::trim(provider));
    std::string_view value = key ? text::trim(*key) : std::string_view();
    std::lock_guard lock(runtime_keys_mutex_);
    if (value.empty())
        runtime_keys_.erase(name);
    else
        runtime_keys_[name] = std::string(value);
}

// --- routes ---

std::optional<BackupRoute> AppState::backup_route() const {
    std::lock_guard lock(backup_route_mutex_);
    return backup_route_;
}

void AppState::set_backup_route(std::optional<BackupRoute> route) {
    std::lock_guard lock(backup_route_mutex_);
    backup_route_ = std::move(route);
}

std::map<std::string, AliasRoute> AppState::alias_routes() const {
    std::lock_guard lock(alias_routes_mutex_);
    return alias_routes_;
}

std::optional<AliasRoute> AppState::alias_route(std::string_view alias_id) const {
    std::lock_guard lock(alias_routes_mutex_);
    auto it = alias_routes_.find(std::string(alias_id));
    if (it == alias_routes_.end()) return std::nullopt;
    return it->second;
}

void AppState::set_alias_routes(std::map<std::string, AliasRoute> routes) {
    std::lock_guard lock(alias_routes_mutex_);
    alias_routes_ = std::move(routes);
}

// --- the process-wide instance ---

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<AppState> state;
};

Installed& installed() {
    static Installed* i = new Installed;  // immortal: detached threads may outlive main
    return *i;
}

}  // namespace

void install_app_state(std::shared_ptr<AppState> state) {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    if (i.state || !state) {
        std::fputs(i.state ? "brindlemarsh: the application state was set up twice\n"
                           : "brindlemarsh: no application state to set up\n",
                   stderr);
        std::abort();
    }
    i.state = std::move(state);
}

std::shared_ptr<AppState> shared_app_state() {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    if (!i.state) {
        std::fputs("brindlemarsh: the application state was used before setup built it\n", stderr);
        std::abort();
    }
    return i.state;
}

AppState& app_state() { return *shared_app_state(); }

void reset_app_state_for_tests() {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    // Handlers and watchdog threads of the test that ends may still hold a reference from
    // app_state(); the old state is parked rather than destroyed under them.
    static auto* parked = new std::vector<std::shared_ptr<AppState>>;
    if (i.state) parked->push_back(std::move(i.state));
    i.state.reset();
}

}  // namespace brind::state
