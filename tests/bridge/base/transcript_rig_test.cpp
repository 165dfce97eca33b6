#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "driver_rig.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "sample_driver.hpp"

namespace brind::bridge::rig {
namespace {

namespace fs = std::filesystem;

const fs::path k_transcripts = fs::path(BRIND_BRIDGE_FIXTURES) / "transcripts";

TEST(TranscriptRig, ReplaysTheSampleTranscripts) {
    for (const char* name : {"sample_turn.jsonl", "sample_prompt_error.jsonl"}) {
        auto driver = make_sample_driver();
        EXPECT_TRUE(replay_transcript(*driver, k_transcripts / name)) << name;
    }
}

TEST(TranscriptRig, NamesTheFirstStepThatDiffers) {
    testing::TempDir tmp;
    const auto write = [&](const char* name, std::string_view text) {
        std::ofstream(tmp.path() / name) << text;
        return tmp.path() / name;
    };
    const std::pair<std::string, std::string> cases[] = {
        // The second prompt's id is wrong; the first step matches.
        {"{\"call\":\"prompt\",\"text\":\"a\"}\n"
         "{\"expect\":[{\"id\":\"bm-1\",\"method\":\"prompt\",\"params\":{\"text\":\"a\"}}]}\n\n"
         "{\"call\":\"prompt\",\"text\":\"b\"}\n"
         "{\"expect\":[{\"id\":\"bm-7\",\"method\":\"prompt\",\"params\":{\"text\":\"b\"}}]}\n",
         "line 4 (call prompt) differs\n  expected [{\"id\":\"bm-7\""},
        {"{\"child\":\"{}\"}\n{\"expect\":[{\"kind\":\"turn_done\"}]}\n", "line 1 (child line) differs"},
        {"{\"call\":\"reboot\"}\n", "line 1: not a transcript step"},
        {"{\"hex\":\"7g\"}\n", "line 1: not a transcript step"},
        {"{\"expect\":[]}\n", "line 1: nothing to expect of"},
        {"{\"call\":\"interrupt\"}\n[]\n", "line 2: not a JSON object"},
    };
    int n = 0;
    for (const auto& [text, message] : cases) {
        auto driver = make_sample_driver();
        const auto result = replay_transcript(*driver, write(("case" + std::to_string(n++)).c_str(), text));
        EXPECT_FALSE(result) << text;
        EXPECT_NE(std::string(result.message()).find(message), std::string::npos) << result.message();
    }
}

// line_tap in front of a real program: the streams pass through byte for byte and the log
// holds each line with its direction, in order of time per direction.
TEST(LineTap, PassesTheStreamsThroughAndLogsEveryLine) {
    testing::TempDir tmp;
    const fs::path log = tmp.path() / "tap.log";
    process::SpawnOptions options;
    options.argv = {BRIND_LINE_TAP, log.string(), "sh", "-c",
                    "while IFS= read -r l; do printf 'out:%s\\n' \"$l\"; printf 'err:%s\\n' \"$l\" >&2; done; "
                    "printf tail; exit 3"};
    options.in = process::SpawnOptions::Stdio::pipe;
    const std::string input = "first\n{\"id\":1}\nbad\xff\n";
    auto run = process::run(std::move(options), std::chrono::seconds(20), nullptr, 1 << 20, input);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->out, "out:first\nout:{\"id\":1}\nout:bad\xff\ntail");
    EXPECT_EQ(run->err, "err:first\nerr:{\"id\":1}\nerr:bad\xff\n");
    EXPECT_EQ(run->status.code, 3);

    auto text = files::read_file(log);
    ASSERT_TRUE(text);
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, double> last_time;
    for (std::string_view line : text::split(*text, "\n")) {
        if (line.empty()) continue;
        const auto record = nlohmann::json::parse(line);
        const std::string dir = record.at("dir");
        const double t = record.at("t");
        EXPECT_GE(t, last_time[dir]) << line;
        last_time[dir] = t;
        lines[dir].push_back(record.contains("hex") ? "hex:" + record.at("hex").get<std::string>()
                                                    : record.at("text").get<std::string>());
    }
    EXPECT_EQ(lines["in"], (std::vector<std::string>{"first", "{\"id\":1}", "hex:626164ff"}));
    EXPECT_EQ(lines["out"], (std::vector<std::string>{"out:first", "out:{\"id\":1}", "hex:6f75743a626164ff", "tail"}));
    EXPECT_EQ(lines["err"], (std::vector<std::string>{"err:first", "err:{\"id\":1}", "hex:6572723a626164ff"}));
}

TEST(LineTap, ReportsAProgramThatCannotStart) {
    testing::TempDir tmp;
    process::SpawnOptions options;
    options.argv = {BRIND_LINE_TAP, (tmp.path() / "tap.log").string(), (tmp.path() / "no-such-program").string()};
    auto run = process::run(std::move(options), std::chrono::seconds(20), nullptr);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 127);
    EXPECT_NE(run->err.find("no-such-program"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace brind::bridge::rig
