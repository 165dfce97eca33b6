#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brind {
namespace {

// An error type of another layer, not convertible to Error.
struct Code {
    int value;
};

std::expected<int, Code> parse_digit(char c) {
    if (c < '0' || c > '9') return std::unexpected(Code{int(c)});
    return c - '0';
}

std::expected<int, Code> sum_of_digits(std::string_view s) {
    int total = 0;
    for (char c : s) total += TRY(parse_digit(c));
    return total;
}

std::expected<void, Code> all_digits(std::string_view s) {
    TRY(sum_of_digits(s));
    return {};
}

Result<std::string> read_name(bool ok) {
    if (!ok) return fail("no such file");
    return std::string("name");
}

Result<std::size_t> name_length(bool ok) {
    std::string name = TRY_CTX(read_name(ok), "reading the name");
    return name.size();
}

TEST(Try, PassesOnTheErrorOfAnyExpectedWithItsOwnType) {
    EXPECT_EQ(sum_of_digits("123").value(), 6);
    auto bad = sum_of_digits("1x3");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().value, 'x');
    EXPECT_TRUE(all_digits("42"));
    EXPECT_EQ(all_digits("4?").error().value, '?');

    EXPECT_EQ(name_length(true).value(), 4u);
    EXPECT_EQ(name_length(false).error().long_form(), "reading the name: no such file");
}

}  // namespace
}  // namespace brind
