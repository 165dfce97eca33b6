#include "search/author_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::search {
namespace {

PersonName person(std::string family, std::string given, std::string initials,
                  std::optional<std::string> suffix = std::nullopt) {
    return PersonName{false, std::move(family), std::move(given), std::move(initials), std::move(suffix)};
}

TEST(CitationNames, AuthorTexts) {
    struct Case {
        std::string text;
        PersonName name;
    };
    const auto lit = PersonName::literal_name;
    const std::vector<Case> cases = {
        {"By Dr. Alda Quenby", person("Quenby", "Alda", "A.")},
        {"Quenby, Alda B.", person("Quenby", "Alda B.", "A. B.")},
        {"Quenby, A.B.", person("Quenby", "A.B.", "A. B.")},
        {"Quenby, MA", person("Quenby", "MA", "M. A.")},
        {"Alda Quenby, PhD", person("Quenby", "Alda", "A.")},
        {"Alda Quenby Jr.", person("Quenby", "Alda", "A.", "Jr.")},
        {"Quenby, Alda, III", person("Quenby", "Alda", "A.", "III")},
        {"Lia van Orden", person("van Orden", "Lia", "L.")},
        {"Rosa de los Quintos", person("de los Quintos", "Rosa", "R.")},
        {"Rosa Los Quintos", person("Quintos", "Rosa Los", "R. L.")},
        {"ALDA QUENBY", person("Quenby", "Alda", "A.")},
        {"O'NEIL-PRICE, MARY-JANE", person("O'Neil-Price", "Mary-Jane", "M.-J.")},
        {"Written by the Editorial Staff", lit("Editorial Staff")},
        {"Prof. Dr. Bram Tolliver", person("Tolliver", "Bram", "B.")},
        {"ALDA Quenby", lit("ALDA Quenby")},
        {"Editorial Team", lit("Editorial Team")},
        {"Quenby, Department of Soils", lit("Quenby, Department of Soils")},
        {"Quenby", lit("Quenby")},
        {"alda quenby", lit("alda quenby")},
        {"Quenby 2021", lit("Quenby 2021")},
        {"Alda Beth Cora Dana Quenby", lit("Alda Beth Cora Dana Quenby")},
        {"ni  Juan   Cruz", person("Cruz", "Juan", "J.")},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_author_name(c.text), c.name) << c.text;
}

TEST(CitationNames, AuthorSetsReadThePublisherAndTheHost) {
    CitationParts parts;
    parts.host = "upland-farm.example";
    parts.medium = "[Web page]";
    parts.publisher = "Upland Farm Journal";
    parts.authors = {"UPLAND FARM JOURNAL", "Upland Farm", "Alda Quenby"};
    const AuthorSet set = collect_source_authors(parts);
    ASSERT_EQ(set.kind, AuthorSet::Kind::names);
    EXPECT_EQ(set.names, (std::vector<PersonName>{PersonName::literal_name("UPLAND FARM JOURNAL"),
                                                  PersonName::literal_name("Upland Farm"),
                                                  person("Quenby", "Alda", "A.")}));

    parts.authors.clear();
    EXPECT_EQ(collect_source_authors(parts), (AuthorSet{AuthorSet::Kind::organisation, {}, "Upland Farm Journal"}));
    parts.publisher.reset();
    parts.title = "Rain";
    EXPECT_EQ(collect_source_authors(parts), (AuthorSet{AuthorSet::Kind::title, {}, "Rain"}));
    parts.title.reset();
    EXPECT_EQ(collect_source_authors(parts), (AuthorSet{AuthorSet::Kind::medium, {}, "[Web page]"}));
}

TEST(CitationNames, OrganisationOfTheSite) {
    ResearchSource who;
    who.url = "https://extranet.who.int/page";
    who.title = "Malaria fact sheet";
    EXPECT_EQ(organisation_for_domain(who).publisher, "World Health Organization");
    ResearchSource pagasa;
    pagasa.url = "https://www.pagasa.dost.gov.ph/climate";
    pagasa.title = "Climate of the Philippines";
    EXPECT_EQ(organisation_for_domain(pagasa).publisher,
              "Philippine Atmospheric, Geophysical and Astronomical Services Administration");
    ResearchSource dost = pagasa;
    dost.url = "https://dost.gov.ph/news";
    EXPECT_EQ(organisation_for_domain(dost).publisher, "Department of Science and Technology");
    // A page with its own author keeps it, and a look-alike host is nobody's.
    ResearchSource named = who;
    named.authors = {"Alda Quenby"};
    EXPECT_EQ(organisation_for_domain(named).publisher, std::nullopt);
    ResearchSource lookalike = who;
    lookalike.url = "https://notwho.int/page";
    EXPECT_EQ(organisation_for_domain(lookalike).publisher, std::nullopt);
}

TEST(CitationNames, Dates) {
    struct Case {
        std::string date;
        std::optional<int> year;
        std::optional<DateParts> parts;
    };
    const std::vector<Case> cases = {
        {"2021-03-09", 2021, DateParts{3, 9}},
        {"2021/03", 2021, DateParts{3, std::nullopt}},
        {"2021-03-09T10:15:00Z", 2021, DateParts{3, 9}},
        {"2021-03-45", 2021, DateParts{3, std::nullopt}},
        {"2021-3-9", 2021, std::nullopt},
        {"2021-13-01", 2021, std::nullopt},
        {"Updated 12/03/2021", 2021, std::nullopt},
        {"Posted 12 March 2019, updated 2023", 2019, std::nullopt},
        {"1850 to 2021", 2021, std::nullopt},
        {"20210309", std::nullopt, std::nullopt},
        {"1899-05-01", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_four_digit_year(c.date), c.year) << c.date;
        EXPECT_EQ(parse_date_parts(c.date), c.parts) << c.date;
    }
}

TEST(CitationNames, YearTexts) {
    ResearchSource s;
    EXPECT_EQ(source_year_text(s), "n.d.");
    s.year_suffix = 'b';
    EXPECT_EQ(source_year_text(s), "n.d.-b");
    s.date = "2021-03-09";
    EXPECT_EQ(source_year_text(s), "2021b");
    s.year_suffix.reset();
    EXPECT_EQ(source_year_text(s), "2021");
    s.date = "  ";
    EXPECT_EQ(source_year_text(s), "n.d.");
}

TEST(CitationNames, Initials) {
    struct Case {
        std::vector<std::string_view> given;
        std::string initials;
    };
    const std::vector<Case> cases = {
        {{"Alda"}, "A."},       {{"Alda", "Beth"}, "A. B."},        {{"J.R."}, "J. R."},
        {{"AB"}, "A. B."},      {{"Ab"}, "A."},                     {{"Mary-Jane", "Ann"}, "M.-J. A."},
        {{"élodie"}, "É."},     {{"ÅS"}, "Å. S."},
    };
    for (const Case& c : cases) EXPECT_EQ(name_initials(c.given), c.initials) << c.initials;
}

TEST(CitationNames, WordRules) {
    EXPECT_EQ(title_case_word("O'NEIL-PRICE"), "O'Neil-Price");
    EXPECT_EQ(title_case_word("ÉLODIE"), "Élodie");
    EXPECT_EQ(clean_author_text("  Written   by  the   Editorial Staff "), "Editorial Staff");
    EXPECT_EQ(clean_author_text("By Dr. Mrs. Alda Quenby"), "Alda Quenby");
    EXPECT_TRUE(is_organisation_word("(University)"));
    EXPECT_TRUE(is_organisation_word("NEWS,"));
    EXPECT_FALSE(is_organisation_word("Universe"));
    EXPECT_EQ(normalize_name_suffix("jr."), "Jr.");
    EXPECT_EQ(normalize_name_suffix("iv"), "IV");
    EXPECT_EQ(normalize_name_suffix("v"), std::nullopt);
    EXPECT_TRUE(author_is_site("Upland-Farm", "uplandfarm.example"));
    EXPECT_TRUE(author_is_site("UPLAND FARM JOURNAL", "uplandfarmjournal"));
    EXPECT_FALSE(author_is_site("Alda Quenby", "uplandfarm.example"));
    const std::vector<std::string_view> words = {"Rosa", "de", "los", "Quintos"};
    EXPECT_TRUE(is_name_particle(words, 1));
    EXPECT_TRUE(is_name_particle(words, 2));
    const std::vector<std::string_view> no_de = {"Rosa", "Los", "Quintos"};
    EXPECT_FALSE(is_name_particle(no_de, 1));
}

}  // namespace
}  // namespace brind::search
