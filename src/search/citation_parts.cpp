#include "search/citation_parts.hpp"

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "search/author_names.hpp"
#include "search/citation_text.hpp"

#include <algorithm>
#include <array>

namespace brind::search {

namespace {

using Span = std::pair<std::size_t, std::size_t>;

constexpr std::array<std::string_view, 5> k_separators = {" | ", " - ", " \u2013 ", " \u2014 ", "\uFF5C"};
constexpr std::array<std::string_view, 2> k_title_prefixes = {"microsoft word - ", "microsoft powerpoint - "};
constexpr std::array<std::string_view, 15> k_file_extensions = {"pdf", "doc", "docx", "ppt", "pptx",
                                                                "xls", "xlsx", "txt", "htm", "html",
                                                                "php", "asp", "aspx", "xml", "odt"};
constexpr std::array<std::string_view, 7> k_document_extensions = {"pdf", "doc", "ppt", "xls", "docx", "pptx", "xlsx"};
constexpr std::array<std::string_view, 20> k_generic_host_labels = {
    "www", "com", "org",  "net", "edu", "gov", "int",  "mil",    "info",  "biz",
    "news", "blog", "docs", "data", "web", "apps", "app", "portal", "files", "media"};
constexpr std::array<std::string_view, 7> k_generic_titles = {
    "pdf", "home", "index", "document", "untitled", "world bank document", "powerpoint presentation"};
constexpr std::array<std::string_view, 5> k_number_labels = {"#", "no", "no.", "nos", "nos."};
constexpr std::array<std::string_view, 4> k_dash_tokens = {"-", "|", "\u2013", "\u2014"};
constexpr std::array<std::string_view, 5> k_account_names = {"user", "editor", "admin", "webmaster", "administrator"};
constexpr std::array<std::string_view, 3> k_account_last_words = {"admin", "webmaster", "administrator"};
constexpr std::array<std::string_view, 11> k_software_words = {"word",     "office",      "powerpoint", "excel",
                                                               "acrobat",  "photoshop",   "illustrator", "indesign",
                                                               "reader",   "creator",     "pdf"};
constexpr std::array<std::string_view, 3> k_software_makers = {"microsoft", "adobe", "ms"};
constexpr std::array<std::string_view, 7> k_company_words = {"co", "inc", "ltd", "llc", "corp", "company", "corporation"};
constexpr std::array<std::string_view, 5> k_two_letter_names = {"UN", "EU", "DA", "UP", "AP"};
constexpr std::array<std::string_view, 20> k_known_publishers = {
    "reuters", "bloomberg", "xinhua", "afp",   "ap",    "kyodo",   "bernama", "yonhap", "eurostat", "elsevier",
    "springer", "wiley",    "oxfam",  "greenpeace", "rappler", "pew", "gallup", "statista", "unesco", "unicef"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
bool contains(const std::vector<std::string>& list, std::string_view s) { return std::ranges::find(list, s) != list.end(); }

bool has_escape(std::string_view s) {
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == '%' && is_hex(s[i + 1]) && is_hex(s[i + 2])) return true;
    return false;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Form-data decoding of one name or value: "+" is a space, %XX a byte.
std::string form_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return text::lossy_utf8(out);
}

struct QueryParam {
    std::string name;
    std::string raw_value;
};

std::vector<QueryParam> query_params(std::string_view query) {
    std::vector<QueryParam> params;
    for (std::string_view piece : text::split(query, "&")) {
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        params.push_back({form_unescape(piece.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1))});
    }
    return params;
}

bool is_strong_separator(std::string_view sep) {
    const std::string_view t = text::trim(sep);
    return t == "|" || t == "\uFF5C" || t.starts_with("---");
}

// The address as far as the title and medium rules read it.
struct AddressFacts {
    std::string file_name;  // D: the decoded last path segment
    bool document = false;
    std::vector<std::string> path_keys;
    std::vector<QueryParam> query;
    bool pdf = false;
};

std::string decode_segment(std::string_view segment) { return percent_decode_twice(decode_form_text(segment)); }

AddressFacts address_facts(const std::optional<url::Url>& parsed) {
    AddressFacts facts;
    if (!parsed) return facts;
    std::string_view path = parsed->pathname();
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::vector<std::string_view> segments = text::split(path, "/");
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        if (!it->empty()) {
            facts.file_name = decode_segment(*it);
            break;
        }
    for (std::string_view segment : segments) facts.path_keys.push_back(alnum_key(decode_segment(segment)));
    const std::size_t dot = facts.file_name.rfind('.');
    facts.document = dot != std::string::npos &&
                     text::is_one_of(text::ascii_lower(std::string_view(facts.file_name).substr(dot + 1)), k_document_extensions);
    if (const auto q = parsed->query()) facts.query = query_params(*q);
    facts.pdf = text::ascii_lower(parsed->pathname()).ends_with(".pdf") ||
                std::ranges::any_of(facts.query, [](const QueryParam& p) {
                    return text::unicode_lower(form_unescape(p.raw_value)).ends_with(".pdf");
                });
    return facts;
}

std::string host_of(const std::optional<url::Url>& parsed, const std::string& address) {
    if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return address;
    std::string_view host = parsed->hostname();
    if (host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
}

std::string clean_title_text(std::string_view title) {
    std::string t = trimmed(title);
    for (std::string_view prefix : k_title_prefixes) {
        if (!text::starts_with_ci(t, prefix)) continue;
        t = std::string(text::trim_start(std::string_view(t).substr(prefix.size())));
    }
    return trimmed(strip_file_extension(t));
}

void add_key(std::vector<std::string>& keys, std::string key) {
    if (!key.empty()) keys.push_back(std::move(key));
}

SiteContext site_context(const std::string& host, const std::optional<std::string>& site_text) {
    SiteContext ctx;
    add_key(ctx.keys, alnum_key(host));
    if (std::string first = alnum_key(std::string_view(host).substr(0, host.find('.'))); text::char_count(first) >= 2)
        add_key(ctx.keys, std::move(first));
    for (std::string& k : host_name_keys(host)) add_key(ctx.keys, std::move(k));
    if (site_text) {
        const std::string_view s = *site_text;
        add_key(ctx.keys, alnum_key(s));
        std::size_t from = 0;
        for (const Span& span : separator_spans(s)) {
            add_key(ctx.keys, alnum_key(s.substr(from, span.first - from)));
            from = span.second;
        }
        add_key(ctx.keys, alnum_key(s.substr(from)));
        for (std::size_t open = s.find('('); open != std::string_view::npos; open = s.find('(', open + 1)) {
            const std::size_t close = s.find(')', open + 1);
            if (close == std::string_view::npos) break;
            add_key(ctx.keys, alnum_key(s.substr(open + 1, close - open - 1)));
        }
        if (auto name = clean_site_name(s)) ctx.words = text_words(*name);
    }
    return ctx;
}

// Drops a site name standing before or after the title's separators, as often as one does.
std::string strip_site_names(std::string t, const SiteContext& site) {
    for (;;) {
        t = trimmed(t);
        const auto spans = separator_spans(t);
        if (spans.empty()) return t;
        const std::string_view v = t;
        const std::string before_last = trimmed(v.substr(0, spans.back().first));
        if (!before_last.empty() && is_site_name(v.substr(spans.back().second), site, true)) {
            t = before_last;
            continue;
        }
        const std::string after_first = trimmed(v.substr(spans.front().second));
        if (!after_first.empty() && is_site_name(v.substr(0, spans.front().first), site, false)) {
            t = after_first;
            continue;
        }
        return t;
    }
}

// Leaves out every piece that repeats the piece kept before it.
std::string drop_repeated_pieces(std::string_view t) {
    const auto spans = separator_spans(t);
    std::string out(t.substr(0, spans.empty() ? t.size() : spans.front().first));
    std::string last_key = alnum_key(out);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::size_t end = i + 1 < spans.size() ? spans[i + 1].first : t.size();
        const std::string_view piece = t.substr(spans[i].second, end - spans[i].second);
        const std::string key = alnum_key(piece);
        if (!key.empty() && key == last_key) continue;
        out += t.substr(spans[i].first, end - spans[i].first);
        last_key = key;
    }
    return out;
}

bool is_date_stamp(std::string_view s) {
    if (!all_digits(s) || (s.size() != 6 && s.size() != 8)) return false;
    if (!s.starts_with("19") && !s.starts_with("20")) return false;
    const int month = std::stoi(std::string(s.substr(4, 2)));
    if (month < 1 || month > 12) return false;
    if (s.size() == 8) {
        const int day = std::stoi(std::string(s.substr(6, 2)));
        if (day < 1 || day > 31) return false;
    }
    return true;
}

bool letters_then_digits(std::string_view l, std::string_view prefix) {
    return l.size() > prefix.size() && l.starts_with(prefix) && all_digits(l.substr(prefix.size()));
}

// One leading rule applied to `tokens`; false when none applies.
bool drop_leading_token(std::vector<std::string_view>& tokens, const AddressFacts& address) {
    if (tokens.empty()) return false;
    const std::string_view first = tokens.front();
    if (first.starts_with('[')) {
        for (std::size_t j = 0; j < tokens.size(); ++j) {
            if (!tokens[j].ends_with(']')) continue;
            const bool digit = std::any_of(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                                           [](std::string_view t) { return has_ascii_digit(t); });
            if (!digit) return false;
            tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(j) + 1);
            return true;
        }
        return false;
    }
    if (first == "PI" && tokens.size() >= 2) {
        const std::string_view second = tokens[1];
        const bool shape = std::ranges::all_of(second, [](char c) { return is_digit(c) || c == '-' || c == '.' || c == '/'; });
        if (shape && std::ranges::count_if(second, is_digit) > 5) {
            tokens.erase(tokens.begin(), tokens.begin() + 2);
            return true;
        }
    }
    if (all_digits(first) && first.size() > 4) {
        tokens.erase(tokens.begin());
        return true;
    }
    if (address.document && all_digits(first) && first.size() <= 3 && first.starts_with('0') &&
        address.file_name.starts_with(first) &&
        (address.file_name.size() == first.size() || !is_digit(address.file_name[first.size()]))) {
        tokens.erase(tokens.begin());
        return true;
    }
    return false;
}

