#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/base/driver_json.hpp"
#include "bridge/base/driver_paths.hpp"
#include "bridge/base/protocol_driver.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge::driver_contract_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// W holds a.txt, sub/, a link "out" to a folder outside, a link "back" to W/sub and a link
// "dangle" to a file outside that does not exist yet; W2 stands beside W.
class PathWithinFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(w_ / "sub");
        fs::create_directories(tmp_.path() / "W2");
        fs::create_directories(tmp_.path() / "outside");
        std::ofstream(w_ / "a.txt") << "a";
        fs::create_directory_symlink(tmp_.path() / "outside", w_ / "out");
        fs::create_directory_symlink("sub", w_ / "back");
        fs::create_symlink(tmp_.path() / "outside" / "new.txt", w_ / "dangle");
    }
    testing::TempDir tmp_;
    fs::path w_ = tmp_.path() / "W";
};

TEST_F(PathWithinFolder, JudgesEachPathAsTheTableSays) {
    const std::string w = w_.string();
    const std::pair<std::string, bool> cases[] = {
        {"a.txt", true},
        {"./a.txt", true},
        {"  a.txt\t", true},
        {w + "/a.txt", true},
        {w, true},
        {"sub/new.txt", true},        // not written yet, in an existing sub-folder
        {"sub/x/y/new.txt", true},    // several components still to come
        {"sub/../a.txt", false},      // climbs out and back in
        {"../W/a.txt", false},
        {tmp_.path().string() + "/W2/a.txt", false},  // W2 only begins with W's name
        {"/etc/passwd", false},
        {"", false},
        {"   ", false},
        {"C:", false},
        {"C:x", false},
        {"C:/x", true},  // a drive path with a separator is an ordinary name here
        {"\\a.txt", false},
        {"~", false},
        {"~/.bashrc", false},
        {" ~/.bashrc", false},
        {"$HOME/x", false},
        {"%APPDATA%\\x", false},
        {"out/f.txt", false},     // a link inside that leads out
        {"back/f.txt", true},     // a link inside that leads back inside
        {"dangle", false},        // a link to a file outside that is still to be made
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(path_within_folder(w, path), inside) << "path: " << path;
    EXPECT_FALSE(path_within_folder("", "a.txt"));
    EXPECT_FALSE(path_within_folder("", w + "/a.txt"));
    // The folder itself may be named through a link.
    fs::create_directory_symlink(w_, tmp_.path() / "w-link");
    EXPECT_TRUE(path_within_folder((tmp_.path() / "w-link").string(), w + "/sub/b.txt"));
    EXPECT_FALSE(path_within_folder((tmp_.path() / "w-link").string(), "out/f.txt"));
}

TEST_F(PathWithinFolder, ResolvesAsFarAsThePathExists) {
    EXPECT_EQ(resolve_path_lenient(w_ / "back" / "x" / "y.txt"), w_ / "sub" / "x" / "y.txt");
    EXPECT_EQ(resolve_path_lenient(w_ / "dangle"), tmp_.path() / "outside" / "new.txt");
    EXPECT_EQ(resolve_path_lenient(w_ / "a.txt"), w_ / "a.txt");
    // A loop of links is taken as it stands rather than followed for ever.
    fs::create_symlink(w_ / "loop2", w_ / "loop1");
    fs::create_symlink(w_ / "loop1", w_ / "loop2");
    EXPECT_EQ(resolve_path_lenient(w_ / "loop1" / "f"), w_ / "loop1" / "f");
    EXPECT_EQ(resolve_path_lenient("no-such-relative/x"), fs::path("no-such-relative/x"));
}

TEST(JsonValueText, GivesStringsBareAndTheRestAsCompactJson) {
    EXPECT_EQ(json_value_text(json("abc")), "abc");
    EXPECT_EQ(json_value_text(json(12)), "12");
    EXPECT_EQ(json_value_text(json(nullptr)), "null");
    EXPECT_EQ(json_value_text(json::parse(R"({"zeta": 1, "alpha": [true, "x"], "Mid": {"b": 2, "a": 1}})")),
              R"({"Mid":{"a":1,"b":2},"alpha":[true,"x"],"zeta":1})");
    EXPECT_EQ(json_value_text(json(-2.5)), "-2.5");
}

TEST(BridgeIdCounter, GivesEveryNumberOnceAcrossThreads) {
    bridge_id_counter().reset_for_tests();
    EXPECT_EQ(bridge_id_counter().take_id("acp-ready-"), "acp-ready-bm-1");
    EXPECT_EQ(bridge_id_counter().take_id(), "bm-2");
    constexpr int k_threads = 8, k_each = 2000;
    std::vector<std::vector<std::uint64_t>> taken(k_threads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < k_threads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < k_each; ++i) taken[t].push_back(bridge_id_counter().take());
            });
    }
    std::vector<std::uint64_t> all;
    for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{k_threads * k_each});
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 3) << "position " << i;
}

