#pragma once
// Glob patterns for the file search: `*` (any run of characters within one path component),
// `?` (one character), `[...]` and `[!...]` (character classes, with ranges such as a-z) and
// `**` as a whole component (any number of folders, none included). Matching is
// case-sensitive and works on "/"-separated path text; wildcards never cross a "/", and names
// beginning with "." are matched like any other name. Everything else is a literal character.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace brind::tools {

class GlobPattern {
public:
    // The compiled pattern, or why it is not one (the reason alone, without the pattern).
    static Result<GlobPattern> compile(std::string_view pattern);

    // Whether the whole of `path` (valid UTF-8, components separated by "/") matches.
    bool matches(std::string_view path) const;

private:
    struct Token {
        enum class Kind : std::uint8_t { literal, any_char, star, char_class };
        Kind kind;
        std::uint32_t index = 0;  // literal: into literals_; class: into classes_
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const;
    };
    struct Component {
        bool recursive = false;  // a whole `**`
        std::vector<Token> tokens;
    };

    static Result<Component> compile_component(std::string_view text, GlobPattern& into);
    // The class that opens at `open`, and where the pattern goes on after its "]".
    static Result<std::pair<CharClass, std::size_t>> parse_char_class(std::string_view text, std::size_t open);
    bool component_matches(const Component& c, std::string_view name) const;

    std::vector<Component> components_;
    // Only `**` components before a last one that is not: the last name decides alone.
    bool globstars_then_name_ = false;
    std::vector<std::string> literals_;
    std::vector<CharClass> classes_;
};

// The pattern's text before its first `*`, `?` or `[`, cut back to and including its last "/"
// or backslash; empty when no separator precedes the first wildcard. Without wildcards,
// everything up to and including the last separator.
std::string_view glob_literal_prefix(std::string_view pattern);

// The pattern without its leading "/" and backslash characters.
std::string_view strip_leading_separators(std::string_view pattern);

}  // namespace brind::tools
