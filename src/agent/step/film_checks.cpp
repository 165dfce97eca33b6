#include "agent/step/film_checks.hpp"

#include "agent/run/agent_turn.hpp"


#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace brind::agent {

namespace {

// Tried in this order.
constexpr std::array<std::string_view, 12> k_request_phrases = {
    "motion video", "promo video",     "promotional video", "video ad",      "ad video",  "video advert",
    "launch video", "product video",   "explainer video",   "kinetic video", "reels ad",  "tiktok ad",
};
constexpr std::array<std::string_view, 11> k_action_words = {
    "make", "film", "edit", "need", "want", "shoot", "create", "render", "remake", "produce", "generate",
};
constexpr std::array<std::string_view, 35> k_stop_words = {
    "like", "how",  "that", "which", "what", "when", "where", "why", "and",   "or",     "but",   "to",
    "of",   "in",   "on",   "for",   "with", "about", "from", "by",  "as",    "at",     "than",  "if",
    "so",   "is",   "are",  "was",   "were", "be",   "can",  "could", "would", "should", "will",
};
// Any of these means a video on a page, not a film.
constexpr std::array<std::string_view, 7> k_page_video_words = {
    "embed", "autoplay", "<video", "iframe", "video player", "video tag", "video element",
};
constexpr std::string_view k_video_details_marker = "Video details (each one is checked, and reported at the end):";
// Words looked at before a phrase, the nearest first.
constexpr std::size_t k_look_back_words = 6;
constexpr std::uint32_t k_film_nudge_budget = 2;

bool is_letter_or_digit(std::optional<char32_t> c) { return c && text::is_letter_or_digit(*c); }

using text::char_at;

// The phrase at `pos` is a word of its own: nothing alphanumeric touches it, except a plural "s".
bool stands_alone(std::string_view lower, std::size_t pos, std::size_t len) {
    if (is_letter_or_digit(text::char_before(lower, pos))) return false;
    const std::size_t end = pos + len;
    const auto after = char_at(lower, end);
    if (!is_letter_or_digit(after)) return true;
    return *after == U's' && !is_letter_or_digit(char_at(lower, end + 1));
}

// The white-space separated word that ends at `end` (after skipping white space back from it),
// and where it starts; none when only white space is left.
std::optional<std::pair<std::string_view, std::size_t>> word_before(std::string_view s, std::size_t end) {
    auto is_space_before = [&](std::size_t at) {
        const auto c = text::char_before(s, at);
        return c && text::is_unicode_space(*c);
    };
    auto step_back = [&](std::size_t at) { return text::floor_char_boundary(s, at - 1); };
    while (end > 0 && is_space_before(end)) end = step_back(end);
    if (end == 0) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && !is_space_before(start)) start = step_back(start);
    return std::pair{s.substr(start, end - start), start};
}

bool ends_sentence_part(std::string_view word) {
    return !word.empty() && std::string_view("!,.:;?").find(word.back()) != std::string_view::npos;
}

// Whether the words before the phrase at `pos` hold an action word before any break.
bool action_word_before(std::string_view lower, std::size_t pos) {
    std::size_t end = pos;
    for (std::size_t seen = 0; seen < k_look_back_words; ++seen) {
        const auto found = word_before(lower, end);
        if (!found) return false;
        const std::string_view word = found->first;
        if (text::is_one_of(word, k_action_words)) return true;
        if (ends_sentence_part(word) || text::is_one_of(word, k_stop_words)) return false;
        end = found->second;
    }
    return false;
}

bool mentions_page_video(std::string_view lower) {
    return std::any_of(k_page_video_words.begin(), k_page_video_words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

}  // namespace

bool is_motion_video_request(std::string_view message) {
    if (message.find(k_video_questions_marker) != std::string_view::npos) return false;
    if (message.find(k_video_details_marker) != std::string_view::npos) return true;
    const std::string lower = text::unicode_lower(message);
    for (std::string_view phrase : k_request_phrases) {
        for (std::size_t pos = lower.find(phrase); pos != std::string::npos; pos = lower.find(phrase, pos + 1)) {
            if (!stands_alone(lower, pos, phrase.size())) continue;
            // The first action word found decides, whatever later phrases would say.
            if (action_word_before(lower, pos)) return !mentions_page_video(lower);
        }
    }
    return false;
}

CheckOutcome film_score_check(RunWorkRecord& record) {
    if (!record.film_rendered_unscored) return CheckOutcome::none();
    if (record.film_score_nudges < k_film_nudge_budget) {
        ++record.film_score_nudges;
        return CheckOutcome::nudge(
            "The film was rendered but never scored. Run `node score-video.mjs <film>.mp4 --require 9` on the render "
            "and read the fix lines before you call it done.");
    }
    return CheckOutcome::note(
        "\n\nNot scored: the film was rendered, but score-video.mjs never measured it, so its quality is unchecked.");
}

CheckOutcome motion_kit_check(RunWorkRecord& record, std::string_view request_text) {
    if (record.film_scored || !is_motion_video_request(request_text)) return CheckOutcome::none();
    if (record.motion_kit_nudges < k_film_nudge_budget) {
        ++record.motion_kit_nudges;
        return CheckOutcome::nudge(
            "Not done: this motion video has not passed `node video/finish-film.mjs --run <run>` (without --draft). " +
            std::string(k_motion_kit_instruction));
    }
    return CheckOutcome::note(
        "\n\nNot built through the motion-video kit: finish-film never passed, so the film may not follow the "
        "ready-made template and its quality is unchecked.");
}

}  // namespace brind::agent