TEST(DriverOutputKinds, NumberEventsByTheirKindAndTheRestFrom23) {
    using agent::AgentEvent;
    EXPECT_EQ(output_kind(AgentEvent{"s", AgentEvent::AssistantChunk{"x", std::nullopt}}), 0u);
    EXPECT_EQ(output_kind(AgentEvent{"s", AgentEvent::Error{"m", "bridge_failed"}}), 22u);
    EXPECT_EQ(output_kind(PermissionRequest{}), 23u);
    EXPECT_EQ(output_kind(ModelList{}), 24u);
    EXPECT_EQ(output_kind(TurnDone{}), 27u);
    EXPECT_EQ(output_kind(Send{}), 29u);
    EXPECT_EQ(output_kind(Fatal{"x"}), k_last_output_kind);
    EXPECT_EQ(std::variant_size_v<DriverOutput>, 9u);
}

TEST(DriverModes, MapTheApprovalTexts) {
    EXPECT_EQ(mode_from_approval("full"), Mode::full);
    EXPECT_EQ(mode_from_approval("auto"), Mode::auto_);
    EXPECT_EQ(mode_from_approval("plan"), Mode::plan);
    EXPECT_EQ(mode_from_approval("ask"), Mode::ask);
    EXPECT_EQ(mode_from_approval("Full"), Mode::ask);
    EXPECT_EQ(mode_from_approval(""), Mode::ask);
    EXPECT_EQ(static_cast<int>(Mode::plan), 3);
}

// Every operation of a driver that throws from inside.
class ThrowingDriver final : public ProtocolDriver {
protected:
    [[noreturn]] static void fail() { (void)json("text").get<int>(); throw std::runtime_error("unreachable"); }
    std::vector<std::string> do_launch_args(const std::optional<std::string>&, Mode, const TurnSettings&) override { fail(); }
    SetupBatch do_open(std::string_view, const std::optional<std::string>&, Mode, const TurnSettings&) override { fail(); }
    DriverOutputs do_on_line(std::string_view) override { fail(); }
    SetupBatch do_apply_settings(const TurnSettings&, const TurnSettings&) override { fail(); }
    bool do_needs_restart(const TurnSettings&, const TurnSettings&) override { fail(); }
    std::vector<json> do_prompt(std::string_view, const TurnSettings&) override { throw std::bad_alloc(); }
    std::vector<json> do_interrupt() override { fail(); }
    json do_answer(std::string_view, bool, const json&) override { fail(); }
    std::optional<std::string> do_session_id() const override { fail(); }
};

TEST(ProtocolDriverContract, NothingThrowsOutOfAnOperation) {
    ThrowingDriver driver;
    EXPECT_TRUE(driver.launch_args("r", Mode::ask, {}).empty());
    EXPECT_EQ(driver.open("/w", std::nullopt, Mode::full, {}), SetupBatch{});
    EXPECT_TRUE(driver.on_line("{}").empty());
    EXPECT_EQ(driver.apply_settings({}, {}), SetupBatch{});
    EXPECT_TRUE(driver.needs_restart({}, {}));  // a fresh child is the safe answer
    EXPECT_TRUE(driver.prompt("p", {}).empty());
    EXPECT_TRUE(driver.interrupt().empty());
    EXPECT_TRUE(driver.answer("r1", true, json::object()).is_null());  // never a yes
    EXPECT_EQ(driver.session_id(), std::nullopt);
}

