#include "agent/run/loop_watch.hpp"

#include "platform/text.hpp"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace brind::agent {
namespace {

constexpr std::string_view k_openers[] = {"let me", "i ",      "im ",     "ill ",   "ive ",   "ok",  "okay",
                                          "alright", "doing", "now",     "making", "enough", "extremely sorry"};
constexpr std::string_view k_meta_phrases[] = {
    "call the tool", "making the call",    "make the call", "issue the call", "output a tool call",
    "doing it now",  "let me stop",        "about the loop", "been looping",  "internal monologue",
    "for real",      "stop typing",        "break out"};
constexpr std::string_view k_leading_markers[] = {"now ", "ok ", "okay ", "actually ", "so ", "first ", "next ", "then "};
constexpr std::string_view k_announcement_starts[] = {"let me ", "ill ", "i will ", "im going to "};

constexpr std::size_t k_meta_max_words = 15;
constexpr std::size_t k_meta_fires_at = 5;
constexpr std::size_t k_announcements_fire_at = 4;
constexpr std::size_t k_same_sentence_over = 5;
constexpr std::uint32_t k_repeats_over = 9;

bool is_terminator_follow(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Position of the first sentence end, or npos. A ".", "!" or "?" ends a sentence only when
// white space follows, so a terminator at the very end waits for the next piece.
std::size_t find_sentence_end(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n') return i;
        if ((c == '.' || c == '!' || c == '?') && i + 1 < s.size() && is_terminator_follow(s[i + 1])) return i;
    }
    return std::string_view::npos;
}

struct Normalised {
    std::string joined;
    std::vector<std::string> words;
    bool has_letter = false;
};

// Letters and digits of any script and white space stay, everything else goes; the rest is
// lower-cased and split into words.
Normalised normalise(std::string_view sentence) {
    const std::string valid = text::lossy_utf8(sentence);
    std::string kept;
    for (const char* p = valid.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isalnum(c)) text::append_utf8(kept, static_cast<char32_t>(c));
        else if (g_unichar_isspace(c) || text::is_unicode_space(static_cast<char32_t>(c))) kept += ' ';
    }
    Normalised out;
    const std::string lower = text::unicode_lower(kept);
    std::size_t i = 0;
    while (i < lower.size()) {
        while (i < lower.size() && lower[i] == ' ') ++i;
        std::size_t j = i;
        while (j < lower.size() && lower[j] != ' ') ++j;
        if (j > i) out.words.emplace_back(lower.substr(i, j - i));
        i = j;
    }
    for (const auto& w : out.words) {
        for (const char* p = w.c_str(); *p; p = g_utf8_next_char(p))
            if (g_unichar_isalpha(g_utf8_get_char(p))) out.has_letter = true;
        if (!out.joined.empty()) out.joined += ' ';
        out.joined += w;
    }
    return out;
}

bool starts_with_opener(std::string_view n) {
    for (auto o : k_openers) {
        if (n.starts_with(o)) return true;
        if (o.ends_with(' ') && n == o.substr(0, o.size() - 1)) return true;
    }
    return false;
}

bool is_announcement(std::string_view n) {
    for (auto m : k_leading_markers)
        if (n.starts_with(m)) {
            n.remove_prefix(m.size());
            break;
        }
    if (n.starts_with("let me know")) return false;
    for (auto a : k_announcement_starts)
        if (n.starts_with(a)) return true;
    return false;
}

std::size_t words_with_ascii_digit(const std::vector<std::string>& words) {
    return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [](const std::string& w) {
        return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    }));
}

}  // namespace

std::string latest_loop_lines(const LoopWatch& watch) {
    std::string out;
    int taken = 0;
    for (auto it = watch.recent.rbegin(); it != watch.recent.rend() && taken < 6; ++it) {
        if (!it->sentence) continue;
        if (taken++) out += " | ";
        out += *it->sentence;
    }
    return out;
}

