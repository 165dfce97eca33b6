#include "state/settings_store.hpp"

namespace brind::state {

SettingsStore::SettingsStore(Settings loaded) : settings_(std::move(loaded)) {}

Settings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void SettingsStore::replace(Settings settings) {
    // Taking the update lock orders a plain replacement after any update in progress, so
    // that update cannot publish a record built from the older values afterwards.
    std::lock_guard update(update_mutex_);
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

Result<Settings> SettingsStore::update(const std::filesystem::path& data_dir,
                                       const std::function<void(Settings&)>& change, NormaliseSettings normalise) {
    std::lock_guard update(update_mutex_);
    Settings next = snapshot();
    change(next);
    if (normalise == NormaliseSettings::yes) next = normalize_settings(std::move(next));
    TRY(save_settings_file(data_dir, next));
    std::lock_guard lock(mutex_);
    settings_ = next;
    return next;
}

}  // namespace brind::state
