#pragma once
// What the three Office writers share: the standard names of Office Open XML (Transitional)
// and the step that packs the finished parts into a ZIP archive.

#include "platform/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

inline constexpr std::string_view k_xml_decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
inline constexpr std::string_view k_ns_content_types = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view k_ns_package_rels = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view k_ns_office_rels =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view k_ns_spreadsheet = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view k_ns_presentation = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view k_ns_drawing = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view k_ns_drawing_table = "http://schemas.openxmlformats.org/drawingml/2006/table";
inline constexpr std::string_view k_ns_word = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// One part of a package: its name inside the archive and its bytes.
struct PackagePart {
    std::string name;
    std::string bytes;
};

// The opening of `[Content_Types].xml` up to and including its two defaults (rels, xml).
std::string content_types_head();
// An `<Override>` of `[Content_Types].xml`: the part (from "/") and its content type.
std::string content_override(std::string_view part, std::string_view type);
// A relationships part holding `body`, and one relationship of it: `type` is the suffix of
// the officeDocument relationship types ("styles", "slide").
std::string relationships_part(std::string_view body);
std::string relationship(std::string_view id, std::string_view type, std::string_view target);
// `_rels/.rels` pointing at the main part `target`.
std::string package_rels(std::string_view target);

// The parts deflated into a ZIP archive in the order given, each with mode 0644 and the
// fixed 1980-01-01 time; the archive's bytes or the ZIP writer's error.
Result<std::string> zip_package(const std::vector<PackagePart>& parts);

}  // namespace brind::docs
