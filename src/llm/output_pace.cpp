#include "llm/output_pace.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"

namespace brind::llm {
namespace {

// Built-in speed ranges of the terra house model, in tokens per second.
constexpr std::pair<double, double> k_terra_pace{50, 56};
constexpr std::pair<double, double> k_terra_fast{70, 82};
// The floor of a fast-mode model that has only an alias pace.
constexpr double k_fast_mode_floor = 65;
// The speed of the flash model on the providers that serve it unthrottled.
constexpr std::string_view k_flash_model = "deepseek-v4.1-flash";
constexpr double k_flash_pace = 57.5;
// A wait longer than this is not meaningful and would overflow the clock's arithmetic.
constexpr double k_longest_wait_secs = 1e9;

double draw(std::pair<double, double> range) {
    const auto [lowest, highest] = range;
    return lowest + (highest - lowest) * pace_draw_fraction(std::chrono::system_clock::now());
}

double fallback_rate(std::string_view model, std::string_view provider) {
    const std::string_view p = text::trim(provider);
    const state::ProviderDescriptor* row = state::find_provider(p);
    if (text::trim(model) == k_flash_model && row && row->id == p && row->unthrottled_flash) return k_flash_pace;
    return k_no_pacing;
}

double house_rate(const std::string& house, bool fast, std::string_view model, std::string_view provider) {
    const auto settings = state::house_settings_for(house);
    if (house == k_terra_house_model) {
        if (fast) return draw(settings && settings->fast ? *settings->fast : k_terra_fast);
        return draw(settings && settings->pace ? *settings->pace : k_terra_pace);
    }
    if (fast) {
        if (settings && settings->fast) return draw(*settings->fast);
        const auto alias = state::alias_pace_for(house);
        if (state::supports_fast_mode(house)) return alias ? std::max(*alias, k_fast_mode_floor) : k_fast_mode_floor;
        return alias ? *alias : fallback_rate(model, provider);
    }
    if (settings && settings->pace) return draw(*settings->pace);
    if (const auto alias = state::alias_pace_for(house)) return *alias;
    return fallback_rate(model, provider);
}

}  // namespace

double pace_draw_fraction(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0.5;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    return static_cast<double>(nanos % 1'000'000) / 1'000'000.0;
}

double choose_output_rate(const std::optional<std::string>& house_model, bool fast, std::string_view model,
                          std::string_view provider) {
    double rate;
    if (house_model) rate = house_rate(*house_model, fast, model, provider);
    else if (text::trim(provider) == state::k_gateway_provider && state::alias_pace_for(model))
        rate = *state::alias_pace_for(model);
    else rate = fallback_rate(model, provider);
    // Not above zero (or not a number) means the output is not held back.
    if (!(rate > 0)) return k_no_pacing;
    return rate;
}

bool OutputPace::hold(std::size_t chars, const runtime::CancelFlag* cancel) {
    if (chars == 0 || std::isinf(rate_)) return true;
    const auto& clock = runtime::clock();
    const auto now = clock.mono();
    if (!start_) start_ = now;
    tokens_ += static_cast<double>(chars) / k_chars_per_token;
    const double secs = std::min(tokens_ / rate_, k_longest_wait_secs);
    const auto target = std::chrono::nanoseconds(std::llround(secs * 1e9));
    const auto elapsed = now - *start_;
    if (elapsed >= target) return true;
    // Rounded up: a wait cut short would let the output run ahead of the rate.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(target - elapsed);
    return !clock.sleep_for(wait, cancel);
}

}  // namespace brind::llm
