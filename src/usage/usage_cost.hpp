#pragma once
// The weight of one metered call in usage units: the model's three token prices, normalised
// so that a typical mix of tokens weighs one unit per token, times the model's usage multiple,
// with a surcharge for long prompts on one house model and a doubling at peak hours.

#include <cstdint>
#include <span>
#include <string_view>

#include "state/usage_ledger.hpp"

namespace brind::usage {

// The built-in prices of the house models that are not priced by their own row; the free
// rotation model is at 0, 0, 0, so it is weighed with the default weights.
struct IdPrices {
    std::string_view id;
    double input;
    double output;
    double cache;
};

// The 16 rows, the free rotation model's first.
std::span<const IdPrices> house_id_prices();

// The house model whose long prompts cost five times as much.
inline constexpr std::string_view k_long_prompt_model = "gemini-4-argon-house";
// From this many prompt tokens (input and cache together) on.
inline constexpr std::uint64_t k_long_prompt_tokens = 100'001;

// Milliseconds in a day, and the window of the report queue and the summary (seven days).
inline constexpr std::uint64_t k_day_ms = 86'400'000;
inline constexpr std::uint64_t k_week_ms = 604'800'000;

// `x` rounded half away from zero as an unsigned 64-bit number: negative or NaN gives 0,
// anything above the largest value gives the largest value.
std::uint64_t round_to_units(double x);

// Saturating arithmetic on usage figures.
std::uint64_t add_units(std::uint64_t a, std::uint64_t b);
std::uint64_t multiply_units(std::uint64_t a, std::uint64_t b);

// Whether an entry made at `ts` (ms since the epoch) is still `window` ms young at `now`:
// ts + window > now, without overflow.
bool within(std::uint64_t ts, std::uint64_t now, std::uint64_t window);

// Monday to Friday (UTC), from 01:00 to 04:00 and from 06:00 to 10:00 UTC.
bool in_peak_hours(std::uint64_t ts);

// The cost of `entry` in usage units; its stored weight plays no part. Reads the model
// tables through their own mutexes; never fails.
std::uint64_t usage_entry_cost(const state::UsageEntry& entry);

// The entry's stored weight, or its cost when it has none.
std::uint64_t weight_of(const state::UsageEntry& entry);

}  // namespace brind::usage
