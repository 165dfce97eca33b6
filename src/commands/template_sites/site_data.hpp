#pragma once
// The documents of the built-in project templates, one self-contained page each. They are
// generated into templates_data.cpp by embed.py from the site folders beside this file.

#include <string_view>

namespace brind::commands::detail {

extern const std::string_view k_site_landing;
extern const std::string_view k_site_store;
extern const std::string_view k_site_portfolio;
extern const std::string_view k_site_restaurant;
extern const std::string_view k_site_agency;
extern const std::string_view k_site_dashboard;

}  // namespace brind::commands::detail
