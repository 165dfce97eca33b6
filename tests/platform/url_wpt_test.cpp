// The URL parser against the web-platform-tests data in ../shared/testdata/wpt-url: every
// parsing case with all its accessor values, and every IDNA case through a URL's hostname.

#include "platform/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace url = brind::url;
using nlohmann::json;

namespace {

// The data sits beside the repository; BRIND_SHARED_TESTDATA in the environment points
// elsewhere (a git worktree has no shared/ beside it).
const std::filesystem::path k_data = [] {
    const char* env = std::getenv("BRIND_SHARED_TESTDATA");
    return std::filesystem::path(env && *env ? env : BRIND_SHARED_TESTDATA) / "wpt-url";
}();

// The file's object items (its string items are comments), or null when it is absent.
json load_cases(const std::string& name) {
    std::ifstream in(k_data / name);
    if (!in) return nullptr;
    json cases = json::array();
    for (auto& item : json::parse(in))
        if (item.is_object()) cases.push_back(std::move(item));
    return cases;
}

std::string accessor(const url::Url& u, const std::string& name) {
    if (name == "href") return std::string(u.href());
    if (name == "origin") return u.origin().serialize();
    if (name == "protocol") return std::string(u.protocol());
    if (name == "username") return std::string(u.username());
    if (name == "password") return std::string(u.password());
    if (name == "host") return std::string(u.host());
    if (name == "hostname") return std::string(u.hostname());
    if (name == "port") return std::string(u.port());
    if (name == "pathname") return std::string(u.pathname());
    if (name == "search") return std::string(u.search());
    return std::string(u.hash());
}

// Cases that expect an all-ASCII host with an "xn--" label that is not valid Punycode
// ("xn--", "xn--pokxncvks") to pass unchecked. toascii.json of the same snapshot expects
// "xn--" to fail, node's URL fails all of them, and so does domain to ASCII with
// IgnoreInvalidPunycode false, which this parser follows. They are checked to fail, so a
// change of that rule shows up here.
const std::set<std::string> k_ascii_ace_cases = {
    "http://a.b.c.xn--pokxncvks", "http://10.0.0.xn--pokxncvks", "http://a.b.c.XN--pokxncvks",
    "http://a.b.c.Xn--pokxncvks", "http://10.0.0.XN--pokxncvks", "http://10.0.0.xN--pokxncvks",
    "file://xn--/p", "https://xn--/",
};

}  // namespace

TEST(UrlWpt, EveryParsingCaseGivesTheExpectedComponents) {
    const json cases = load_cases("urltestdata.json");
    if (cases.is_null()) GTEST_SKIP() << "no web-platform-tests URL data at " << k_data;
    ASSERT_GT(cases.size(), 800u);
    for (const auto& c : cases) {
        const std::string input = c["input"];
        const bool has_base = c["base"].is_string();
        SCOPED_TRACE("input <" + input + "> base <" + (has_base ? c["base"].get<std::string>() : "") + ">");
        std::optional<url::Url> base;
        if (has_base) {
            auto b = url::parse(c["base"].get<std::string>());
            ASSERT_TRUE(b.has_value()) << "the base does not parse: " << b.error().message();
            base = std::move(*b);
        }
        const auto parsed = url::parse(input, base ? &*base : nullptr);
        if (c.value("failure", false) || k_ascii_ace_cases.contains(input)) {
            EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << "failed: " << parsed.error().message();
            continue;
        }
        for (const char* name : {"href", "origin", "protocol", "username", "password", "host",
                                 "hostname", "port", "pathname", "search", "hash"}) {
            if (!c.contains(name)) continue;
            EXPECT_EQ(accessor(*parsed, name), c[name].get<std::string>()) << name;
        }
        // A serialisation reads back as itself.
        const auto again = url::parse(parsed->href());
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->href(), parsed->href());
    }
}

TEST(UrlWpt, EveryIdnaCaseGivesTheExpectedHostname) {
    const json cases = load_cases("toascii.json");
    if (cases.is_null()) GTEST_SKIP() << "no web-platform-tests URL data at " << k_data;
    ASSERT_GT(cases.size(), 30u);
    for (const auto& c : cases) {
        const std::string input = c["input"];
        SCOPED_TRACE("host <" + input + ">");
        const auto parsed = url::parse("https://" + input + "/x");
        if (c["output"].is_null()) {
            EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << "failed: " << parsed.error().message();
            continue;
        }
        EXPECT_EQ(parsed->hostname(), c["output"].get<std::string>());
        EXPECT_EQ(parsed->host(), c["output"].get<std::string>());
    }
}