bool drop_trailing_token(std::vector<std::string_view>& tokens, const AddressFacts& address) {
    if (tokens.empty()) return false;
    const std::string_view last = tokens.back();
    const std::string l = text::ascii_lower(last);
    const std::optional<std::string_view> before =
        tokens.size() >= 2 ? std::optional<std::string_view>(tokens[tokens.size() - 2]) : std::nullopt;
    bool removed = false;
    if (letters_then_digits(l, "v") || letters_then_digits(l, "mod")) {
        tokens.pop_back();
        removed = true;
    } else if (all_digits(last) && last.size() < 4 && before && text::equals_ci(*before, "mod")) {
        tokens.resize(tokens.size() - 2);
        removed = true;
    } else if (is_date_stamp(last) && !(before && text::is_one_of(text::ascii_lower(*before), k_number_labels))) {
        tokens.pop_back();
        removed = true;
    } else if ((l == "final" || l == "draft") &&
               (!has_lower_letter(last) || (before && text::is_one_of(*before, k_dash_tokens)) || address.document)) {
        tokens.pop_back();
        removed = true;
    }
    if (removed)
        while (!tokens.empty() && text::is_one_of(tokens.back(), k_dash_tokens)) tokens.pop_back();
    return removed;
}

// File-name stamps, draft marks and numbering around the title's words.
std::string drop_file_name_junk(const std::string& t, const AddressFacts& address) {
    std::vector<std::string_view> tokens = space_words(t);
    const std::size_t before = tokens.size();
    while (drop_leading_token(tokens, address)) {}
    while (drop_trailing_token(tokens, address)) {}
    if (tokens.size() == before || tokens.size() < 2) return t;
    std::vector<std::string> kept(tokens.begin(), tokens.end());
    return text::join(kept, " ");
}

