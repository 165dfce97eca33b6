#include "bridge/providers/provider_jobs.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "bridge/programs/agent_env.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"

namespace brind::bridge {

namespace {

constexpr std::size_t k_instance_id_max_bytes = 64;

// Serialises whole saves; guards no data (the loader does not take it).
std::mutex& provider_file_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

bool is_valid_instance_id(std::string_view id) {
    if (id.empty() || id.size() > k_instance_id_max_bytes || !text::is_ascii_letter(id.front())) return false;
    for (char c : id.substr(1))
        if (!text::is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    return true;
}

std::vector<ProviderInstance> kept_instances(std::vector<ProviderInstance> list) {
    std::vector<ProviderInstance> kept;
    std::set<std::string> single_seen;
    std::set<std::string> ids;
    for (auto& instance : list) {
        if (is_single_instance_driver(instance.driver) && !single_seen.insert(instance.driver).second) continue;
        if (!find_driver_spec(instance.driver) || !is_valid_instance_id(instance.id)) continue;
        if (!ids.insert(instance.id).second) continue;
        kept.push_back(std::move(instance));
    }
    return kept;
}

void clean_instance(ProviderInstance& instance) {
    if (is_single_instance_driver(instance.driver)) {
        instance.home_path.clear();
        instance.shadow_home_path.clear();
    }
    std::vector<EnvVar> cleaned;
    for (auto& entry : instance.environment) {
        std::string name(text::trim(entry.name));
        if (name.empty() || !is_valid_env_name(name)) continue;
        std::erase_if(cleaned, [&](const EnvVar& e) { return e.name == name; });
        cleaned.push_back(EnvVar{std::move(name), std::move(entry.value), entry.sensitive});
    }
    instance.environment = std::move(cleaned);
}

// Stores or deletes each sensitive value and empties it; the last failure, if any.
std::optional<Error> store_secrets(std::vector<ProviderInstance>& list) {
    std::optional<Error> failure;
    for (auto& instance : list) {
        for (auto& entry : instance.environment) {
            if (!entry.sensitive) continue;
            const std::string name = bridge_env_entry_name(instance.id, entry.name);
            // The masked value stands both for an unchanged secret and for one the store could
            // not be asked about: either way the stored secret is kept.
            if (entry.value != k_masked_value) {
                auto done = entry.value.empty() ? state::delete_secret_from_keyring(name)
                                                : state::save_secret_to_keyring(name, entry.value);
                if (!done) failure = std::move(done.error());
            }
            entry.value.clear();
        }
    }
    return failure;
}

void delete_stale_secrets(const std::vector<ProviderInstance>& previous, const std::vector<ProviderInstance>& saved) {
    for (const auto& old : previous) {
        for (const auto& entry : old.environment) {
            if (!entry.sensitive) continue;
            const bool still = std::ranges::any_of(saved, [&](const ProviderInstance& s) {
                return s.id == old.id && std::ranges::any_of(s.environment, [&](const EnvVar& e) {
                           return e.sensitive && e.name == entry.name;
                       });
            });
            if (!still) (void)state::delete_secret_from_keyring(bridge_env_entry_name(old.id, entry.name));
        }
    }
}

// A list file that does not parse is the user's own writing: it goes aside, never over.
Result<void> keep_damaged_list_aside(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".bad-" + std::to_string(runtime::clock().wall_ms());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) return fail(Error("keep " + files::path_text(path) + " aside", Error(ec.message())));
    std::fprintf(stderr, "bridge: %s did not parse; kept it as %s before saving the provider list\n",
                 files::path_text(path).c_str(), files::path_text(aside).c_str());
    return {};
}

std::vector<std::string> sessions_without_instance(const std::vector<ProviderInstance>& saved) {
    std::set<std::string> drivers;
    for (const auto& instance : saved)
        if (instance.enabled) drivers.insert(instance.driver);
    std::vector<std::string> ids;
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    for (const auto& [chat, session] : table.sessions)
        if (!drivers.contains(session.launch.driver_id)) ids.push_back(chat);
    return ids;
}

}  // namespace

Result<std::vector<ProviderInstance>> bridge_save_providers_job(std::vector<ProviderInstance> list,
                                                                const BridgeWaits& waits) {
    std::vector<ProviderInstance> saved;
    {
        std::lock_guard file_lock(provider_file_lock());
        const std::filesystem::path folder = state::app_data_dir();
        const std::filesystem::path path = folder / k_providers_file_name;
        const ProviderList previous = read_provider_list(path, [](const DriverSpec&) { return false; });
        saved = kept_instances(std::move(list));
        for (auto& instance : saved) clean_instance(instance);
        std::optional<Error> secret_failure = store_secrets(saved);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(Error("create " + files::path_text(folder), Error(ec.message())));
        if (previous.file_damaged && std::filesystem::exists(path, ec)) TRY(keep_damaged_list_aside(path));
        TRY(files::write_file_atomically(path, provider_list_text(saved)));
        if (secret_failure) return fail(std::move(*secret_failure));
        delete_stale_secrets(previous.instances, saved);
        for (auto& instance : saved) mask_sensitive_env(instance);
    }
    forget_provider_statuses();
    for (const auto& chat : sessions_without_instance(saved)) close_bridge_session(chat, waits);
    return saved;
}

}  // namespace brind::bridge
