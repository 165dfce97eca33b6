// The URL parser's own contract beyond the web-platform-tests data: the fault descriptions,
// bytes that are not UTF-8, the size refusal, host kinds, origins and parsing on many threads.

#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace url = brind::url;
using namespace std::string_literals;

namespace {

std::string href_of(std::string_view input) {
    auto u = url::parse(input);
    return u ? std::string(u->href()) : "failure: " + u.error().message();
}

}  // namespace

TEST(Url, EachFaultCarriesItsDescription) {
    const auto opaque_base = url::parse("mailto:someone@example.com");
    ASSERT_TRUE(opaque_base.has_value());
    struct Case {
        std::string input;
        const url::Url* base;
        std::string_view description;
    };
    const std::vector<Case> cases{
        {"https://", nullptr, url::k_empty_host},
        {"https://user@/x", nullptr, url::k_empty_host},
        {"https://xn--a.example/", nullptr, url::k_invalid_idn},
        {"https://example.com:65536/", nullptr, url::k_invalid_port},
        {"https://example.com:8o/", nullptr, url::k_invalid_port},
        {"https://1.2.3.256/", nullptr, url::k_invalid_ipv4},
        {"https://[1::2::3]/", nullptr, url::k_invalid_ipv6},
        {"https://[::1/", nullptr, url::k_invalid_ipv6},
        {"https://exa%23mple.org/", nullptr, url::k_invalid_domain_char},
        {"foo://exa[mple.org/", nullptr, url::k_invalid_domain_char},
        {"example.com/page", nullptr, url::k_relative_without_base},
        {"page.html", &*opaque_base, url::k_relative_with_opaque_base},
        {"//example.com/page", &*opaque_base, url::k_host_on_opaque_base},
    };
    for (const auto& c : cases) {
        const auto parsed = url::parse(c.input, c.base);
        ASSERT_FALSE(parsed.has_value()) << c.input << " parsed as " << parsed->href();
        EXPECT_EQ(parsed.error().message(), c.description) << c.input;
    }
    EXPECT_EQ(url::k_host_on_opaque_base, "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
}

TEST(Url, AnAddressLongerThanTheLimitIsRefused) {
    // The real limit is 4 GB; the same check with a small one.
    const std::string input = "https://example.com/abcdefghij";  // serialises to 30 bytes
    EXPECT_TRUE(url::detail::parse_with_limit(input, nullptr, 30).has_value());
    const auto refused = url::detail::parse_with_limit(input, nullptr, 29);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), url::k_too_long);
    // The limit is on the serialisation, not on the input: removed tabs do not count.
    EXPECT_TRUE(url::detail::parse_with_limit("https://example.com/\t\t\t\tabcdefghij", nullptr, 30));
}

TEST(Url, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    struct Case {
        std::string input;
        std::string href;
    };
    const std::vector<Case> cases{
        {"https://example.com/\xFF", "https://example.com/%EF%BF%BD"},
        {"https://example.com/?q=\xC3", "https://example.com/?q=%EF%BF%BD"},
        {"https://example.com/#\xE2\x82", "https://example.com/#%EF%BF%BD"},
        {"https://example.com/a\0b"s, "https://example.com/a%00b"},
        {"x:\xF0\x9F\x98", "x:%EF%BF%BD"},
        // A host is decoded after percent-decoding too; U+FFFD is no domain character.
        {"https://ex\xFF" "ample.com/", "failure: invalid international domain name"},
        {"https://%FF.com/", "failure: invalid international domain name"},
        {"https://a\0b/"s, "failure: invalid domain character"},
        // Trailing garbage that is C0 or space is stripped; a lone invalid byte is not.
        {"\x01 https://example.com/ \x1F", "https://example.com/"},
    };
    for (const auto& c : cases) EXPECT_EQ(href_of(c.input), c.href) << c.input;
}

