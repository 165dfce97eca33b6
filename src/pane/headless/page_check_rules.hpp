#pragma once
// How the page check reads a page and what the browser says about it: the local files the
// page's source links to, the uncaught script errors in the browser's console log, and whether
// the dumped document shows anything at all. Pure text rules, no browser here.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::pane {

inline constexpr std::size_t k_max_page_errors = 8;
inline constexpr std::size_t k_page_error_chars = 200;

// The values of quoted src and href attributes, in document order, as written.
std::vector<std::string> linked_values(std::string_view html);

// The local targets among the page's links that name nothing under `page_folder`: each value
// cut at its first "?" or "#", once, in order. Web, data and other non-file addresses,
// fragments, queries, templated values and folders are passed over; a target is
// percent-decoded before it is looked for.
std::vector<std::string> missing_local_links(std::string_view html, const std::filesystem::path& page_folder);

// The distinct uncaught errors of a console log, "{message} ({source file})", at most 8, each
// message cut to 200 characters. Lines of extensions are left out.
std::vector<std::string> uncaught_console_errors(std::string_view log);

// Whether a dumped document shows nothing: no picture, canvas, control or frame, and no text
// outside tags, scripts and styles in its body. An empty document counts as not blank (the
// browser said nothing about it).
bool document_renders_blank(std::string_view document);

}  // namespace brind::pane
