#pragma once
// The application configuration the shell is built from: identifier, product name,
// version, windows and the page's content security policy.

#include "shell/shell.hpp"

namespace brind::ui {

inline constexpr const char* k_main_window = "main";

// The application identifier the configuration carries (a reverse-domain name).
const std::string& app_identifier();

// Builds the configuration. Called once at start-up on a thread with a large stack.
shell::AppConfig build_app_context();

}  // namespace brind::ui
