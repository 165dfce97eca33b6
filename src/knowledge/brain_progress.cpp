#include <algorithm>
#include <cmath>

#include "knowledge/brain.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace {

std::optional<std::uint64_t> digits_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> first_number_in(std::string_view s) {
    auto start = std::find_if(s.begin(), s.end(), is_ascii_digit_char);
    if (start == s.end()) return std::nullopt;
    auto end = std::find_if_not(start, s.end(), is_ascii_digit_char);
    return digits_value(std::string_view(&*start, static_cast<std::size_t>(end - start)));
}

std::optional<std::uint64_t> number_before(std::string_view s, std::string_view pattern) {
    const auto at = s.find(pattern);
    if (at == std::string_view::npos || at == 0 || !is_ascii_digit_char(s[at - 1])) return std::nullopt;
    std::size_t start = at;
    while (start > 0 && is_ascii_digit_char(s[start - 1])) --start;
    return digits_value(s.substr(start, at - start));
}

std::optional<std::uint64_t> plain_number(std::string_view s) {
    s = text::trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit_char)) return std::nullopt;
    return digits_value(s);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Reaches 0.9 at the expected duration, then creeps towards 1 without reaching it.
double soft_fraction(std::uint64_t elapsed, double expected) {
    const double x = static_cast<double>(elapsed) / expected;
    if (x <= 1) return std::max(x, 0.0) * 0.9;
    return 0.9 + 0.1 * (1 - std::exp(1 - x));
}

}  // namespace

GraphBuildProgress::GraphBuildProgress(std::optional<GraphStageTimes> previous,
                                       std::chrono::steady_clock::time_point started, Report report)
    : previous_(previous), started_(started), report_(std::move(report)) {}

void GraphBuildProgress::take_line(const std::string& line, std::chrono::steady_clock::time_point now) {
    auto set_scan = [&](std::uint64_t total, std::uint64_t to_read, bool incremental) {
        if (!scan_) scan_ = Scan{now, total, to_read, incremental};
    };
    auto mark_read = [&] {
        if (!read_end_) read_end_ = now;
    };
    if (auto at = line.find("AST extraction: "); at != std::string::npos) {
        std::string_view rest = std::string_view(line).substr(at + 16);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return;
        auto done = plain_number(rest.substr(0, slash));
        auto total = first_number_in(rest.substr(slash + 1));
        if (!done || !total) return;
        set_scan(*total, *total, false);
        read_counts_ = {*done, *total};
        if (*done >= *total) mark_read();
        return;
    }
    if (auto at = line.find("AST extraction on "); at != std::string::npos) {
        auto n = first_number_in(std::string_view(line).substr(at + 18));
        if (!n) return;
        set_scan(*n, *n, false);
        if (*n < 100) mark_read();
        return;
    }
    if (line.find("[graphify extract] found ") != std::string::npos) {
        if (auto n = number_before(line, " code")) set_scan(*n, *n, false);
        return;
    }
    if (line.find(" changed; ") != std::string::npos && line.find(" unchanged") != std::string::npos) {
        auto changed = number_before(line, " code"), unchanged = number_before(line, " unchanged");
        if (!changed || !unchanged || scan_) return;
        set_scan(*changed + *unchanged, *changed, true);
        if (*changed == 0) mark_read();
        return;
    }
    if (line.find("[graphify extract] wrote ") != std::string::npos && line.find("graph.json") != std::string::npos) {
        set_scan(0, 0, false);
        mark_read();
        if (!link_end_) link_end_ = now;
    }
}

std::pair<std::uint8_t, std::string> GraphBuildProgress::compute(std::chrono::steady_clock::time_point now) {
    if (link_end_) {
        const std::uint8_t p = last_percent_ >= 100 ? last_percent_ : 99;
        last_percent_ = p;
        return {p, "Almost done"};
    }
    double scan_d, read_d, link_d;
    if (previous_) {
        scan_d = std::max<double>(static_cast<double>(previous_->scan_ms), 500);
        read_d = std::max<double>(static_cast<double>(previous_->read_ms), 500);
        link_d = std::max<double>(static_cast<double>(previous_->link_ms), 2000);
    } else if (!scan_) {
        scan_d = 3000, read_d = 8000, link_d = 15000;
    } else {
        scan_d = 3000;
        read_d = std::max<double>(25.0 * static_cast<double>(scan_->to_read), 500);
        link_d = std::max<double>(static_cast<double>(scan_->total) * (scan_->incremental ? 18 : 32), 2000);
    }
    const double sum = scan_d + read_d + link_d;
    const double ws = std::max(scan_d / sum, 0.04), wr = std::max(read_d / sum, 0.04), wl = std::max(link_d / sum, 0.04);
    const double w = ws + wr + wl;
    const double scan_share = ws * 99 / w, read_share = wr * 99 / w, link_share = wl * 99 / w;
    double k;
    if (!scan_) {
        k = scan_share * soft_fraction(elapsed_ms(started_, now), scan_d);
    } else if (!read_end_) {
        if (read_counts_ && read_counts_->second != 0)
            k = scan_share + read_share * std::min(static_cast<double>(read_counts_->first) /
                                                       static_cast<double>(read_counts_->second),
                                                   1.0);
        else
            k = scan_share + read_share * std::min(soft_fraction(elapsed_ms(scan_->learned_at, now), read_d), 1.0);
    } else {
        k = scan_share + read_share + link_share * soft_fraction(elapsed_ms(*read_end_, now), link_d);
    }
    double floored = std::floor(k);
    floored = std::clamp(floored, 0.0, 255.0);
    std::uint8_t percent = static_cast<std::uint8_t>(std::min(floored, 99.0));
    percent = std::max(percent, last_percent_);
    last_percent_ = percent;
    std::string step;
    if (!scan_) step = "Finding your code";
    else if (read_end_) step = "Linking the map";
    else if (read_counts_) step = "Reading files - " + std::to_string(read_counts_->first) + " of " + std::to_string(read_counts_->second);
    else step = "Reading files";
    return {percent, step};
}

void GraphBuildProgress::operator()(const std::optional<std::string>& line) {
    const auto now = runtime::clock().mono();
    if (line) take_line(*line, now);
    auto next = compute(now);
    if (last_reported_ && *last_reported_ == next) return;
    last_reported_ = next;
    if (report_) report_(next.first, next.second);
}

std::optional<GraphStageTimes> GraphBuildProgress::stage_times(std::chrono::steady_clock::time_point end) const {
    if (!scan_) return std::nullopt;
    const auto scan_end = scan_->learned_at;
    const auto read_end = read_end_.value_or(scan_end);
    const auto link_end = link_end_.value_or(end);
    return GraphStageTimes{elapsed_ms(started_, scan_end), elapsed_ms(scan_end, read_end), elapsed_ms(read_end, link_end)};
}

}  // namespace brind::knowledge