TEST(DriverJsonKit, ReadsCountsAsNonNegativeIntegersOnly) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"7", 7},
        {"18446744073709551615", UINT64_MAX},
        {"-1", std::nullopt},
        {"-0", 0},
        {"-32000.0", std::nullopt},
        {"2.5", std::nullopt},
        {"3.0", std::nullopt},
        {"1e3", std::nullopt},
        {"18446744073709551616", std::nullopt},  // 2^64 reads as a float
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [text, count] : cases) {
        const auto value = parse_driver_line(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(count_of(&*value), count) << text;
        EXPECT_EQ(count_or(&*value, 99), count.value_or(99)) << text;
    }
    EXPECT_EQ(count_of(nullptr), std::nullopt);
}

TEST(DriverJsonKit, ParsesEachLineStrictlyAfterRepairingItsText) {
    const std::pair<std::string, std::optional<json>> cases[] = {
        {R"({"a":1})", json{{"a", 1}}},
        {" \t{\"a\":[]}  ", json{{"a", json::array()}}},
        {"{\"t\":\"a\xff" "b\"}", json{{"t", "a\xEF\xBF\xBD" "b"}}},
        {"{\"t\":\"\xe2\x82\"}", json{{"t", "\xEF\xBF\xBD"}}},  // a character cut short
        {R"({"a":1,"a":2})", std::nullopt},                      // a key given twice
        {R"({} {})", std::nullopt},
        {"{\"t\":\"\xe2\x82", std::nullopt},  // the line cut inside a character
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"not json", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& [line, parsed] : cases) EXPECT_EQ(parse_driver_line(line), parsed) << line;
}

TEST(DriverJsonKit, WalksDottedPathsAndTellsTypesApart) {
    const json v = json::parse(R"({"a": {"b": {"c": 1, "s": "x", "f": false}}, "list": [1], "n": null})");
    EXPECT_EQ(find_path(v, ""), &v);
    ASSERT_NE(find_path(v, "a.b.c"), nullptr);
    EXPECT_EQ(*find_path(v, "a.b.c"), 1);
    EXPECT_EQ(find_path(v, "a.x"), nullptr);
    EXPECT_EQ(find_path(v, "a.b.c.d"), nullptr);
    EXPECT_EQ(find_path(v, "list.0"), nullptr);  // arrays are not walked into
    EXPECT_EQ(find_path(json("a"), "a"), nullptr);
    EXPECT_EQ(string_or(find_path(v, "a.b.s")), "x");
    EXPECT_EQ(string_or(find_path(v, "a.b.c"), "else"), "else");
    EXPECT_EQ(string_or(find_path(v, "n"), "else"), "else");
    EXPECT_EQ(string_or(nullptr, "else"), "else");
    EXPECT_EQ(string_of(find_path(v, "a.b.c")), nullptr);
    EXPECT_EQ(flag_of(find_path(v, "a.b.f")), false);
    EXPECT_EQ(flag_of(find_path(v, "a.b.c")), std::nullopt);
    EXPECT_EQ(ascii_lower("ÄBC-Def"), "Äbc-def");
    EXPECT_EQ(trim("\u00a0 x y\u3000\n"), "x y");
}

TEST(DriverJsonKit, SummaryLineIsTheFirstNonBlankLineCut) {
    const std::string long_line(300, 'x');
    std::string accents;
    for (int i = 0; i < 130; ++i) accents += "é";
    const std::pair<std::string, std::string> cases[] = {
        {"first\nsecond", "first"},
        {"\n  \t\n  third line  \nfourth", "third line"},
        {"\r\n\r\nafter carriage returns\r\n", "after carriage returns"},
        {"   ", ""},
        {"", ""},
        {long_line, std::string(120, 'x')},
        {accents, std::string(text::take_chars(accents, 120))},
    };
    for (const auto& [text, summary] : cases) EXPECT_EQ(summary_line(text), summary) << text;
    EXPECT_EQ(text::char_count(summary_line(accents)), 120u);
}

}  // namespace
}  // namespace brind::bridge::driver_contract_tests
