#include "search/citations.hpp"

#include "platform/text.hpp"
#include "search/citation_text.hpp"

#include <algorithm>
#include <array>

namespace brind::search {

namespace {

constexpr std::array<std::string_view, 12> k_month_names = {"January", "February", "March",     "April",
                                                            "May",     "June",     "July",      "August",
                                                            "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> k_month_abbreviations = {"Jan.", "Feb.", "Mar.",  "Apr.", "May",  "June",
                                                                    "July", "Aug.", "Sept.", "Oct.", "Nov.", "Dec."};

bool ends_sentence(std::string_view t) { return t.ends_with('.') || t.ends_with('?') || t.ends_with('!'); }

std::string in_italics(std::string_view t) { return "*" + std::string(t) + "*"; }
std::string in_quotes(std::string_view t) { return "\"" + std::string(t) + "\""; }

std::string_view without_trailing_periods(std::string_view t) {
    while (t.ends_with('.')) t.remove_suffix(1);
    return t;
}


enum class NameForm { inverted, natural, apa, ieee };

std::string name_in_form(const PersonName& name, NameForm form) {
    if (name.literal) return name.family;
    std::string out;
    switch (form) {
        case NameForm::inverted: out = name.family + ", " + name.given; break;
        case NameForm::natural: out = name.given + " " + name.family; break;
        case NameForm::apa: out = name.family + ", " + name.initials; break;
        case NameForm::ieee: out = name.initials + " " + name.family; break;
    }
    if (name.suffix) out += ", " + *name.suffix;
    return out;
}

std::string join_range(const std::vector<std::string>& names, std::size_t from, std::size_t to, std::string_view sep) {
    std::vector<std::string> part(names.begin() + static_cast<std::ptrdiff_t>(from),
                                  names.begin() + static_cast<std::ptrdiff_t>(to));
    return text::join(part, sep);
}

std::string names_list(const std::vector<PersonName>& people, CitationStyle style) {
    if (people.empty()) return {};
    std::vector<std::string> n;
    for (std::size_t i = 0; i < people.size(); ++i) {
        NameForm form = NameForm::apa;
        if (style == CitationStyle::ieee) form = NameForm::ieee;
        if (style == CitationStyle::mla || style == CitationStyle::chicago)
            form = i == 0 ? NameForm::inverted : NameForm::natural;
        n.push_back(name_in_form(people[i], form));
    }
    const std::size_t count = n.size();
    if (count == 1) return n[0];
    switch (style) {
        case CitationStyle::apa:
            if (count == 2) return n[0] + ", & " + n[1];
            if (count <= 20) return join_range(n, 0, count - 1, ", ") + ", & " + n.back();
            return join_range(n, 0, 19, ", ") + ", . . . " + n.back();
        case CitationStyle::mla:
            if (count == 2) return n[0] + ", and " + n[1];
            return n[0] + ", et al.";
        case CitationStyle::chicago:
            if (count == 2) return n[0] + ", and " + n[1];
            if (count <= 10) return n[0] + ", " + join_range(n, 1, count - 1, ", ") + ", and " + n.back();
            return n[0] + ", " + join_range(n, 1, 7, ", ") + ", et al.";
        case CitationStyle::ieee:
            if (count == 2) return n[0] + " and " + n[1];
            if (count <= 6) return join_range(n, 0, count - 1, ", ") + ", and " + n.back();
            return n[0] + " et al.";
    }
    return n[0];
}

bool has_author_name(const AuthorSet& a) {
    return a.kind == AuthorSet::Kind::names || a.kind == AuthorSet::Kind::organisation;
}

// The date element of an entry, by style; APA always has one ("(n.d.)" at the least).
std::optional<std::string> date_element(const ResearchSource& source, CitationStyle style) {
    const std::optional<int> year = source.date ? find_four_digit_year(*source.date) : std::nullopt;
    const std::optional<DateParts> md = source.date ? parse_date_parts(*source.date) : std::nullopt;
    const std::string y = year ? std::to_string(*year) : std::string();
    const auto month = [&](bool full) {
        return std::string(full ? k_month_names[md->month - 1] : k_month_abbreviations[md->month - 1]);
    };
    switch (style) {
        case CitationStyle::apa: {
            std::string out = "(" + source_year_text(source);
            if (md) out += ", " + month(true) + (md->day ? " " + std::to_string(*md->day) : "");
            return out + ")";
        }
        case CitationStyle::mla:
            if (!year) return std::nullopt;
            if (!md) return y;
            return (md->day ? std::to_string(*md->day) + " " : "") + month(false) + " " + y;
        case CitationStyle::chicago:
            if (!md) return std::nullopt;
            return month(true) + (md->day ? " " + std::to_string(*md->day) + "," : "") + " " + y;
        case CitationStyle::ieee:
            if (!year) return std::nullopt;
            if (!md) return y;
            return month(false) + (md->day ? " " + std::to_string(*md->day) + "," : "") + " " + y;
    }
    return std::nullopt;
}

std::string apa_entry(const ResearchSource& source, const SourceCitation& f, bool publisher_kept) {
    const std::string& title = f.parts.title ? *f.parts.title : std::string();
    const std::string title_part = f.parts.title ? in_italics(title) + (ends_sentence(title) ? "" : ".")
                                                 : with_terminal_period(f.parts.medium);
    const std::string date = *date_element(source, CitationStyle::apa);
    const std::string address = reference_address(source.url);
    if (!has_author_name(f.authors)) return title_part + " " + date + ". " + address;
    const std::string site = publisher_kept ? with_terminal_period(*f.parts.publisher) + " " : std::string();
    return with_terminal_period(format_author_list(f.authors, CitationStyle::apa)) + " " + date + ". " + title_part +
           " " + site + address;
}

std::string quoted_title_part(const CitationParts& parts) {
    return parts.title ? quoted_title(*parts.title) : with_terminal_period(parts.medium);
}

std::string mla_entry(const ResearchSource& source, const SourceCitation& f, bool publisher_kept) {
    std::vector<std::string> container;
    if (publisher_kept) container.push_back(in_italics(*f.parts.publisher));
    if (auto date = date_element(source, CitationStyle::mla)) container.push_back(std::move(*date));
    container.push_back(reference_address(source.url));
    const std::string rest = quoted_title_part(f.parts) + " " + text::join(container, ", ") + ".";
    if (!has_author_name(f.authors)) return rest;
    return with_terminal_period(format_author_list(f.authors, CitationStyle::mla)) + " " + rest;
}

std::string chicago_entry(const ResearchSource& source, const SourceCitation& f, bool publisher_kept) {
    const std::string year = with_terminal_period(source_year_text(source));
    const std::optional<std::string> date = date_element(source, CitationStyle::chicago);
    const std::string address = reference_address(source.url);
    const std::string title = quoted_title_part(f.parts);
    if (!has_author_name(f.authors)) {
        if (date) return title + " " + year + " " + *date + ". " + address + ".";
        return title + " " + year + " " + address + ".";
    }
    std::string publisher;
    if (publisher_kept)
        publisher = date ? std::string(without_trailing_periods(*f.parts.publisher)) + ", " + *date + ". "
                         : with_terminal_period(*f.parts.publisher) + " ";
    else if (date)
        publisher = *date + ". ";
    return with_terminal_period(format_author_list(f.authors, CitationStyle::chicago)) + " " + year + " " + title +
           " " + publisher + address + ".";
}

std::string ieee_entry(const ResearchSource& source, const SourceCitation& f, bool publisher_kept) {
    std::vector<std::string> container;
    if (publisher_kept) container.push_back(in_italics(*f.parts.publisher));
    if (auto date = date_element(source, CitationStyle::ieee)) container.push_back(std::move(*date));
    const std::string address = reference_address(source.url);
    std::string body;
    if (!container.empty()) {
        std::string title_part;
        if (!f.parts.title)
            title_part = f.parts.medium + ",";
        else if (f.parts.title->ends_with('!') || f.parts.title->ends_with('?'))
            title_part = in_quotes(*f.parts.title);
        else
            title_part = in_quotes(std::string(without_trailing_periods(*f.parts.title)) + ",");
        body = title_part + " " + text::join(container, ", ") + ". [Online]. Available: " + address;
    } else {
        body = quoted_title_part(f.parts) + " [Online]. Available: " + address;
    }
    if (!has_author_name(f.authors)) return body;
    return format_author_list(f.authors, CitationStyle::ieee) + ", " + body;
}

// A source of the stream and its place in the list, looked up by id.
const ResearchSource* source_with_id(const std::vector<ResearchSource>& sources, std::string_view id) {
    const auto it = std::ranges::find(sources, id, &ResearchSource::id);
    return it == sources.end() ? nullptr : &*it;
}

void render_ieee(ResearchStream& stream, const std::vector<std::string>& ids, std::string& out) {
    std::vector<std::size_t> numbers;
    for (const std::string& id : ids) {
        if (!source_with_id(stream.sources, id)) continue;
        stream.cited_set.insert(id);
        auto at = std::ranges::find(stream.cited_order, id);
        if (at == stream.cited_order.end()) {
            stream.cited_order.push_back(id);
            at = stream.cited_order.end() - 1;
        }
        const std::size_t n = static_cast<std::size_t>(at - stream.cited_order.begin()) + 1;
        if (std::ranges::find(numbers, n) == numbers.end()) numbers.push_back(n);
    }
    if (numbers.empty()) {
        trim_end_blanks(out);
        return;
    }
    std::ranges::sort(numbers);
    std::vector<std::string> items;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        const auto item = [](std::size_t n) { return "[" + std::to_string(n) + "]"; };
        if (j - i >= 2) {
            items.push_back(item(numbers[i]) + "\u2013" + item(numbers[j]));
        } else {
            for (std::size_t k = i; k <= j; ++k) items.push_back(item(numbers[k]));
        }
        i = j + 1;
    }
    out += text::join(items, ", ");
}

struct InTextItem {
    std::string author;
    std::string year;
    std::string author_key;
};

void render_author_date(ResearchStream& stream, const std::vector<std::string>& ids, std::string& out) {
    std::vector<InTextItem> items;
    const CitationStyle style = stream.style;
    const bool cached = stream.citations.size() == stream.sources.size();
    for (std::size_t i = 0; i < stream.sources.size(); ++i) {
        const ResearchSource& source = stream.sources[i];
        if (std::ranges::find(ids, source.id) == ids.end()) continue;
        stream.cited_set.insert(source.id);
        const SourceCitation f = cached ? stream.citations[i] : source_citation(source);
        InTextItem item{format_in_text_author(f.authors, style), {}, {}};
        if (style != CitationStyle::mla) item.year = source_year_text(source);
        item.author_key = title_sort_key(item.author);
        items.push_back(std::move(item));
    }
    if (items.empty()) {
        trim_end_blanks(out);
        return;
    }
    std::ranges::stable_sort(items, [](const InTextItem& a, const InTextItem& b) {
        if (a.author_key != b.author_key) return a.author_key < b.author_key;
        return a.year < b.year;
    });
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const InTextItem& it = items[i];
        switch (style) {
            case CitationStyle::mla:
                if (i > 0 && items[i - 1].author == it.author) continue;
                texts.push_back(it.author);
                break;
            case CitationStyle::chicago:
                texts.push_back(it.author + (it.year.starts_with("n.d.") ? ", " : " ") + it.year);
                break;
            default: texts.push_back(it.author + ", " + it.year); break;
        }
    }
    out += "(" + text::join(texts, "; ") + ")";
}

}  // namespace

