#pragma once
// Authors, organisations and dates as the citation formats print them: the organisation a
// page on a public body's own site is credited to, the author set of a source, one by-line
// parsed into family name, given names, initials and suffix (or kept as written), and the
// year text with its letter or "n.d.".

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/citation_parts.hpp"
#include "search/research_sources.hpp"

namespace brind::search {

// A parsed name, or (literal) one text printed as written wherever a name is printed; the
// literal text is kept in `family`.
struct PersonName {
    bool literal = false;
    std::string family;
    std::string given;
    std::string initials;
    std::optional<std::string> suffix;

    static PersonName literal_name(std::string text) { return PersonName{true, std::move(text), {}, {}, {}}; }
    bool operator==(const PersonName&) const = default;
};

struct AuthorSet {
    enum class Kind { names, organisation, title, medium };
    Kind kind = Kind::names;
    std::vector<PersonName> names;
    std::string text;  // the organisation, title or medium label

    bool operator==(const AuthorSet&) const = default;
};

// What every citation of one source reads: its parts, organisation rule applied, and its
// author set.
struct SourceCitation {
    CitationParts parts;
    AuthorSet authors;
    bool operator==(const SourceCitation&) const = default;
};
SourceCitation source_citation(const ResearchSource& source);

struct OrganisationDomain {
    std::string_view domain;
    std::string_view name;
};

// Each row matches its domain and every subdomain; the longest match wins.
inline constexpr std::array<OrganisationDomain, 16> k_organisation_domains = {{
    {"who.int", "World Health Organization"},
    {"cdc.gov", "Centers for Disease Control and Prevention"},
    {"nih.gov", "National Institutes of Health"},
    {"medlineplus.gov", "MedlinePlus"},
    {"pagasa.dost.gov.ph", "Philippine Atmospheric, Geophysical and Astronomical Services Administration"},
    {"dost.gov.ph", "Department of Science and Technology"},
    {"da.gov.ph", "Department of Agriculture"},
    {"doh.gov.ph", "Department of Health"},
    {"deped.gov.ph", "Department of Education"},
    {"denr.gov.ph", "Department of Environment and Natural Resources"},
    {"psa.gov.ph", "Philippine Statistics Authority"},
    {"worldbank.org", "World Bank"},
    {"adb.org", "Asian Development Bank"},
    {"fao.org", "Food and Agriculture Organization of the United Nations"},
    {"irri.org", "International Rice Research Institute"},
    {"unicef.org", "UNICEF"},
}};

// The name of the organisation whose domain the host is on, if any.
std::optional<std::string_view> organisation_of_host(std::string_view host);

// The source's citation parts, credited to the organisation of its site when it names
// neither author nor publisher.
CitationParts organisation_for_domain(const ResearchSource& source);
AuthorSet collect_source_authors(const CitationParts& parts);

PersonName parse_author_name(std::string_view text);
std::string clean_author_text(std::string_view text);
bool author_is_site(std::string_view cleaned, std::string_view host);

bool is_organisation_word(std::string_view word);
bool is_name_particle(const std::vector<std::string_view>& words, std::size_t index);
std::optional<std::string> normalize_name_suffix(std::string_view word);
std::string name_initials(const std::vector<std::string_view>& given_words);
std::string title_case_word(std::string_view word);

struct DateParts {
    int month = 0;
    std::optional<int> day;
    bool operator==(const DateParts&) const = default;
};

// "2021", "2021a", "n.d." or "n.d.-a".
std::string source_year_text(const ResearchSource& source);
std::optional<int> find_four_digit_year(std::string_view text);
std::optional<DateParts> parse_date_parts(std::string_view date);

}  // namespace brind::search