// A title made from the document's file name, when it reads like one.
std::optional<std::string> file_name_title(const AddressFacts& address) {
    std::string f = address.file_name;
    for (const QueryParam& p : address.query)
        if (p.name == "filename") {
            f = percent_decode_twice(p.raw_value);
            break;
        }
    f = strip_file_extension(f);
    std::ranges::replace(f, '_', ' ');
    std::ranges::replace(f, '-', ' ');
    f = text::collapse_white_space(f);
    const auto words = space_words(f);
    if (words.size() < 3) return std::nullopt;
    const auto digits = std::ranges::count_if(f, is_digit);
    if (static_cast<std::size_t>(digits) > letter_count(f)) return std::nullopt;
    if (digits > 0 && std::ranges::all_of(words, [](std::string_view w) { return std::ranges::all_of(w, is_hex); }))
        return std::nullopt;
    return f;
}

bool is_weak_title(const std::optional<std::string>& t, const SiteContext& site) {
    if (!t || t->empty() || space_words(*t).size() < 2) return true;
    return contains(site.keys, alnum_key(*t)) || is_generic_title(*t, site.words);
}

std::optional<std::string> choose_title(const std::optional<std::string>& t, const SiteContext& site,
                                        const AddressFacts& address) {
    if (!is_weak_title(t, site)) return t;
    const std::optional<std::string> from_file = file_name_title(address);
    if (t && !t->empty()) {
        bool only_letters = true;
        for_each_char(*t, [&](char32_t c, std::string_view) { only_letters = only_letters && is_citation_letter(c); });
        if (only_letters && is_citation_upper(first_char(*t)) && !contains(site.keys, alnum_key(*t)) &&
            !is_generic_title(*t, site.words) && !from_file)
            return t;
    }
    return from_file;
}

