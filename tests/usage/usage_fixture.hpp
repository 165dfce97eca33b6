#pragma once
// A usage book over a scratch data folder, on a manual clock, with the model tables emptied
// before and after; helpers for times and models whose cost is easy to tell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "state/model_tables.hpp"
#include "state/usage_ledger.hpp"
#include "usage/usage_book.hpp"
#include "usage/usage_files.hpp"

namespace brind::usage::test {

// Milliseconds since the epoch of a UTC date and time.
inline std::uint64_t utc_ms(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int ms = 0) {
    using namespace std::chrono;
    const auto tp = sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + milliseconds{ms};
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(tp.time_since_epoch()).count());
}

// Saturday 3 January 2026, noon UTC: outside the peak hours.
inline const std::uint64_t k_quiet_noon = utc_ms(2026, 1, 3, 12);
// The clock of a UsageHome.
inline const std::uint64_t k_now = k_quiet_noon;

inline constexpr std::uint64_t k_day = 86'400'000;

// Gives `model` house-settings prices and a multiple of exactly `multiple` (the prices used
// here all clamp to the top base multiple, 10).
inline void price_model(const std::string& model, std::array<double, 3> prices, double multiple = 1.0) {
    auto house = std::map<std::string, state::HouseSettings>{{model, state::HouseSettings{.prices = prices}}};
    state::replace_house_settings(std::move(house));
    state::replace_alias_multiples({{model, 30.0 / multiple}});
}

// A model that costs one unit per cache token (rounded): 3 cache tokens cost 3.
inline const std::string k_unit_model = "unit-model";
inline void price_unit_model() { price_model(k_unit_model, {0, 0, 1}); }

inline state::UsageEntry entry(std::string model, std::uint64_t ts, std::uint64_t input, std::uint64_t output = 0,
                               std::uint64_t cache = 0, std::optional<std::uint64_t> weight = std::nullopt) {
    return state::UsageEntry{.weight = weight, .model = std::move(model), .ts = ts, .input = input, .output = output,
                             .cache = cache};
}

struct UsageHome {
    brind::testing::TempDir root{"brind-usage"};
    std::filesystem::path dir = root.path() / "data";
    brind::testing::ScopedManualClock clock{k_quiet_noon};
    std::shared_ptr<state::UsageLedger> ledger = std::make_shared<state::UsageLedger>();
    std::unique_ptr<UsageBook> book;

    explicit UsageHome(UsageBook::RenameFile rename = {}) {
        state::reset_model_tables_for_tests();
        book = std::make_unique<UsageBook>(ledger, dir, std::move(rename));
    }
    ~UsageHome() { state::reset_model_tables_for_tests(); }

    std::filesystem::path file(const std::string& name) const { return dir / name; }
    std::string text(const std::string& name) const { return brind::testing::file_text(file(name)); }
    // The entries stored in a file, as stored; none when the file does not parse.
    std::optional<std::vector<state::UsageEntry>> stored(const std::string& name) const {
        return parse_entries_file(text(name));
    }
    Result<void> record(const std::string& model, std::uint64_t cache, bool doubled = false, bool halved = false) {
        return book->record_call_usage(model, CallCounts{.cache = cache}, doubled, halved);
    }
};

}  // namespace brind::usage::test