namespace {

// Code, markup and table rows are not talk: never watched. A fence turns the watch off until
// the next one.
bool not_talk(LoopWatch& watch, std::string_view sentence) {
    const std::string_view t = text::trim(sentence);
    if (t.starts_with("```")) {
        watch.in_code = !watch.in_code;
        return true;
    }
    if (sentence.find_first_of("`][><=;{}()") != std::string_view::npos) return true;
    if (sentence.find("//") != std::string_view::npos) return true;
    if (watch.in_code) return true;
    return t.starts_with("|");
}

// True when the same line came too many times in a row.
bool repeats_in_a_row(LoopWatch& watch, const std::string& n) {
    if (n != watch.last_sentence) {
        watch.last_sentence = n;
        watch.repeat_count = 1;
        return false;
    }
    ++watch.repeat_count;
    if (watch.repeat_count <= k_repeats_over) return false;
    watch.reason = "same line " + std::to_string(watch.repeat_count) + " times in a row: " + n;
    return true;
}

// True when the recent lines, with `entry` the newest, hold too much talk about acting, too
// many step announcements or one sentence too often.
bool recent_lines_fire(LoopWatch& watch, const LoopWatchEntry& entry, const std::string& n) {
    if (entry.meta) {
        const auto count = std::count_if(watch.recent.begin(), watch.recent.end(), [](auto& e) { return e.meta; });
        if (static_cast<std::size_t>(count) >= k_meta_fires_at) {
            watch.reason = "talk about acting, " + std::to_string(k_meta_fires_at) +
                           "+ times; latest lines: " + latest_loop_lines(watch);
            return true;
        }
    }
    if (entry.announcement) {
        const auto count =
            std::count_if(watch.recent.begin(), watch.recent.end(), [](auto& e) { return e.announcement; });
        if (static_cast<std::size_t>(count) >= k_announcements_fire_at) {
            watch.reason = std::to_string(k_announcements_fire_at) +
                           "+ step announcements in one reply; latest lines: " + latest_loop_lines(watch);
            return true;
        }
    }
    if (entry.sentence) {
        const auto count = static_cast<std::size_t>(std::count_if(
            watch.recent.begin(), watch.recent.end(), [&](auto& e) { return e.sentence && *e.sentence == n; }));
        if (count > k_same_sentence_over) {
            watch.reason = "same sentence " + std::to_string(count) + " times: " + n;
            return true;
        }
    }
    return false;
}

}  // namespace

bool check_loop_sentence(LoopWatch& watch, std::string_view sentence) {
    if (not_talk(watch, sentence)) return false;

    const Normalised norm = normalise(sentence);
    if (!norm.has_letter) return false;
    const std::string& n = norm.joined;
    if (!watch.answer_side && n.size() >= 6 && n.starts_with("still ")) return false;
    if (repeats_in_a_row(watch, n)) return true;

    LoopWatchEntry entry;
    if (norm.words.size() > 2 && words_with_ascii_digit(norm.words) < 2) entry.sentence = n;
    entry.meta = norm.words.size() < k_meta_max_words && starts_with_opener(n) && text::contains_any(n, k_meta_phrases);
    entry.announcement = watch.answer_side && is_announcement(n);
    if (watch.recent.size() >= k_loop_watch_ring) watch.recent.pop_front();
    watch.recent.push_back(entry);
    return recent_lines_fire(watch, entry, n);
}

bool feed_loop_watch(LoopWatch& watch, std::string_view piece) {
    watch.pending.append(piece);
    bool fired = false;
    std::size_t start = 0;  // sentences are cut by offset; the buffer is compacted once at the end
    for (;;) {
        const std::string_view rest = std::string_view(watch.pending).substr(start);
        const std::size_t end = find_sentence_end(rest);
        if (end == std::string_view::npos) break;
        const std::string sentence(rest.substr(0, end));
        start += end + 1;
        if (check_loop_sentence(watch, sentence)) fired = true;
    }
    watch.pending.erase(0, start);
    if (watch.pending.size() > k_loop_watch_max_pending) {
        const std::string all = std::move(watch.pending);
        watch.pending.clear();
        if (check_loop_sentence(watch, all)) fired = true;
    }
    return fired;
}

}  // namespace brind::agent
