// The URL parser against the web-platform-tests data in ../shared/testdata/wpt-url: every
// parsing case with all its accessor values, and every IDNA case through a URL's hostname.

#include "platform/process.hpp"
#include "platform/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// Node 20's URL predates rules of the standard that the WPT data above checks (and this
// parser follows), and slips on some dot segments and punycode labels. A difference that is
// exactly one of these is node's:
// - '^' is in the path percent-encode set;
// - a space that ends an opaque path before '?' or '#' is written "%20";
// - no relative input but a fragment resolves against a base with an opaque path;
// - ".." removes the segment before it even when that starts with a dot ("/a/.b/.." is
//   "/a/"), so a serialised list path never holds a ".." segment;
// - the empty segment that a final ".." leaves stays ("x:/.." is "x:/", not "x:");
// - an "xn--" label must decode to a valid label (UTS #46: not all ASCII, Bidi rule kept):
//   node lets some through ("xn----").
bool explained_by_node_lag(const url::Url* base, const brind::Result<url::Url>& ours, const json& theirs) {
    if (!ours) {
        if (theirs.is_null()) return false;
        if (base && base->has_opaque_path()) return true;
        const auto node = url::parse(theirs.get<std::string>());
        return ours.error().message() == url::k_invalid_idn && !node &&
               theirs.get<std::string>().find("xn--") != std::string::npos;
    }
    if (theirs.is_null()) return false;
    const std::string node = theirs.get<std::string>();
    const std::string_view node_path_part = std::string_view(node).substr(0, node.find_first_of("?#"));
    if (!ours->has_opaque_path() &&
        (node_path_part.ends_with("/..") || node_path_part.find("/../") != std::string_view::npos))
        return true;
    const std::string_view href = ours->href();
    const std::size_t path_start = static_cast<std::size_t>(ours->pathname().data() - href.data());
    const std::string before(href.substr(0, path_start));
    const std::string after(href.substr(path_start + ours->pathname().size()));
    if (!ours->is_special() && ours->pathname() == "/" && node == before + after) return true;
    std::string path = replace_all(std::string(ours->pathname()), "%5E", "^");
    if (ours->has_opaque_path() && !after.empty() && path.ends_with("%20"))
        path.replace(path.size() - 3, 3, " ");
    return before + path + after == node;
}

}  // namespace

// A few thousand mutations of the WPT inputs through node's URL and through this parser:
// the same href, or both refuse. Skipped where node is not installed.
TEST(UrlWpt, AgreesWithNodeOnMutatedInputs) {
    if (!std::filesystem::exists(k_data / "urltestdata.json"))
        GTEST_SKIP() << "no web-platform-tests URL data at " << k_data;
    brind::process::SpawnOptions node;
    node.argv = {"node", BRIND_SOURCE_DIR + "/tests/platform/url_node_diff.mjs",
                 (k_data / "urltestdata.json").string(), "4000"};
    node.err = brind::process::SpawnOptions::Stdio::inherit;
    const auto run = brind::process::run(node, std::chrono::seconds(120), nullptr);
    if (!run) GTEST_SKIP() << "node is not installed: " << run.error().long_form();
    ASSERT_TRUE(run->status.success()) << run->status.to_string();

    std::istringstream lines(run->out);
    std::size_t checked = 0, mismatches = 0, node_lags = 0;
    for (std::string line; std::getline(lines, line);) {
        const json c = json::parse(line);
        const std::string input = c["input"];
        std::optional<url::Url> base;
        if (c["base"].is_string()) {
            auto b = url::parse(c["base"].get<std::string>());
            ASSERT_TRUE(b.has_value()) << "base " << c["base"];
            base = std::move(*b);
        }
        const auto ours = url::parse(input, base ? &*base : nullptr);
        const json theirs = c["href"];
        ++checked;
        const bool same = theirs.is_null() ? !ours : ours && ours->href() == theirs.get<std::string>();
        if (same) continue;
        if (explained_by_node_lag(base ? &*base : nullptr, ours, theirs)) {
            ++node_lags;
            continue;
        }
        if (++mismatches > 20) continue;
        const std::string mine =
            ours ? json(std::string(ours->href())).dump() : "failure: " + ours.error().message();
        ADD_FAILURE() << "input " << json(input) << " base " << c["base"] << ": node " << theirs
                      << ", ours " << mine;
    }
    std::printf("%zu inputs, %zu differences where node 20 is behind the standard\n", checked, node_lags);
    EXPECT_GT(checked, 3000u);
    EXPECT_EQ(mismatches, 0u) << "of " << checked;
}