// The author text without a trailing "(...)" group.
std::string without_trailing_parenthesis(std::string a) {
    const std::size_t open = a.rfind('(');
    if (open == std::string::npos) return a;
    const std::size_t close = a.rfind(')');
    if (close == std::string::npos || close < open || !text::trim(std::string_view(a).substr(close + 1)).empty())
        return a;
    std::size_t end = open;
    while (end > 0 && (a[end - 1] == ' ' || a[end - 1] == '\t' || a[end - 1] == ',')) --end;
    return a.substr(0, end);
}

// A name followed by its affiliation ("Juan Dela Cruz, Department of Health") keeps the name.
std::string without_affiliation(const std::string& a, const std::optional<std::string>& publisher) {
    const std::size_t comma = a.find(',');
    if (comma == std::string::npos) return a;
    const std::string name = trimmed(std::string_view(a).substr(0, comma));
    const std::string affiliation = trimmed(std::string_view(a).substr(comma + 1));
    const std::vector<std::string_view> name_words = space_words(name);
    const std::vector<std::string_view> affiliation_words = space_words(affiliation);
    const bool same_as_publisher = publisher && !alnum_key(*publisher).empty() && alnum_key(*publisher) == alnum_key(affiliation);
    const bool company_name = std::ranges::any_of(name_words, [](std::string_view w) {
        return text::is_one_of(text::unicode_lower(trim_non_alnum_ends(w)), k_company_words);
    });
    const bool has_and = std::ranges::any_of(name_words, [](std::string_view w) { return w == "and"; });
    const bool applies = same_as_publisher || (std::ranges::any_of(affiliation_words, is_organisation_word) &&
                                               !company_name && !has_and);
    if (!applies || name_words.size() < 2 || name_words.size() > 4) return a;
    for (std::size_t i = 0; i < name_words.size(); ++i)
        if (!is_citation_upper(first_char(name_words[i])) && !is_name_particle(name_words, i)) return a;
    if (parse_author_name(name).literal) return a;
    return name;
}

// Every piece between white space, commas and periods is one ASCII letter ("J. D.").
bool is_initials_only(std::string_view a) {
    bool initials_only = true, any = false;
    std::string piece;
    auto close = [&] {
        if (piece.empty()) return;
        any = true;
        initials_only = initials_only && piece.size() == 1 && text::is_ascii_letter(piece[0]);
        piece.clear();
    };
    for_each_char(a, [&](char32_t c, std::string_view bytes) {
        if (text::is_unicode_space(c) || c == ',' || c == '.')
            close();
        else
            piece += bytes;
    });
    close();
    return any && initials_only;
}