std::string reference_address(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

std::string with_terminal_period(std::string_view t) {
    if (ends_sentence(t)) return std::string(t);
    return std::string(t) + ".";
}

std::string quoted_title(std::string_view t) { return in_quotes(ends_sentence(t) ? std::string(t) : std::string(t) + "."); }

std::string title_sort_key(std::string_view t) {
    std::size_t start = 0;
    while (start < t.size() && (t[start] == '"' || t[start] == '*' || t[start] == '[')) ++start;
    std::string key = text::unicode_lower(t.substr(start));
    for (std::string_view article : {"the ", "a ", "an "})
        if (key.starts_with(article)) {
            key.erase(0, article.size());
            break;
        }
    return key;
}

std::string short_title(std::string_view title) {
    std::vector<std::string_view> words = space_words(title);
    if (words.size() > 5) words.resize(5);
    std::string s = text::join(std::vector<std::string>(words.begin(), words.end()), " ");
    for (;;) {
        if (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == '-' || s.back() == ':' || s.back() == ';')) {
            s.pop_back();
        } else if (s.ends_with("\u2013") || s.ends_with("\u2014")) {
            s.resize(s.size() - 3);
        } else {
            return s;
        }
    }
}

std::string format_in_text_author(const AuthorSet& a, CitationStyle style) {
    switch (a.kind) {
        case AuthorSet::Kind::organisation:
        case AuthorSet::Kind::medium: return a.text;
        case AuthorSet::Kind::title:
            return style == CitationStyle::apa ? in_italics(short_title(a.text)) : in_quotes(short_title(a.text));
        case AuthorSet::Kind::names: break;
    }
    if (a.names.empty()) return {};
    if (a.names.size() == 1) return a.names[0].family;
    if (a.names.size() == 2)
        return a.names[0].family + (style == CitationStyle::apa ? " & " : " and ") + a.names[1].family;
    return a.names[0].family + " et al.";
}

