#include "tools/search/glob_pattern.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace brind::tools {

namespace {

constexpr std::size_t k_none = static_cast<std::size_t>(-1);

std::size_t char_len_at(std::string_view s, std::size_t pos) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
    return text::decode_char(s, pos).len;
}

// The path component that starts at `pos` and where the next one starts (past the "/").
std::pair<std::string_view, std::size_t> component_at(std::string_view path, std::size_t pos) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    return {path.substr(pos, end - pos), end + 1};
}

std::string char_text(char32_t c) {
    std::string out;
    text::append_utf8(out, c);
    return out;
}

}  // namespace

bool GlobPattern::CharClass::contains(char32_t c) const {
    bool found = false;
    for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) {
            found = true;
            break;
        }
    }
    return found != negated;
}

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    GlobPattern out;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = pattern.find('/', pos);
        if (end == std::string_view::npos) end = pattern.size();
        out.components_.push_back(TRY(compile_component(pattern.substr(pos, end - pos), out)));
        if (end == pattern.size()) break;
        pos = end + 1;
    }
    const auto& comps = out.components_;
    out.globstars_then_name_ = comps.size() >= 2 && !comps.back().recursive &&
                               std::all_of(comps.begin(), comps.end() - 1, [](const Component& c) { return c.recursive; });
    return out;
}

Result<GlobPattern::Component> GlobPattern::compile_component(std::string_view text, GlobPattern& into) {
    Component comp;
    if (text == "**") {
        comp.recursive = true;
        return comp;
    }
    std::string literal;
    auto flush_literal = [&] {
        if (literal.empty()) return;
        comp.tokens.push_back({Token::Kind::literal, static_cast<std::uint32_t>(into.literals_.size())});
        into.literals_.push_back(std::move(literal));
        literal.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const char ch = text[i];
        if (ch == '*') {
            if (i + 1 < text.size() && text[i + 1] == '*')
                return fail("`**` must be a whole path component, as in src/**/*.rs");
            flush_literal();
            comp.tokens.push_back({Token::Kind::star});
            ++i;
        } else if (ch == '?') {
            flush_literal();
            comp.tokens.push_back({Token::Kind::any_char});
            ++i;
        } else if (ch == '[') {
            auto [cls, next] = TRY(parse_char_class(text, i));
            flush_literal();
            comp.tokens.push_back({Token::Kind::char_class, static_cast<std::uint32_t>(into.classes_.size())});
            into.classes_.push_back(std::move(cls));
            i = next;
        } else {
            literal.push_back(ch);
            ++i;
        }
    }
    flush_literal();
    return comp;
}

Result<std::pair<GlobPattern::CharClass, std::size_t>> GlobPattern::parse_char_class(std::string_view text,
                                                                                    std::size_t open) {
    CharClass cls;
    std::size_t j = open + 1;
    if (j < text.size() && text[j] == '!') {
        cls.negated = true;
        ++j;
    }
    bool first = true;  // a "]" right after the opening is itself
    while (j < text.size()) {
        if (text[j] == ']' && !first) return std::pair{std::move(cls), j + 1};
        first = false;
        const text::DecodedChar lo = text::decode_char(text, j);
        j += lo.len;
        char32_t hi = lo.value;
        // "a-z" is a range; a "-" before the closing "]" is itself.
        if (j + 1 < text.size() && text[j] == '-' && text[j + 1] != ']') {
            const text::DecodedChar end_char = text::decode_char(text, j + 1);
            hi = end_char.value;
            j += 1 + end_char.len;
            if (hi < lo.value)
                return fail("the range " + char_text(lo.value) + "-" + char_text(hi) + " in a character class runs backwards");
        }
        cls.ranges.emplace_back(lo.value, hi);
    }
    return fail("a character class opened with `[` is not closed with `]`");
}

bool GlobPattern::component_matches(const Component& c, std::string_view name) const {
    const auto& tokens = c.tokens;
    // The common "*.ext" form needs no backtracking.
    if (tokens.size() == 2 && tokens[0].kind == Token::Kind::star && tokens[1].kind == Token::Kind::literal)
        return name.ends_with(literals_[tokens[1].index]);

    std::size_t ti = 0, si = 0;
    std::size_t star_ti = k_none, star_si = 0;
    while (si < name.size() || ti < tokens.size()) {
        if (ti < tokens.size()) {
            const Token& t = tokens[ti];
            switch (t.kind) {
            case Token::Kind::star:
                star_ti = ti++;
                star_si = si;
                continue;
            case Token::Kind::literal: {
                const std::string& lit = literals_[t.index];
                if (name.substr(si).starts_with(lit)) {
                    si += lit.size();
                    ++ti;
                    continue;
                }
                break;
            }
            case Token::Kind::any_char:
                if (si < name.size()) {
                    si += char_len_at(name, si);
                    ++ti;
                    continue;
                }
                break;
            case Token::Kind::char_class:
                if (si < name.size()) {
                    const text::DecodedChar d = text::decode_char(name, si);
                    if (classes_[t.index].contains(d.value)) {
                        si += d.len;
                        ++ti;
                        continue;
                    }
                }
                break;
            }
        }
        // Mismatch: let the last `*` take one more character and try again from there.
        if (star_ti != k_none && star_si < name.size()) {
            star_si += char_len_at(name, star_si);
            si = star_si;
            ti = star_ti + 1;
            continue;
        }
        return false;
    }
    return true;
}

bool GlobPattern::matches(std::string_view path) const {
    // The last component of the pattern takes the last name of the path, whatever comes
    // before: most names of a walk fail there, before the whole path is looked at.
    if (!components_.empty() && !components_.back().recursive) {
        const std::size_t slash = path.rfind('/');
        if (!component_matches(components_.back(), slash == std::string_view::npos ? path : path.substr(slash + 1)))
            return false;
        if (globstars_then_name_) return true;
    }
    // The same greedy walk as within a component, one level up: `**` takes whole components.
    const std::size_t done = path.size() + 1;
    std::size_t ci = 0, pos = 0;
    std::size_t star_ci = k_none, star_pos = 0;
    while (pos < done || ci < components_.size()) {
        if (ci < components_.size()) {
            const Component& c = components_[ci];
            if (c.recursive) {
                star_ci = ci++;
                star_pos = pos;
                continue;
            }
            if (pos < done) {
                auto [name, next] = component_at(path, pos);
                if (component_matches(c, name)) {
                    pos = next;
                    ++ci;
                    continue;
                }
            }
        }
        if (star_ci != k_none && star_pos < done) {
            star_pos = component_at(path, star_pos).second;
            pos = star_pos;
            ci = star_ci + 1;
            continue;
        }
        return false;
    }
    return true;
}

std::string_view glob_literal_prefix(std::string_view pattern) {
    std::string_view before = pattern.substr(0, pattern.find_first_of("*?["));
    const std::size_t last_sep = before.find_last_of("/\\");
    if (last_sep == std::string_view::npos) return {};
    return pattern.substr(0, last_sep + 1);
}

std::string_view strip_leading_separators(std::string_view pattern) {
    const std::size_t first = pattern.find_first_not_of("/\\");
    return first == std::string_view::npos ? std::string_view{} : pattern.substr(first);
}

}  // namespace brind::tools