// A one-word author that reads as an account name, a handle or a brand rather than a name.
bool single_word_dropped(std::string_view a, std::string_view host, const std::optional<std::string>& publisher) {
    if (a.find('_') != std::string_view::npos || has_ascii_digit(a)) return true;
    const bool ascii = std::ranges::all_of(a, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::size_t upper_after_first = 0;
    bool first = true;
    bool only_letters = true;
    for_each_char(a, [&](char32_t c, std::string_view) {
        only_letters = only_letters && is_citation_letter(c);
        if (!first && is_citation_upper(c)) ++upper_after_first;
        first = false;
    });
    if (ascii) {
        const std::size_t letters = letter_count(a);
        if (letters < 3 && !text::is_one_of(a, k_two_letter_names)) return true;
        if (letters >= 3 && !has_upper_letter(a)) return true;
        if (only_letters && is_citation_upper(first_char(a)) && has_lower_letter(a) && upper_after_first != 1 &&
            !text::is_one_of(text::ascii_lower(a), k_known_publishers) && !names_host_or_publisher(a, host, publisher))
            return true;
    }
    return only_letters && has_lower_letter(a) && upper_after_first >= 2;
}

struct AuthorFilter {
    const std::string& host;
    const std::optional<std::string>& publisher;
    const std::vector<std::string>& path_keys;

    std::optional<std::string> operator()(std::string_view input) const;
};

std::optional<std::string> AuthorFilter::operator()(std::string_view input) const {
    std::string a = without_trailing_parenthesis(trimmed(clean_author_text(input)));
    a = without_affiliation(a, publisher);
    const std::string key = alnum_key(a);
    const std::vector<std::string_view> spaced = space_words(a);
    const std::vector<std::string> words = text_words(a);
    if (key.empty() || text::is_one_of(text::unicode_lower(a), k_account_names)) return std::nullopt;
    if (!spaced.empty() && text::is_one_of(text::unicode_lower(spaced.back()), k_account_last_words)) return std::nullopt;
    auto has_word = [&](std::span<const std::string_view> list) {
        return std::ranges::any_of(words, [&](const std::string& w) { return text::is_one_of(w, list); });
    };
    constexpr std::array<std::string_view, 3> k_pdf_words = {"pdf", "acrobat", "distiller"};
    if (has_word(k_pdf_words) || (has_word(k_software_makers) && has_word(k_software_words)) ||
        (words.size() == 1 && words.front() == "word"))
        return std::nullopt;
    if (a.find(": ") != std::string::npos) return std::nullopt;
    if (spaced.size() > 8 && std::ranges::none_of(spaced, is_organisation_word)) return std::nullopt;
    if (is_initials_only(a)) return std::nullopt;
    const bool spaces = has_white_space(a);
    if (publisher) {
        if (author_is_site(a, host)) return std::nullopt;
        if (spaces) return a;
        if (contains(path_keys, key)) return std::nullopt;
    } else if (spaces) {
        return a;
    }
    if (single_word_dropped(a, host, publisher)) return std::nullopt;
    return a;
}

std::vector<std::string> filter_authors(const std::vector<std::string>& authors, const AuthorFilter& filter) {
    std::vector<std::string> out;
    for (const std::string& author : authors) {
        const std::vector<std::string_view> pieces = text::split(author, " and ");
        const bool split = pieces.size() >= 2 && std::ranges::all_of(pieces, [](std::string_view p) {
                               return !parse_author_name(p).literal;
                           });
        if (split) {
            for (std::string_view piece : pieces)
                if (auto kept = filter(piece)) out.push_back(std::move(*kept));
        } else if (auto kept = filter(author)) {
            out.push_back(std::move(*kept));
        }
    }
    return out;
}

void capitalise_publisher(std::optional<std::string>& publisher) {
    if (!publisher) return;
    const auto words = space_words(*publisher);
    if (words.empty()) return;
    const std::string_view w = words.front();
    if (!is_citation_lower(first_char(w)) || has_upper_letter(w)) return;
    const std::size_t at = static_cast<std::size_t>(w.data() - publisher->data());
    const std::size_t len = text::decode_char(w, 0).len;
    publisher->replace(at, len, text::unicode_upper(w.substr(0, len)));
}

// A site name after the title's last separator that spells the host: cut from `t` and
// returned.
std::optional<std::string> site_name_at_title_end(std::string& t, const std::string& host) {
    const auto spans = separator_spans(t);
    if (spans.empty()) return std::nullopt;
    const std::string before = trimmed(std::string_view(t).substr(0, spans.back().first));
    const std::string after = trimmed(std::string_view(t).substr(spans.back().second));
    const std::string after_key = alnum_key(after);
    const auto keys = host_name_keys(host);
    const bool spells_host =
        std::ranges::any_of(keys, [&](const std::string& k) { return after_key.find(k) != std::string::npos; });
    if (space_words(after).size() > 6 || !spells_host || before.empty()) return std::nullopt;
    auto name = clean_site_name(after);
    if (name) t = before;
    return name;
}

// The name after the title's last strong separator ("|", "｜", "---"): cut from `t` and
// returned.
std::optional<std::string> publisher_after_strong_separator(std::string& t) {
    const auto spans = separator_spans(t);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (!is_strong_separator(std::string_view(t).substr(it->first, it->second - it->first))) continue;
        auto name = clean_site_name(std::string_view(t).substr(it->second));
        const std::string before = trimmed(std::string_view(t).substr(0, it->first));
        if (!name || before.empty()) return std::nullopt;
        t = before;
        return name;
    }
    return std::nullopt;
}

}  // namespace

