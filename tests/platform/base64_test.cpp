#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brind {
namespace {

TEST(Base64, EncodesBothAlphabets) {
    const struct {
        std::string bytes, standard, url;
    } cases[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ"},
        {"ab", "YWI=", "YWI"},
        {"abc", "YWJj", "YWJj"},
        {std::string("\xff\x00\xfe", 3), "/wD+", "_wD-"},
        {std::string("\xfb\xff", 2), "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        EXPECT_EQ(base64::encode_url(c.bytes), c.url);
        EXPECT_EQ(base64::decode_strict(c.standard).value_or("?"), c.standard.empty() ? "?" : c.bytes);
        EXPECT_EQ(base64::decode_lenient(c.standard), c.bytes);
    }
}

TEST(Base64, StrictAndLenientReaders) {
    for (const char* bad : {"", "YQ=", "Y Q==", "YQ==YQ==", "Y===", "YQ=a", "YW\nJj", "-_8="})
        EXPECT_FALSE(base64::decode_strict(bad)) << bad;
    EXPECT_EQ(base64::decode_lenient("YW\nJj"), "abc");       // white space skipped
    EXPECT_EQ(base64::decode_lenient("YQ==YWJj"), "a");       // the first "=" ends the data
    EXPECT_EQ(base64::decode_lenient("Y*W*J*j"), "abc");
}

}  // namespace
}  // namespace brind
