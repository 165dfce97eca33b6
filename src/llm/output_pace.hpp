#pragma once
// Output pacing of chat-completions streams. House models stream at a set speed: when a
// stream opens, the client chooses an output rate in tokens per second (or none), and every
// output text is then held back until the output so far, counted at 3.5 characters per
// token, is no faster than that rate. Tool calls, usage and the final reply are not paced.

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::llm {

inline constexpr double k_chars_per_token = 3.5;
// The rate that means "no pacing".
inline constexpr double k_no_pacing = std::numeric_limits<double>::infinity();

// The house model whose speed range is built in, for when its house settings carry none.
inline constexpr std::string_view k_terra_house_model = "gpt-6.1-terra-house";

// The rate of one call, from the client's house model, fast flag, model and provider, the
// house settings, the alias paces and the fast-mode table. k_no_pacing when output is not
// held back. A range is drawn from with the wall clock (see pace_draw_fraction).
double choose_output_rate(const std::optional<std::string>& house_model, bool fast, std::string_view model,
                          std::string_view provider);

// 0 <= F < 1 from the sub-second nanoseconds of `now` (modulo one million, over one
// million); 0.5 when `now` lies before the Unix epoch.
double pace_draw_fraction(std::chrono::system_clock::time_point now);

// The pacing of one call. Waits go through runtime::clock(), so a test clock makes them
// instant and measurable.
class OutputPace {
public:
    explicit OutputPace(double rate) : rate_(rate) {}

    double rate() const { return rate_; }

    // Holds a text of `chars` characters until it is due. False when `cancel` (may be null)
    // was raised during the wait.
    bool hold(std::size_t chars, const runtime::CancelFlag* cancel);

private:
    double rate_;
    double tokens_ = 0;
    std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace brind::llm
