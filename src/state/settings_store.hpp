#pragma once
// SettingsStore: the live settings record that commands, turns and background threads read
// while the process runs. Every read returns a deep copy; nothing here touches the disk
// except update, which writes settings.json.

#include "platform/result.hpp"
#include "state/settings.hpp"

#include <filesystem>
#include <functional>
#include <mutex>

namespace brind::state {

// Whether SettingsStore::update runs normalize_settings on the changed copy.
enum class NormaliseSettings { yes, no };

class SettingsStore {
public:
    explicit SettingsStore(Settings loaded);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A deep copy made under the lock.
    Settings snapshot() const;
    // Replaces the live record. Callers write settings.json first and call this only when the
    // write succeeded; prefer update, which also orders concurrent changes.
    void replace(Settings settings);
    // Copy, change, normalise (unless told not to), write with save_settings_file, then
    // replace, all under one update lock so that overlapping updates never lose each other's
    // change. When the write fails the live record is unchanged and the write error is
    // returned. Returns the record now live. `change` must not call back into this store's
    // writers (replace, update); snapshots are fine.
    Result<Settings> update(const std::filesystem::path& data_dir, const std::function<void(Settings&)>& change,
                            NormaliseSettings normalise = NormaliseSettings::yes);

private:
    // Lock order: update_mutex_ before mutex_. The update lock is held across a whole update
    // (file write included); mutex_ only for copies and replacement, so snapshots never wait
    // for a write. No other lock of the program is taken while either is held, except what
    // `change` takes.
    std::mutex update_mutex_;
    mutable std::mutex mutex_;
    Settings settings_;
};

}  // namespace brind::state
