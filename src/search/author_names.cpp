#include "search/author_names.hpp"

#include "platform/text.hpp"
#include "search/citation_text.hpp"

#include <algorithm>

namespace brind::search {

namespace {

constexpr std::array<std::string_view, 7> k_author_prefixes = {"written by ", "compiled by ", "reported by ",
                                                                 "edited by ",  "posted by ",   "by ",
                                                                 "ni "};
constexpr std::array<std::string_view, 10> k_honorifics = {"dr",  "mr",   "ms",   "hon",  "mrs",
                                                           "sir", "prof", "atty", "engr", "professor"};
constexpr std::array<std::string_view, 8> k_credentials = {"MD", "MA", "MS", "RN", "PI", "PhD", "MBA", "Esq"};
constexpr std::array<std::string_view, 16> k_particles = {"de", "del", "dela", "delos", "la",  "las", "san", "santa",
                                                          "sta.", "van", "von", "da",  "dos", "di",  "du",  "le"};
constexpr std::array<std::string_view, 80> k_organisation_words = {
    "department", "agency",    "authority", "administration", "office",       "bureau",   "commission", "council",
    "institute",  "university", "college",  "school",         "association",  "foundation", "organization",
    "organisation", "ministry", "company",  "corporation",    "inc",          "ltd",      "news",       "network",
    "team",       "staff",     "editors",   "editorial",      "group",        "center",   "centre",     "society",
    "service",    "daily",     "times",     "post",           "star",         "journal",  "gazette",    "herald",
    "tribune",    "bulletin",  "inquirer",  "magazine",       "press",        "media",    "online",     "nations",
    "bank",       "fund",      "program",   "programme",      "project",      "unit",     "division",   "board",
    "coalition",  "alliance",  "federation", "union",         "party",        "club",     "hospital",   "library",
    "museum",     "church",    "province",  "city",           "municipality", "government", "republic", "senate",
    "congress",   "court",     "corp",      "llc",            "health",       "public",   "services",   "survey",
    "archive"};


std::string_view strip_trailing_periods(std::string_view s) {
    while (s.ends_with('.')) s.remove_suffix(1);
    return s;
}

std::string remove_all(std::string_view s, char c) {
    std::string out;
    for (char ch : s)
        if (ch != c) out += ch;
    return out;
}

bool is_credential(std::string_view word) { return text::is_one_of(remove_all(word, '.'), k_credentials); }

bool no_lower_anywhere(const std::vector<std::string_view>& words) {
    return std::ranges::none_of(words, [](std::string_view w) { return has_lower_letter(w); });
}

std::string fix_family_case(std::string_view family, const std::vector<std::string_view>& all_words) {
    if (no_lower_anywhere(all_words) && letter_count(family) > 2) return title_case_word(family);
    return std::string(family);
}

std::string join_given_names(const std::vector<std::string_view>& given, const std::vector<std::string_view>& all_words) {
    const bool repair = no_lower_anywhere(all_words);
    std::vector<std::string> parts;
    for (std::string_view w : given) {
        if (repair && w.find('.') == std::string_view::npos && letter_count(w) >= 3)
            parts.push_back(title_case_word(w));
        else
            parts.emplace_back(w);
    }
    return text::join(parts, " ");
}

// A word before the last written in capitals (three letters or more, no period) beside a
// word in mixed case reads as an acronym: a desk or an agency, not a person.
bool has_acronym_beside_mixed_case(const std::vector<std::string_view>& words, const std::vector<bool>& particle) {
    const std::size_t last = words.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        if (particle[i]) continue;
        const std::string_view w = words[i];
        if (letter_count(w) < 3 || w.find('.') != std::string_view::npos || has_lower_letter(w)) continue;
        for (std::size_t j = 0; j < words.size(); ++j)
            if (j != i && (j == last || !particle[j]) && has_lower_letter(words[j])) return true;
    }
    return false;
}

PersonName natural_order_name(const std::string& t, std::string_view head, std::optional<std::string> suffix) {
    std::vector<std::string_view> words = text::split(head, " ");
    if (words.size() >= 2) {
        if (auto s = normalize_name_suffix(words.back())) {
            suffix = std::move(s);
            words.pop_back();
        }
    }
    if (words.size() <= 1) return PersonName::literal_name(t);
    const std::size_t last = words.size() - 1;
    std::vector<bool> particle(words.size(), false);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        particle[i] = i < last && is_name_particle(words, i);
        if (!particle[i]) ++counted;
    }
    if (counted < 2 || counted > 4) return PersonName::literal_name(t);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (particle[i]) continue;
        if (words[i].empty() || !is_citation_upper(first_char(words[i])) || has_ascii_digit(words[i]))
            return PersonName::literal_name(t);
    }
    if (std::ranges::any_of(words, is_organisation_word)) return PersonName::literal_name(t);
    if (has_acronym_beside_mixed_case(words, particle)) return PersonName::literal_name(t);

    std::size_t family_start = last;
    while (family_start > 0 && particle[family_start - 1]) --family_start;
    std::vector<std::string_view> family_words(words.begin() + static_cast<std::ptrdiff_t>(family_start), words.end());
    std::vector<std::string_view> given(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(family_start));
    std::vector<std::string> family_parts(family_words.begin(), family_words.end());
    PersonName name;
    name.family = fix_family_case(text::join(family_parts, " "), words);
    name.given = join_given_names(given, words);
    name.initials = name_initials(given);
    name.suffix = std::move(suffix);
    return name;
}

}  // namespace

