// The CLI transcript, with a stand-in CLI package installed by npm into a scratch prefix.

#include "jobs/cli_transcript.hpp"

#include <gtest/gtest.h>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "jobs/terminal_programs.hpp"
#include "platform/process.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Transcript : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new brind::testing::TempDir("brind-cli-prefix");
        const fs::path pack = prefix_->path() / "pack";
        fs::create_directories(pack);
        auto packed = process::run({.argv = {"npm", "pack", "--silent", "--pack-destination", pack.string(), BRIND_CLI_FIXTURE}},
                                    std::chrono::seconds(120), nullptr);
        if (!packed || !packed->status.success()) return;
        const std::string tarball = (pack / std::string(text_trim(packed->out))).string();
        auto installed = process::run({.argv = {"npm", "install", "-g", "--offline", "--no-audit", "--no-fund", "--prefix",
                                                prefix_->path().string(), tarball}},
                                      std::chrono::seconds(120), nullptr);
        installed_ = installed && installed->status.success();
    }
    // The installed prefix is a few megabytes: it goes with the suite.
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    static std::string text_trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    void SetUp() override {
        if (!installed_) GTEST_SKIP() << "npm could not install the stand-in CLI";
        env_.set("NPM_CONFIG_PREFIX", prefix_->path().c_str());
        env_.set("HOME", home_.path().c_str());
        env_.set("NODE_OPTIONS", "--no-such-option-of-node");
        set_login_shell_path_for_tests("/usr/bin:/bin");
    }
    Result<std::string> transcript(const char* mode, std::chrono::milliseconds limit = k_cli_answer_limit) {
        env_.set("BRIND_FIXTURE_CLI", mode);
        return term_cli_transcript_blocking(folder_.path(), limit);
    }

    static inline brind::testing::TempDir* prefix_ = nullptr;
    static inline bool installed_ = false;
    brind::testing::ScopedEnv env_;
    brind::testing::TempDir home_{"brind-cli-home"};
    brind::testing::TempDir folder_{"brind-cli-folder"};
};

TEST_F(Transcript, TheNewestSessionAsMarkdown) {
    auto text = transcript("warn");
    ASSERT_TRUE(text) << text.error().long_form();
    EXPECT_EQ(*text,
              "# Parser work\n\nHanded over from the BRINDLEMARSH CLI.\n\n## You\n\nBuild the parser\n\n"
              "## BRINDLEMARSH CLI\n\nFirst part.\n\nSecond part.\n");
    auto untitled = transcript("notitle");
    ASSERT_TRUE(untitled);
    EXPECT_TRUE(untitled->starts_with("# CLI session\n\n"));
}

TEST_F(Transcript, Refusals) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", "No CLI session here yet - chat in the CLI first."},
        {"badid", "The CLI gave an unexpected session id."},
        {"slashid", "The CLI gave an unexpected session id."},
        {"synthetic", "That CLI session has no conversation yet."},
        {"huge", "The CLI could not export the session."},
    };
    for (const auto& [mode, message] : cases) {
        auto text = transcript(mode);
        ASSERT_FALSE(text) << mode;
        EXPECT_EQ(text.error().message(), message) << mode;
    }
    auto hung = transcript("hang", std::chrono::milliseconds(1500));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "The CLI took too long to answer.");
}

TEST_F(Transcript, ALongTranscriptKeepsItsEnd) {
    auto text = transcript("big");
    ASSERT_TRUE(text) << text.error().long_form();
    EXPECT_EQ(text->size(), k_transcript_bytes);
    EXPECT_TRUE(text->ends_with("y\n"));
    EXPECT_FALSE(text->starts_with("# "));
}

TEST_F(Transcript, ACliInsideTheFolderIsNeverRun) {
    env_.set("NPM_CONFIG_PREFIX", nullptr);
    auto text = transcript("warn");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "The BRINDLEMARSH CLI is not installed.");
    env_.set("NPM_CONFIG_PREFIX", prefix_->path().c_str());
    auto inside = term_cli_transcript_blocking(prefix_->path(), k_cli_answer_limit);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message(), "The BRINDLEMARSH CLI is not installed.");
}

TEST(TranscriptJson, FirstValueSkipsWhatComesBeforeAndRefusesWhatComesAfter) {
    const std::pair<std::string, std::optional<json>> cases[] = {
        {"warning [x] then [1,2]\n", json::array({1, 2})},
        {"[1] trailing", std::nullopt},
        {"{\"a\": {\"b\": []}}  \r\n\t", json{{"a", {{"b", json::array()}}}}},
        {"no json here", std::nullopt},
        {"[] {} ", json::object()},
        {"{\"a\": 1, \"a\": 2}", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(first_json_value(text), value) << text;
    // A five-megabyte value with text after it is read once, not once per bracket inside it.
    std::string big = "[";
    for (int i = 0; i < 250'000; ++i) big += "[1,{\"k\":[2]}],";
    big += "0] and then some text";
    EXPECT_EQ(first_json_value(big), std::nullopt);
}

}  // namespace
}  // namespace brind::jobs
