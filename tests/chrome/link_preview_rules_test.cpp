// The rules of link previews and site icons that need no network: the meta and title
// lookups, the social-host test, the picture encoding and the icon host rule. Links that are
// refused must be refused before any name is looked up.

#include "chrome/link_preview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace brind::chrome {
namespace {

using std::nullopt;
using Maybe = std::optional<std::string>;

struct MetaCase {
    const char* page;
    const char* key;
    Maybe expected;
};

TEST(LinkPreviewRules, MetaContentLookups) {
    const MetaCase cases[] = {
        {R"(<meta property="og:title" content="Hello">)", "og:title", "Hello"},
        // An empty value is skipped for a later tag with text.
        {R"(<meta property="og:title" content=""><meta property="og:title" content="Second">)", "og:title", "Second"},
        {R"(<meta property="og:title" content="   "><meta property="og:title" content=" Third ">)", "og:title", "Third"},
        {R"(<meta name="twitter:title" content="By name">)", "twitter:title", "By name"},
        {R"(<meta name='twitter:title' content='Single quotes'>)", "twitter:title", "Single quotes"},
        // Attribute names in any case; the value keeps its case.
        {R"(<META PROPERTY="og:title" CONTENT="MiXeD Case">)", "og:title", "MiXeD Case"},
        {R"(<meta Property="OG:TITLE" Content="Key folded">)", "og:title", "Key folded"},
        {R"(<meta content="Before the key" property="og:title">)", "og:title", "Before the key"},
        {R"(<meta property="og:title" content="Tom &amp; Jerry &quot;live&quot; &#39;s &#x263A;">)", "og:title",
         "Tom & Jerry \"live\" 's \u263A"},
        // A ">" inside the value ends the tag early: the lookup for that key gives up.
        {R"(<meta property="og:title" content="a > b"><meta property="og:title" content="later">)", "og:title", nullopt},
        // The double-quoted content wins wherever it stands.
        {R"(<meta property="og:title" content='single' data-x content="double">)", "og:title", "double"},
        {R"(<meta property="og:description" content="Other key">)", "og:title", nullopt},
        {R"(<meta property=og:title content="Unquoted key">)", "og:title", nullopt},
        {R"(<meta property="og:title">)", "og:title", nullopt},
        {R"(<meta property="og:title" content="no end)", "og:title", nullopt},
        {"<meta", "og:title", nullopt},
        {"", "og:title", nullopt},
        {R"(<meta property="og:image" content="/pic.png">)", "og:image", "/pic.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(meta_content(c.page, c.key), c.expected) << c.page;
}

TEST(LinkPreviewRules, TitleElement) {
    const std::pair<const char*, Maybe> cases[] = {
        {"<title>Plain</title>", "Plain"},
        {"<TITLE lang=en>\n    Spread\n\tover   lines\n  </TITLE>", "Spread over lines"},
        {"<title>Fish &amp; Chips</title>", "Fish & Chips"},
        {"<title>   </title>", nullopt},
        {"<title>never closed", nullopt},
        {"<title", nullopt},
        {"<p>no title</p>", nullopt},
    };
    for (const auto& [page, expected] : cases) EXPECT_EQ(title_element_text(page), expected) << page;
}

TEST(LinkPreviewRules, SocialHosts) {
    const LinkPreviewHosts hosts;
    EXPECT_EQ(hosts.social.size(), 19u);
    const std::pair<const char*, bool> cases[] = {
        {"youtube.com", true},        {"m.youtube.com", true},     {"a.b.c.youtube.com", true},
        {"YouTube.COM", true},        {"youtube.com.", true},      {"www.youtube.com..", true},
        {"notyoutube.com", false},    {"youtube.com.evil.example", false}, {"youtube.co", false},
        {"", false},                  {"127.0.0.1", false},        {"t.me", true},
        {"at.me", false},             {"discord.gg", true},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_social_host(host, hosts), expected) << host;
}

TEST(LinkPreviewRules, PictureTypesAndSizes) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    const std::string ico("\0\0\1\0\1\0", 6);
    const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    const std::pair<std::string, Maybe> cases[] = {
        {png, "data:image/png;base64,iVBORw0KGgpyZXN0"},
        {ico, "data:image/x-icon;base64,AAABAAEA"},
        {"GIF89a", "data:image/gif;base64,R0lGODlh"},
        {"\xFF\xD8\xFF", "data:image/jpeg;base64,/9j/"},
        {webp, "data:image/webp;base64,UklGRhAAAABXRUJQVlA4IA=="},
        {std::string("RIFF\x10\0\0\0WEBP", 12), nullopt},  // too short for WebP
        {"\x89PN", nullopt},
        {R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", nullopt},
        {"BM\0\0", nullopt},
        {"", nullopt},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(image_data_url(bytes, 1000), expected) << bytes.size();

    const std::string at_limit = png + std::string(k_largest_preview_picture - png.size(), 'x');
    EXPECT_TRUE(image_data_url(at_limit, k_largest_preview_picture));
    EXPECT_FALSE(image_data_url(at_limit + "x", k_largest_preview_picture));
}

TEST(LinkPreviewRules, IconHosts) {
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string longest;  // 253 bytes in labels of 63
    while (longest.size() + 64 <= 253) longest += label63 + ".";
    longest += std::string(253 - longest.size(), 'b');
    const std::pair<std::string, Maybe> cases[] = {
        {"  Example.COM.. ", "example.com"},
        {"\u00a0docs.example.org\t", "docs.example.org"},
        {"a-b.example.com", "a-b.example.com"},
        {label63 + ".com", label63 + ".com"},
        {longest, longest},
        {longest + "b", nullopt},
        {label64 + ".com", nullopt},
        {"localhost", nullopt},
        {"example.com:8080", nullopt},
        {"under_score.example.com", nullopt},
        {"-lead.example.com", nullopt},
        {"trail-.example.com", nullopt},
        {".example.com", nullopt},
        {"a..example.com", nullopt},
        {"example.com/path", nullopt},
        {"b\u00fccher.example", nullopt},
        {"   ", nullopt},
        {"...", nullopt},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(normalise_icon_host(host), expected) << host;
}

// Links that are not social https links end before any lookup, let alone a connection.
TEST(LinkPreviewRules, RefusedLinksAreNeverLookedUp) {
    auto lookups = std::make_shared<std::atomic<int>>(0);
    LinkPreviewServices services;
    services.resolve = [lookups](const std::string&, std::uint16_t) -> Result<std::vector<search::IpAddress>> {
        ++*lookups;
        return fail("no lookups here");
    };
    for (const char* link : {"http://youtube.com/watch?v=1", "https://notyoutube.com/", "https://user:pw@youtube.com/",
                             "https://user@youtube.com/", "youtube.com/watch", "https://", "  ", "ftp://youtube.com/",
                             "https://142.250.1.1/", "https://[2001:4860::1]/"})
        EXPECT_EQ(link_preview(services, link), nullopt) << link;
    for (const char* host : {"localhost", "a_b.example.com", "example.com:443"})
        EXPECT_EQ(site_icon(services, host), nullopt) << host;
    EXPECT_EQ(lookups->load(), 0);
}

}  // namespace
}  // namespace brind::chrome
