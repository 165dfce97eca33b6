#pragma once
// A citable research source built field by field, for the citation tests.

#include <optional>
#include <string>
#include <vector>

#include "search/research_sources.hpp"

namespace brind::search::test {

inline ResearchSource source_record(std::string id, std::string url, std::vector<std::string> authors = {},
                                    std::optional<std::string> title = std::nullopt,
                                    std::optional<std::string> site = std::nullopt,
                                    std::optional<std::string> date = std::nullopt) {
    ResearchSource s;
    s.id = std::move(id);
    s.url = std::move(url);
    s.authors = std::move(authors);
    s.title = std::move(title);
    s.site = std::move(site);
    s.date = std::move(date);
    s.citable = true;
    return s;
}

}  // namespace brind::search::test