std::optional<std::string_view> organisation_of_host(std::string_view host) {
    const OrganisationDomain* best = nullptr;
    for (const OrganisationDomain& row : k_organisation_domains) {
        const bool match = host == row.domain || (host.size() > row.domain.size() && host.ends_with(row.domain) &&
                                                  host[host.size() - row.domain.size() - 1] == '.');
        if (match && (!best || row.domain.size() > best->domain.size())) best = &row;
    }
    if (!best) return std::nullopt;
    return best->name;
}

CitationParts organisation_for_domain(const ResearchSource& source) {
    CitationParts parts = make_citation_parts(source, std::nullopt);
    if (!parts.authors.empty() || parts.publisher) return parts;
    if (auto name = organisation_of_host(parts.host)) return make_citation_parts(source, std::string(*name));
    return parts;
}

SourceCitation source_citation(const ResearchSource& source) {
    SourceCitation c{organisation_for_domain(source), {}};
    c.authors = collect_source_authors(c.parts);
    return c;
}

AuthorSet collect_source_authors(const CitationParts& parts) {
    AuthorSet set;
    if (!parts.authors.empty()) {
        set.kind = AuthorSet::Kind::names;
        for (const std::string& author : parts.authors) {
            std::string k = clean_author_text(author);
            if ((parts.publisher && same_text_ignoring_case(k, *parts.publisher)) || author_is_site(k, parts.host))
                set.names.push_back(PersonName::literal_name(std::move(k)));
            else
                set.names.push_back(parse_author_name(author));
        }
    } else if (parts.publisher) {
        set.kind = AuthorSet::Kind::organisation;
        set.text = *parts.publisher;
    } else if (!parts.title) {
        set.kind = AuthorSet::Kind::medium;
        set.text = parts.medium;
    } else {
        set.kind = AuthorSet::Kind::title;
        set.text = *parts.title;
    }
    return set;
}

std::string clean_author_text(std::string_view input) {
    std::string t = text::collapse_white_space(input);
    for (std::string_view prefix : k_author_prefixes) {
        if (!text::starts_with_ci(t, prefix)) continue;
        t.erase(0, prefix.size());
        if (text::starts_with_ci(t, "the ")) t.erase(0, 4);
        break;
    }
    for (;;) {
        const std::size_t space = t.find(' ');
        if (space == std::string::npos) break;
        const std::string word = text::unicode_lower(strip_trailing_periods(std::string_view(t).substr(0, space)));
        if (!text::is_one_of(word, k_honorifics)) break;
        t.erase(0, space + 1);
    }
    return t;
}

bool author_is_site(std::string_view cleaned, std::string_view host) {
    const std::string k = alnum_key(cleaned);
    return k == alnum_key(host) || k == alnum_key(host.substr(0, host.find('.')));
}

PersonName parse_author_name(std::string_view input) {
    const std::string t = clean_author_text(input);
    const std::size_t comma = t.find(',');
    const std::string_view head = std::string_view(t).substr(0, comma);
    std::vector<std::vector<std::string_view>> pieces;
    if (comma != std::string::npos)
        for (std::string_view piece : text::split(std::string_view(t).substr(comma + 1), ","))
            pieces.push_back(space_words(piece));
    for (const auto& piece : pieces)
        if (std::ranges::any_of(piece, is_organisation_word)) return PersonName::literal_name(t);

    const std::vector<std::string_view> head_words = space_words(head);
    const bool single_head = head_words.size() < 2;
    std::vector<std::string_view> after;
    for (std::size_t p = 0; p < pieces.size(); ++p)
        for (std::string_view w : pieces[p])
            if ((p == 0 && single_head) || !is_credential(w)) after.push_back(w);

    std::optional<std::string> suffix;
    std::vector<std::string_view> given;
    for (std::string_view w : after) {
        auto s = normalize_name_suffix(w);
        if (!s)
            given.push_back(w);
        else if (!suffix)
            suffix = std::move(s);
    }
    const std::string_view trimmed_head = text::trim(head);
    if (!given.empty() && !trimmed_head.empty()) {
        std::vector<std::string_view> all = head_words;
        all.insert(all.end(), given.begin(), given.end());
        PersonName name;
        name.family = fix_family_case(trimmed_head, all);
        name.given = join_given_names(given, all);
        name.initials = name_initials(given);
        name.suffix = std::move(suffix);
        return name;
    }
    return natural_order_name(t, head, std::move(suffix));
}