std::string format_author_list(const AuthorSet& a, CitationStyle list_style) {
    switch (a.kind) {
        case AuthorSet::Kind::organisation:
        case AuthorSet::Kind::medium: return a.text;
        case AuthorSet::Kind::title: return list_style == CitationStyle::apa ? in_italics(a.text) : in_quotes(a.text);
        case AuthorSet::Kind::names: break;
    }
    return names_list(a.names, list_style);
}

void render_in_text_citation(ResearchStream& stream, std::string& out) {
    if (stream.pending_ids.empty()) return;
    const std::vector<std::string> ids = std::move(stream.pending_ids);
    stream.pending_ids.clear();
    if (stream.style == CitationStyle::ieee)
        render_ieee(stream, ids, out);
    else
        render_author_date(stream, ids, out);
}

std::string format_reference_entry(const ResearchSource& source, CitationStyle style) {
    const SourceCitation f = source_citation(source);
    const bool publisher_kept = has_author_name(f.authors) && f.parts.publisher &&
                                !same_text_ignoring_case(*f.parts.publisher, format_author_list(f.authors, style));
    switch (style) {
        case CitationStyle::apa: return apa_entry(source, f, publisher_kept);
        case CitationStyle::mla: return mla_entry(source, f, publisher_kept);
        case CitationStyle::chicago: return chicago_entry(source, f, publisher_kept);
        case CitationStyle::ieee: return ieee_entry(source, f, publisher_kept);
    }
    return {};
}

std::optional<std::string> next_numbered_reference(const std::vector<std::string>& cited_order, std::size_t& position,
                                                   const std::vector<ResearchSource>& sources, CitationStyle style) {
    while (position < cited_order.size()) {
        const std::string& id = cited_order[position++];
        if (const ResearchSource* source = source_with_id(sources, id))
            return "[" + std::to_string(position) + "] " + format_reference_entry(*source, style);
    }
    return std::nullopt;
}

}  // namespace brind::search
