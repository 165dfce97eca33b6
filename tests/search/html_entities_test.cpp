#include "search/html_entities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brind::search {
namespace {

TEST(HtmlEntities, DecodesTheKnownFormsAndLeavesTheRestAsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&amp;lt;", "&lt;"},
        {"&AMP;", "&AMP;"},
        {"AT&T", "AT&T"},
        {"&amp", "&amp"},
        {"a & b; c", "a & b; c"},
        {"&#65;&#x42;&#X43;", "ABC"},
        {"&#x1F600;", "\U0001F600"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#12a;", "&#12a;"},
        {"&#000000065;", "A"},
        {"&#0000000065;", "&#0000000065;"},
        {"&nbsp;", " "},
        {"&#39;&#x27;&#X27;&apos;&quot;", "''''\""},
        {"&ndash;&mdash;&hellip;&lt;&gt;", "\u2013\u2014\u2026<>"},
        {"&&amp;", "&&"},
        {"&#0;", std::string(1, '\0')},
        {"", ""},
        {"plain", "plain"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decode_html_entities(in), want) << in;
}

TEST(HtmlEntities, FragmentTextIsOneCleanLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<b>Tea</b> &amp; <i>cakes</i>", "Tea & cakes"},
        {"a &lt;b&gt; c", "a <b> c"},
        {"x > y", "x y"},
        {"one\n\n two\t", "one two"},
        {"text <unclosed", "text"},
        {"&nbsp;&nbsp;x&nbsp;", "x"},
        {"", ""},
        {"a\u00a0\u3000b", "a b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(html_fragment_text(in), want) << in;
}

}  // namespace
}  // namespace brind::search