TEST(Url, HostsAndSchemesOfEveryLengthAroundAWord) {
    // Hosts are read eight bytes at a time with the rest byte by byte: every length and every
    // position of a capital, a forbidden byte or a non-ASCII letter across two words.
    for (std::size_t n = 1; n <= 20; ++n) {
        std::string host(n, 'a');
        for (std::size_t i = 0; i < n; i += 2) host[i] = i % 4 == 0 ? 'B' : '-';
        std::string lower = host;
        for (char& c : lower) c = c == 'B' ? 'b' : c;
        EXPECT_EQ(href_of("https://" + host + ".Org/"), "https://" + lower + ".org/") << host;
        for (std::size_t i = 0; i < n; ++i) {
            std::string bad = host;
            bad[i] = '^';
            EXPECT_EQ(href_of("https://" + bad + "/"), "failure: invalid domain character") << bad;
            const std::string idn = host.substr(0, i) + "\xC3\xBC" + host.substr(i);
            const auto u = url::parse("https://" + idn + "/");
            ASSERT_TRUE(u.has_value()) << idn;
            EXPECT_TRUE(u->hostname().starts_with("xn--")) << idn << " gave " << u->hostname();
        }
    }
    // Schemes longer than a short string's own buffer.
    EXPECT_EQ(href_of("Materialized-View+X.Y://h/p"), "materialized-view+x.y://h/p");
    EXPECT_EQ(href_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:x"), "abcdefghijklmnopqrstuvwxyz:x");
}

TEST(Url, RunsEndAndAreEncodedAtEveryOffset) {
    // Runs of path, query, fragment and authority are scanned sixteen bytes at a time, the last
    // block overlapping the one before: a byte to encode or a delimiter at every offset of runs
    // of every length up to three blocks.
    for (std::size_t n = 1; n <= 48; ++n) {
        const std::string run(n, 'a');
        for (std::size_t i = 0; i < n; ++i) {
            const std::string before = run.substr(0, i), after = run.substr(i + 1);
            const std::string quote = before + "\"" + after, quoted = before + "%22" + after;
            EXPECT_EQ(href_of("https://h/" + quote), "https://h/" + quoted);
            EXPECT_EQ(href_of("https://h/?" + quote), "https://h/?" + quoted);
            EXPECT_EQ(href_of("https://h/#" + quote), "https://h/#" + quoted);
            EXPECT_EQ(href_of("x:" + before + "\x7F" + after), "x:" + before + "%7F" + after);
            EXPECT_EQ(href_of("https://h/" + before + "#" + after), "https://h/" + before + "#" + after);
            EXPECT_EQ(href_of("https://h/" + before + "?" + after), "https://h/" + before + "?" + after);
            EXPECT_EQ(href_of("https://h/" + before + "\\" + after), "https://h/" + before + "/" + after);
            EXPECT_EQ(href_of("https://" + before + ":1@h/"), "https://" + before + ":1@h/");
        }
        EXPECT_EQ(href_of("https://" + run + ":8080/"), "https://" + run + ":8080/");
        EXPECT_EQ(href_of("https://" + run + "@h/"), "https://" + run + "@h/");
    }
}

TEST(Url, HostKindsAndAbsentComponents) {
    struct Case {
        std::string input;
        url::HostType type;
    };
    const std::vector<Case> cases{
        {"http://EXAMPLE.com/", url::HostType::domain},
        {"http://0x7f.1/", url::HostType::ipv4},
        {"http://[::ffff:1.2.3.4]/", url::HostType::ipv6},
        {"git://example.com/repo", url::HostType::opaque},
        {"file:///etc/hosts", url::HostType::empty},
        {"file://localhost/etc/hosts", url::HostType::empty},
        {"mailto:someone@example.com", url::HostType::none},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.input);
        ASSERT_TRUE(u.has_value()) << c.input;
        EXPECT_EQ(u->host_type(), c.type) << c.input;
    }

    // A present but empty query or fragment differs from an absent one, though search and
    // hash show both as "".
    const auto marks = url::parse("a:b?#");
    const auto bare = url::parse("a:b");
    ASSERT_TRUE(marks && bare);
    EXPECT_EQ(marks->query(), std::optional<std::string_view>(""));
    EXPECT_EQ(marks->fragment(), std::optional<std::string_view>(""));
    EXPECT_EQ(bare->query(), std::nullopt);
    EXPECT_EQ(bare->fragment(), std::nullopt);
    EXPECT_EQ(marks->search(), "");
    EXPECT_EQ(marks->hash(), "");
    EXPECT_TRUE(marks->has_opaque_path());

    const auto full = url::parse("https://u:p@[::1]:8443/a/b?q=1#f");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->port_number(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(full->query(), std::optional<std::string_view>("q=1"));
    EXPECT_EQ(full->fragment(), std::optional<std::string_view>("f"));
    EXPECT_EQ(full->scheme(), "https");
    EXPECT_TRUE(full->is_special());
}

TEST(Url, OriginsAndTheirComparison) {
    const auto origin = [](std::string_view input) {
        auto u = url::parse(input);
        EXPECT_TRUE(u.has_value()) << input;
        return u ? u->origin() : url::Origin{};
    };
    EXPECT_EQ(origin("https://Example.COM:443/x").serialize(), "https://example.com");
    EXPECT_EQ(origin("http://[::1]:8080/").serialize(), "http://[::1]:8080");
    EXPECT_EQ(origin("blob:https://example.com:8443/uuid").serialize(), "https://example.com:8443");
    EXPECT_EQ(origin("blob:file:///x").serialize(), "null");
    EXPECT_EQ(origin("file:///etc/hosts").serialize(), "null");
    EXPECT_EQ(origin("about:blank").serialize(), "null");

    EXPECT_TRUE(url::same_origin(origin("https://example.com/a"), origin("https://EXAMPLE.com:443/b")));
    EXPECT_FALSE(url::same_origin(origin("https://example.com/"), origin("http://example.com/")));
    EXPECT_FALSE(url::same_origin(origin("https://example.com/"), origin("https://example.com:8443/")));
    EXPECT_FALSE(url::same_origin(origin("https://example.com/"), origin("https://www.example.com/")));
    // An opaque origin matches nothing, not even a copy of itself.
    const auto opaque = origin("data:text/plain,x");
    EXPECT_FALSE(url::same_origin(opaque, opaque));
}

TEST(Url, ParsesOnManyThreadsAtOnce) {
    // Each thread reuses its own scratch record; threads must never see each other's parts.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"HTTPS://User:Pass@Example.COM:443/a/./b/../c?q=1#f", "https://User:Pass@example.com/a/c?q=1#f"},
        {"file:///C|/x/../y", "file:///C:/y"},
        {"http://\xE2\x98\x95.example/", "http://xn--53h.example/"},
        {"git://host/repo.git", "git://host/repo.git"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
    };
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const auto& [input, href] = cases[static_cast<std::size_t>(i + t) % cases.size()];
                if (href_of(input) != href) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