std::vector<Span> separator_spans(std::string_view t) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < t.size();) {
        bool found = false;
        if (t.size() - i >= 3) {
            for (std::string_view sep : k_separators) {
                if (t.substr(i).starts_with(sep)) {
                    spans.emplace_back(i, i + sep.size());
                    i += sep.size();
                    found = true;
                    break;
                }
            }
        }
        if (found) continue;
        if (t.substr(i).starts_with("---")) {
            std::size_t j = i;
            while (j < t.size() && t[j] == '-') ++j;
            spans.emplace_back(i, j);
            i = j;
            continue;
        }
        i += text::decode_char(t, i).len;
    }
    return spans;
}

std::optional<std::string> clean_site_name(std::string_view t) {
    const auto spans = separator_spans(t);
    std::string s = trimmed(spans.empty() ? t : t.substr(0, spans.front().first));
    if (s.empty()) return std::nullopt;
    if (!has_white_space(s) && s.find('.') != std::string::npos) return std::nullopt;
    return s;
}

std::vector<std::string> host_name_keys(std::string_view host) {
    const std::vector<std::string_view> labels = text::split(host, ".");
    std::optional<std::string_view> found;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it)
        if (it->size() >= 3 && !text::is_one_of(*it, k_generic_host_labels)) {
            found = *it;
            break;
        }
    std::vector<std::string> keys;
    auto add = [&](std::string_view label) {
        std::string k = alnum_key(label);
        if (text::char_count(k) >= 3) keys.push_back(std::move(k));
    };
    if (!labels.empty() && !text::is_one_of(labels.front(), k_generic_host_labels)) add(labels.front());
    if (found) add(*found);
    return keys;
}

bool is_site_name(std::string_view input, const SiteContext& site, bool phrase_mode) {
    std::string_view t = text::trim(input);
    if (text::starts_with_ci(t, "www.")) t.remove_prefix(4);
    const std::string k = alnum_key(t);
    if (k.empty()) return false;
    if (contains(site.keys, k)) return true;
    if (phrase_mode && site.words.size() >= 2) {
        const std::vector<std::string> words = text_words(t);
        if (words.size() >= site.words.size() && words.size() <= site.words.size() + 8)
            return contains_word_run(words, site.words);
    }
    return false;
}

