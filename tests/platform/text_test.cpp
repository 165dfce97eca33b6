#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace text = brind::text;
using namespace std::string_literals;

namespace {

std::size_t count_replacements(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = s.find(text::k_replacement_utf8, pos)) != std::string::npos;
         pos += 3)
        ++n;
    return n;
}

}  // namespace

TEST(TextLossyUtf8, MaximalSubpartsBecomeOneReplacementEach) {
    struct Case {
        std::string input;
        std::string expected;  // with "~" standing for U+FFFD
    };
    const std::vector<Case> cases{
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
        // Overlong forms: C0/C1 and E0 80..9F / F0 80..8F can never start a valid
        // sequence, so each byte is its own subpart.
        {"\xC0\xAF", "~~"},
        {"\xE0\x80\xAF", "~~~"},
        {"\xF0\x80\x80\xAF", "~~~~"},
        // Surrogates encoded in UTF-8 (ED A0..BF).
        {"\xED\xA0\x80", "~~~"},
        {"\xED\xBF\xBF", "~~~"},
        // Beyond U+10FFFF and bytes that are never valid.
        {"\xF4\x90\x80\x80", "~~~~"},
        {"\xF5\xFF\xFE", "~~~"},
        // Truncated sequences: the valid start is one subpart.
        {"\xE2\x82", "~"},
        {"\xF0\x9F\x98", "~"},
        {"a\xF0\x9F\x98" "b", "a~b"},
        {"\xE2\x82\xE2\x82\xAC", "~\xE2\x82\xAC"},
        // Lone continuation bytes.
        {"\x80", "~"},
        {"\x80\x80\xBF", "~~~"},
        {"\xC3\xA9\x80", "\xC3\xA9~"},
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts):
        // 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64 gives a ~ ~ ~ b ~ c ~ ~ d.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a~~~b~c~~d"},
        {""s, ""s},
        {"a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) {
        std::string expected;
        for (char ch : c.expected) {
            if (ch == '~')
                expected += text::k_replacement_utf8;
            else
                expected += ch;
        }
        std::string got = text::lossy_utf8(c.input);
        EXPECT_EQ(got, expected) << "input of " << c.input.size() << " bytes";
        EXPECT_TRUE(text::is_valid_utf8(got));
        EXPECT_EQ(text::is_valid_utf8(c.input), c.input == expected);
        // Counting sees the same units as the replacement.
        EXPECT_EQ(text::char_count(c.input), text::char_count(got));
    }
    EXPECT_EQ(count_replacements(text::lossy_utf8("\xFF\xFF\xFF")), 3u);
}

TEST(TextDecode, UnitsCharactersBeforeAPlaceAndUnfinishedTails) {
    struct Case {
        std::string bytes;
        std::size_t pos;
        char32_t value;
        std::size_t len;
        bool valid;
        bool truncated;
    };
    const Case cases[] = {
        {"a", 0, U'a', 1, true, false},
        {"\xC3\xA9!", 0, U'\u00E9', 2, true, false},
        {"x\xF0\x9F\x98\x80", 1, U'\U0001F600', 4, true, false},
        {"\xE2\x82", 0, text::k_replacement_char, 2, false, true},   // may still be finished
        {"\xE2\x82z", 0, text::k_replacement_char, 2, false, false},  // cannot be
        {"\xE0\x80", 0, text::k_replacement_char, 1, false, false},   // overlong: never a character
        {"\xED\xA0\x80", 0, text::k_replacement_char, 1, false, false},  // surrogate
        {"\x80", 0, text::k_replacement_char, 1, false, false},
        {"\xF5", 0, text::k_replacement_char, 1, false, false},
    };
    for (const auto& c : cases) {
        const text::DecodedChar d = text::decode_char(c.bytes, c.pos);
        EXPECT_EQ(d.value, c.value) << c.bytes;
        EXPECT_EQ(d.len, c.len) << c.bytes;
        EXPECT_EQ(d.valid, c.valid) << c.bytes;
        EXPECT_EQ(d.truncated, c.truncated) << c.bytes;
    }

    const std::string mixed = "a\xC3\xA9\x80\xF0\x9F\x98\x80";
    EXPECT_EQ(text::char_before(mixed, 0), std::nullopt);
    EXPECT_EQ(text::char_before(mixed, 1), U'a');
    EXPECT_EQ(text::char_before(mixed, 3), U'\u00E9');
    EXPECT_EQ(text::char_before(mixed, 2), std::nullopt);  // inside a character
    EXPECT_EQ(text::char_before(mixed, 4), std::nullopt);  // a stray continuation byte
    EXPECT_EQ(text::char_before(mixed, mixed.size()), U'\U0001F600');

    const std::pair<std::string, std::size_t> tails[] = {
        {"", 0}, {"abc", 0}, {"a\xC3", 1}, {"a\xE2\x82", 2}, {"\xF0\x9F\x98", 3}, {"\xC3\xA9", 0},
        {"a\x80", 0}, {"\xE0\x80", 0}, {"\xF5", 0}, {"\xE2\x82z", 0},
    };
    for (const auto& [bytes, n] : tails) EXPECT_EQ(text::incomplete_tail(bytes), n) << bytes;
}

TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
    const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
    const std::string zwsp = "\xE2\x80\x8B";  // zero width space is not White_Space
    EXPECT_EQ(text::trim(nbsp + " \t\n x y " + ideo + "\r"), "x y");
    EXPECT_EQ(text::trim(ideo + nel + "\xE2\x80\xA8" "a" "\xE2\x80\xAF" "\xE2\x81\x9F"), "a");
    EXPECT_EQ(text::trim(zwsp + "a" + zwsp), zwsp + "a" + zwsp);
    EXPECT_EQ(text::trim_start(nbsp + "a "), "a ");
    EXPECT_EQ(text::trim_end(nbsp + "a" + ideo), nbsp + "a");
    EXPECT_EQ(text::trim(" \t" + nbsp + ideo), "");
    EXPECT_EQ(text::trim(""), "");
    // Invalid bytes are not white space, and a stray continuation byte after a space is kept.
    EXPECT_EQ(text::trim(" \xA0 "), "\xA0");
    EXPECT_EQ(text::trim(" \xE3\x80 "), "\xE3\x80");
}

TEST(TextCuts, NeverSplitACharacter) {
    const std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a é 日 😀 z: 1+2+3+4+1 bytes
    EXPECT_EQ(text::char_count(s), 5u);
    EXPECT_EQ(text::utf16_len(s), 6u);
    EXPECT_EQ(text::take_chars(s, 0), "");
    EXPECT_EQ(text::take_chars(s, 3), "a\xC3\xA9\xE6\x97\xA5");
    EXPECT_EQ(text::take_chars(s, 99), s);

    struct Cut {
        std::size_t limit, bytes_prefix, utf16_prefix;
    };
    for (const Cut& c : {Cut{0, 0, 0}, Cut{1, 1, 1}, Cut{2, 1, 3}, Cut{3, 3, 6}, Cut{4, 3, 6},
                         Cut{5, 3, 10}, Cut{6, 6, 11}, Cut{9, 6, 11}, Cut{10, 10, 11},
                         Cut{11, 11, 11}, Cut{50, 11, 11}}) {
        EXPECT_EQ(text::cut_bytes(s, c.limit).size(), c.bytes_prefix) << "bytes " << c.limit;
        EXPECT_EQ(text::cut_utf16(s, c.limit).size(), c.utf16_prefix) << "utf16 " << c.limit;
    }
    // floor_char_boundary inside each character goes back to its start.
    const std::vector<std::size_t> floors{0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
    for (std::size_t i = 0; i < floors.size(); ++i)
        EXPECT_EQ(text::floor_char_boundary(s, i), floors[i]) << i;

    // Invalid input: lone continuation bytes are characters of their own, a truncated
    // sequence is one character.
    EXPECT_EQ(text::floor_char_boundary("a\x80\x80", 2), 2u);
    EXPECT_EQ(text::floor_char_boundary("\xE2\x82" "b", 1), 0u);
    EXPECT_EQ(text::cut_bytes("\xC3\xA9\x80\x80", 3), "\xC3\xA9\x80");
}

TEST(TextCase, AsciiAndFullUnicodeLowering) {
    EXPECT_EQ(text::ascii_lower("HeLLo \xC3\x89 123"), "hello \xC3\x89 123");
    EXPECT_EQ(text::ascii_upper("abc-\xC3\xA9"), "ABC-\xC3\xA9");
    // İ (U+0130) lowers to i followed by a combining dot above (U+0307).
    EXPECT_EQ(text::unicode_lower("\xC4\xB0"), "i\xCC\x87");
    // ΣΑΣ: the last sigma is final.
    EXPECT_EQ(text::unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");
    // ẞ (U+1E9E) lowers to ß.
    EXPECT_EQ(text::unicode_lower("STRA\xE1\xBA\x9E" "E"), "stra\xC3\x9F" "e");
    EXPECT_EQ(text::unicode_upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(text::unicode_lower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(text::starts_with_ci("Content-Type: x", "content-type"));
    EXPECT_FALSE(text::starts_with_ci("Con", "content"));
    EXPECT_TRUE(text::equals_ci("BEARER", "bearer"));
}

TEST(TextCase, SimpleCaseFoldingKeepsOneCharacterForOne) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82"},  // ОТЧЁТ -> отчёт
        {"\xE2\x84\xAA", "k"},                                    // the Kelvin sign folds like K
        {"\xCF\x82\xCE\xA3", "\xCF\x83\xCF\x83"},                 // ς and Σ both fold to σ
        {"\xC3\x9F", "\xC3\x9F"},                                   // ß stays: "ss" would be full folding
        {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ folds to ß
        {"A\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::simple_case_fold(in), out) << in;
}

TEST(TextCase, LetterClasses) {
    struct Case {
        char32_t c;
        bool letter;
        bool letter_or_digit;
    } cases[] = {
        {U'a', true, true},   {U'7', false, true}, {U'-', false, false}, {U'\u00E9', true, true},
        {U'\u3053', true, true}, {U'\u4E2D', true, true}, {U'\u0663', false, true}, {U'\u3001', false, false},
        {U'\u0301', false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_letter(c.c), c.letter) << static_cast<std::uint32_t>(c.c);
        EXPECT_EQ(text::is_letter_or_digit(c.c), c.letter_or_digit) << static_cast<std::uint32_t>(c.c);
    }
}

// The wide screens look at the needle's first and last bytes a block of starts at a time: a
// match or a decoy at every place in and across those blocks, against a plain search.
TEST(TextCase, FoldedFindAtEveryPlaceOfTheScreens) {
    const auto plain = [](std::string_view hay, std::string_view needle) {
        for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
            bool equal = true;
            for (std::size_t k = 0; k < needle.size() && equal; ++k)
                equal = text::ascii_lower(hay.substr(i + k, 1)) == needle.substr(k, 1);
            if (equal) return i;
        }
        return std::string_view::npos;
    };
    for (const std::string& needle : {"q"s, "mx"s, "mutex_lock"s, "a_b(c"s, std::string(40, 'z') + "y"}) {
        std::string upper = needle;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A decoy has the first and last bytes but not the middle (or, for one byte, is none).
        std::string decoy = upper;
        if (decoy.size() > 2) decoy[1] = '#';
        for (std::size_t size : {needle.size(), std::size_t{31}, std::size_t{33}, std::size_t{100}}) {
            for (std::size_t at = 0; at + needle.size() <= size; ++at) {
                std::string hay(size, 'm');
                hay.replace(at, upper.size(), at % 2 ? upper : needle);
                EXPECT_EQ(text::find_ascii_folded(hay, needle), plain(hay, needle)) << needle << " at " << at;
                if (decoy == upper) continue;
                std::string decoyed(size, '.');
                decoyed.replace(at, decoy.size(), decoy);
                EXPECT_EQ(text::find_ascii_folded(decoyed, needle), std::string_view::npos) << needle << " at " << at;
            }
        }
    }
}

TEST(TextSplit, KeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(text::split("a,,b,", ","), (V{"a", "", "b", ""}));
    EXPECT_EQ(text::split("", ","), (V{""}));
    EXPECT_EQ(text::split("a::b", "::"), (V{"a", "b"}));
}
