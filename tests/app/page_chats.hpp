#pragma once
// The fixture of the PageChats suite, whose cases live in more than one file: they share one
// program (app/shared_page.hpp) unless they say why they cannot.
#include "app/shared_page.hpp"

class PageChats : public brind::page_testing::SharedPageTest {};