bool is_generic_title(std::string_view title, const std::vector<std::string>& site_words) {
    const std::string j = text::join(text_words(title), " ");
    const std::string s = text::join(site_words, " ");
    auto generic = [](std::string_view x) { return text::is_one_of(text::trim(x), k_generic_titles); };
    if (generic(j)) return true;
    if (!s.empty() && j.size() >= s.size()) {
        if (j.starts_with(s) && generic(std::string_view(j).substr(s.size()))) return true;
        if (j.ends_with(s) && generic(std::string_view(j).substr(0, j.size() - s.size()))) return true;
    }
    return false;
}

std::string strip_file_extension(std::string_view t) {
    const std::size_t dot = t.rfind('.');
    if (dot != std::string_view::npos && text::is_one_of(text::ascii_lower(t.substr(dot + 1)), k_file_extensions))
        return std::string(t.substr(0, dot));
    return std::string(t);
}

std::string decode_form_text(std::string_view t) {
    const std::string s = replace_all(replace_all(std::string(t), "%26", "&"), "%3D", "=");
    std::string out;
    for (std::string_view piece : text::split(s, "&")) {
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        out += form_unescape(piece.substr(0, eq));
        if (eq != std::string_view::npos) out += form_unescape(piece.substr(eq + 1));
    }
    return out;
}

std::string percent_decode_twice(std::string_view t) {
    std::string s(t);
    if (s.size() > 2 && has_escape(s)) s = decode_form_text(s);
    if (s.size() > 2 && has_escape(s)) s = decode_form_text(s);
    return s;
}

bool names_host_or_publisher(std::string_view author, std::string_view host, const std::optional<std::string>& publisher) {
    const std::string k = alnum_key(author);
    for (std::string_view label : text::split(host, "."))
        if (label.size() >= 3 && alnum_key(label) == k) return true;
    return publisher && contains(text_words(*publisher), k);
}

CitationParts make_citation_parts(const ResearchSource& source, const std::optional<std::string>& given_publisher) {
    const auto parsed_url = url::parse(source.url);
    const std::optional<url::Url> parsed = parsed_url ? std::optional<url::Url>(*parsed_url) : std::nullopt;
    CitationParts parts;
    parts.host = host_of(parsed, source.url);

    std::optional<std::string> site_text;
    std::optional<std::string> site_name;
    if (source.site && !text::trim(*source.site).empty()) {
        site_text = trimmed(*source.site);
        site_name = clean_site_name(*site_text);
    }
    const bool site_given = site_text.has_value();
    std::optional<std::string> t;
    if (source.title) t = clean_title_text(*source.title);

    if (t) {
        if (auto name = site_name_at_title_end(*t, parts.host)) {
            site_name = *name;
            if (!site_given) site_text = *name;
        }
    }
    if (!site_text) site_text = given_publisher;
    const SiteContext site = site_context(parts.host, site_text);

    // A chapter "in:" a book or an issue keeps the chapter's title.
    if (t) {
        const std::size_t in = t->find(" in: ");
        if (in != std::string::npos) {
            const std::vector<std::string> w = text_words(std::string_view(*t).substr(in + 5));
            const bool book = contains(w, "issue") || contains(w, "volume") || contains_word_run(w, site.words);
            const std::string before = trimmed(std::string_view(*t).substr(0, in));
            if (book && !before.empty()) t = before;
        }
        t = strip_site_names(*t, site);
    }

    if (site_name)
        parts.publisher = site_name;
    else if (t && !t->empty())
        parts.publisher = publisher_after_strong_separator(*t);
    if (!parts.publisher) parts.publisher = given_publisher;
    if (t) t = drop_repeated_pieces(*t);

    const AddressFacts address = address_facts(parsed);
    if (t) t = drop_file_name_junk(*t, address);
    parts.title = choose_title(t, site, address);

    parts.authors = filter_authors(source.authors, AuthorFilter{parts.host, parts.publisher, address.path_keys});
    capitalise_publisher(parts.publisher);
    parts.medium = std::string(address.pdf ? k_medium_pdf : k_medium_web_page);
    return parts;
}

}  // namespace brind::search
