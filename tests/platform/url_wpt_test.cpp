// The URL parser against the web-platform-tests data in ../shared/testdata/wpt-url: every
// parsing case with all its accessor values, and every IDNA case through a URL's hostname.

#include "platform/process.hpp"
#include "platform/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Node 20's URL predates three rules of the standard that the WPT data above checks (and
// this parser follows): '^' is in the path percent-encode set; a space that ends an opaque
// path before '?' or '#' is written "%20"; and no relative input but a fragment resolves
// against a base with an opaque path. A difference that is exactly one of these is node's.
// Only the path is rewritten: the query and fragment follow the same rules in both.
bool explained_by_node_lag(const url::Url* base, const brind::Result<url::Url>& ours, const json& theirs) {
    if (!ours) return !theirs.is_null() && base && base->has_opaque_path();
    if (theirs.is_null()) return false;
    const std::string_view href = ours->href();
    const std::size_t path_start = static_cast<std::size_t>(ours->pathname().data() - href.data());
    std::string path = replace_all(std::string(ours->pathname()), "%5E", "^");
    const std::string_view after = href.substr(path_start + ours->pathname().size());
    if (ours->has_opaque_path() && !after.empty() && path.ends_with("%20"))
        path.replace(path.size() - 3, 3, " ");
    return std::string(href.substr(0, path_start)) + path + std::string(after) == theirs.get<std::string>();
}

// Inputs of the fixed mutation set where node 20's URL breaks the standard's dot-segment
// rules: a final ".." after a segment that starts with "." is kept, and "x:/.." loses the
// empty segment that the standard leaves in the path. Node's answer is excused only for
// these inputs and only when it is exactly the wrong one shown.
const std::map<std::string, std::string> k_node_dot_segment_faults = {
    {"http://example.com/foo/bar//.A/..", "http://example.com/foo/bar//.A/.."},
    {"data:/..", "data:"},
};

}  // namespace

// A few thousand mutations of the WPT inputs through node's URL and through this parser:
// the same href, or both refuse. Skipped where node is not installed.
TEST(UrlWpt, AgreesWithNodeOnMutatedInputs) {
    if (!std::filesystem::exists(k_data / "urltestdata.json"))
        GTEST_SKIP() << "no web-platform-tests URL data at " << k_data;
    brind::process::SpawnOptions node;
    node.argv = {"node", BRIND_SOURCE_DIR "/tests/platform/url_node_diff.mjs",
                 (k_data / "urltestdata.json").string(), std::getenv("BRIND_URL_DIFF_COUNT") ? std::getenv("BRIND_URL_DIFF_COUNT") : "4000"};
    node.err = brind::process::SpawnOptions::Stdio::Inherit;
    const auto run = brind::process::run(node, std::chrono::seconds(120), nullptr);
    if (!run) GTEST_SKIP() << "node is not installed: " << run.error().long_form();
    ASSERT_TRUE(run->status.success()) << run->status.to_string();

    std::istringstream lines(run->out);
    std::size_t checked = 0, mismatches = 0;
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
        if (same || explained_by_node_lag(base ? &*base : nullptr, ours, theirs)) continue;
        if (const auto fault = k_node_dot_segment_faults.find(input);
            fault != k_node_dot_segment_faults.end() && theirs == fault->second)
            continue;
        if (++mismatches <= 20)
            ADD_FAILURE() << "input " << json(input) << " base " << c["base"] << ": node "
                          << theirs << ", ours " << (ours ? json(std::string(ours->href())).dump() : "failure: " + ours.error().message());
    }
    EXPECT_GT(checked, 3000u);
    EXPECT_EQ(mismatches, 0u) << "of " << checked;
}