bool is_organisation_word(std::string_view word) {
    return text::is_one_of(text::unicode_lower(trim_non_alnum_ends(word)), k_organisation_words);
}

bool is_name_particle(const std::vector<std::string_view>& words, std::size_t index) {
    const std::string lower = text::unicode_lower(words[index]);
    if (text::is_one_of(lower, k_particles)) return true;
    return lower == "los" && index > 0 && text::equals_ci(words[index - 1], "de");
}

std::optional<std::string> normalize_name_suffix(std::string_view word) {
    const std::string w = text::ascii_lower(strip_trailing_periods(word));
    if (w == "jr") return "Jr.";
    if (w == "sr") return "Sr.";
    if (w == "ii" || w == "iii" || w == "iv") return text::ascii_upper(w);
    return std::nullopt;
}

namespace {
std::string part_initials(std::string_view part) {
    std::vector<std::string> initials;
    std::vector<char32_t> chars;
    for_each_char(part, [&](char32_t c, std::string_view) { chars.push_back(c); });
    auto add = [&](std::string_view piece) {
        std::string one(piece);
        initials.push_back(text::unicode_upper(one) + ".");
    };
    if (chars.size() == 2 && is_citation_letter(chars[0]) && is_citation_upper(chars[0]) &&
        is_citation_letter(chars[1]) && is_citation_upper(chars[1])) {
        const std::size_t first_len = text::decode_char(part, 0).len;
        add(part.substr(0, first_len));
        add(part.substr(first_len));
    } else {
        for (std::string_view piece : text::split(part, ".")) {
            if (piece.empty()) continue;
            add(piece.substr(0, text::decode_char(piece, 0).len));
        }
    }
    return text::join(initials, " ");
}
}  // namespace

std::string name_initials(const std::vector<std::string_view>& given_words) {
    std::vector<std::string> words;
    for (std::string_view w : given_words) {
        std::vector<std::string> parts;
        for (std::string_view part : text::split(w, "-")) parts.push_back(part_initials(part));
        words.push_back(text::join(parts, "-"));
    }
    return text::join(words, " ");
}

std::string title_case_word(std::string_view word) {
    std::string out;
    bool after_alnum = false;
    for_each_char(word, [&](char32_t c, std::string_view piece) {
        if (is_citation_letter(c))
            out += after_alnum ? text::unicode_lower(piece) : text::unicode_upper(piece);
        else
            out += piece;
        after_alnum = is_citation_alnum(c);
    });
    return out;
}

std::optional<int> find_four_digit_year(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j - i == 4) {
            const int value = std::stoi(std::string(s.substr(i, 4)));
            if (value >= 1900 && value <= 2099) return value;
        }
        i = j;
    }
    return std::nullopt;
}

namespace {
// "-" or "/" and exactly two digits not followed by a third, at `at`; advances past them.
std::optional<int> two_digit_field(std::string_view s, std::size_t& at) {
    if (at + 3 > s.size() || (s[at] != '-' && s[at] != '/')) return std::nullopt;
    const char a = s[at + 1], b = s[at + 2];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    if (at + 3 < s.size() && s[at + 3] >= '0' && s[at + 3] <= '9') return std::nullopt;
    at += 3;
    return (a - '0') * 10 + (b - '0');
}
}  // namespace

std::optional<DateParts> parse_date_parts(std::string_view date) {
    const std::string_view d = text::trim(date);
    if (d.size() <= 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (d[i] < '0' || d[i] > '9') return std::nullopt;
    if (d[4] >= '0' && d[4] <= '9') return std::nullopt;
    const int year = std::stoi(std::string(d.substr(0, 4)));
    if (year < 1900 || year > 2099) return std::nullopt;
    std::size_t at = 4;
    const auto month = two_digit_field(d, at);
    if (!month || *month < 1 || *month > 12) return std::nullopt;
    DateParts parts{*month, std::nullopt};
    if (const auto day = two_digit_field(d, at); day && *day >= 1 && *day <= 31) parts.day = *day;
    return parts;
}

std::string source_year_text(const ResearchSource& source) {
    const std::optional<int> year = source.date ? find_four_digit_year(*source.date) : std::nullopt;
    std::string out = year ? std::to_string(*year) : std::string("n.d.");
    if (source.year_suffix) {
        if (!year) out += '-';
        out += *source.year_suffix;
    }
    return out;
}

}  // namespace brind::search
