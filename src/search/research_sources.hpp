#pragma once
// The pages a research turn reads, each recorded once per address with a short id (S1, S2,
// ...) that notes, report tags and citations refer to. Pages of sites a student should not
// cite are recorded too, without an id, and the model is told to use them for leads only.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::search {

struct ResearchSource {
    std::string id;  // "S" and a number for a citable page; empty for a lead-only one
    std::string url;
    std::vector<std::string> authors;
    std::optional<std::string> title;
    std::optional<std::string> site;
    std::optional<std::string> date;
    std::optional<char> year_suffix;  // set when the report is prepared
    bool citable = false;

    bool operator==(const ResearchSource&) const = default;
};

// The turn's sources in capture order. Records are only appended; `mutex` guards `sources`
// and is held by every reader.
struct ResearchMaterial {
    std::mutex mutex;
    std::vector<ResearchSource> sources;
    // The comparison form of each record's address, kept beside it by the capture (rebuilt
    // when records were added another way).
    std::vector<std::string> keys;
};

inline constexpr std::string_view k_lead_only_note = "For leads only: do not cite this page.";

// Encyclopedias anyone can edit, question-and-answer and homework sites, document sharing
// and social media; every subdomain of each counts as well.
inline constexpr std::array<std::string_view, 19> k_lead_only_sites = {
    "wikipedia.org", "brainly.com",   "brainly.ph",   "brainly.in",    "quora.com",
    "reddit.com",    "coursehero.com", "studocu.com", "scribd.com",    "slideshare.net",
    "pinterest.com", "pinterest.ph",  "facebook.com", "fb.com",        "tiktok.com",
    "x.com",         "twitter.com",   "youtube.com",  "youtu.be",
};

// The form in which two web addresses are compared: parsed as a browser parses them, the
// fragment and one trailing slash of the path removed. Nothing for what is not http(s).
std::optional<std::string> canonicalize_http_url(std::string_view text);

// Whether a host (trailing dots ignored) is one of the lead-only sites or under one.
bool is_lead_only_host(std::string_view host);

// The member's string, trimmed, when `value` is an object and the trimmed string is not
// empty.
std::optional<std::string> get_trimmed_string(const nlohmann::json& value, std::string_view member);
// The same cut to its first 300 characters, trailing white space removed.
std::optional<std::string> get_short_string(const nlohmann::json& value, std::string_view member);
// The array's non-empty strings, trimmed, in order.
std::vector<std::string> string_members(const nlohmann::json& array);

// Records the page of a `read_page` result (once per address) and returns the result with
// its source id, or the lead-only note, added; a result without a usable `url` comes back
// unchanged and nothing is recorded.
std::string capture_research_source(ResearchMaterial& material, std::string_view result_text);

// How many recorded sources may be cited.
std::size_t count_citable_sources(ResearchMaterial& material);

}  // namespace brind::search
