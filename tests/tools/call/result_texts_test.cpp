#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"
#include "tools/call/result_texts.hpp"
#include "tools/call/shrink_json.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ActivityLine, ByToolName) {
    struct Case {
        std::string name;
        json result;
        std::string want;
    };
    const Case cases[] = {
        {"read_file", json::object(), "read ?"},
        {"read_file", json("not an object"), "read ?"},
        {"read_file", {{"path", 7}}, "read ?"},
        {"write_file", {{"path", "a.txt"}, {"written", -3}}, "wrote a.txt (0 bytes)"},
        {"write_file", {{"path", "a.txt"}, {"written", 12}}, "wrote a.txt (12 bytes)"},
        {"edit_file", {{"path", "a"}, {"replacements", 2}}, "edited a (2 replacement(s))"},
        {"list_dir", {{"entries", {1, 2}}}, "listed 2 entries"},
        {"glob", {{"matches", json::object()}}, "found 0 matches"},
        {"grep", {{"matches", {"a:1"}}}, "1 matches"},
        {"make_dir", {{"path", "d"}}, "created d"},
        {"delete_path", {{"path", "d"}}, "deleted d"},
        {"move_path", {{"from", "a"}, {"to", "b"}}, "moved a -> b"},
        {"copy_path", {{"from", "a"}}, "copied a -> ?"},
        {"run_command", {{"id", "job3"}}, "started in the background (job3)"},
        {"run_command", {{"id", 3}, {"exitCode", 0}}, "command finished"},
        // The background service gives `exitCode` once the command ended and no `running`.
        {"command_output", {{"running", true}, {"exitCode", 0}}, "still running"},
        {"command_output", json::object(), "still running"},
        {"command_output", {{"exitCode", 1}}, "background command ended"},
        {"command_output", {{"running", false}}, "background command ended"},
        {"command_stop", json::object(), "stopped the background command"},
        {"check_project", {{"passed", nullptr}}, "no checker for this project"},
        {"check_project", {{"passed", true}}, "the code compiles"},
        {"check_project",
         {{"passed", false}, {"checked", {{{"errors", {"e1"}}}, {{"errors", {"e2", "e3"}}}, 5}}},
         "found 3 errors"},
        {"check_project", {{"passed", false}, {"checked", {{{"tail", "x"}}}}}, "the check failed"},
        {"git_init", json::object(), "initialized git"},
        {"git_add_all", json::object(), "staged all changes"},
        {"git_commit", json::object(), "committed"},
        {"git_status", json::object(), "git status"},
        {"web_search", {{"results", {1, 2, 3}}}, "found 3 web results"},
        {"remember", {{"removed", nullptr}}, "forgot a note"},
        {"remember", {{"saved", false}}, "already remembered"},
        {"remember", {{"saved", 0}}, "saved to memory"},
        {"use_skill", {{"name", "pdf"}}, "opened the pdf skill"},
        {"use_skill", {{"name", 1}}, "opened a skill"},
        {"save_skill", {{"name", "deck"}}, "saved the deck skill"},
        {"save_skill", json::object(), "saved a skill"},
        {"update_plan",
         {{"items", {{{"status", "done"}}, {{"status", "done"}}, {{"status", "skipped"}}, {{"status", "pending"}}}},
          {"total", 4}},
         "plan: 2 of 4 done \u00B7 1 skipped"},
        {"update_plan", {{"finished", 3}, {"total", 5}}, "plan: 3 of 5 done"},
        {"update_plan", {{"items", {"done", {{"status", 1}}}}, {"finished", 9}, {"total", 2}}, "plan: 0 of 2 done"},
        {"view_image", {{"images", 2.5}}, "looked at 1 image(s)"},
        {"view_image", {{"images", 2}}, "looked at 2 image(s)"},
        {"view_image", json::object(), "looked at 1 image(s)"},
        {"watch_video", {{"frames", 8}}, "watched the video (8 frames)"},
        {"take_screenshot", {{"width", 1280}, {"height", 800.0}}, "captured 1280x800 screenshot"},
        {"knowledge_graph", {{"action", "path"}, {"text", "a"}, {"to", "b"}}, "knowledge graph: traced a \u2192 b"},
        {"knowledge_graph", {{"found", false}, {"text", "x"}}, "knowledge graph: nothing on x"},
        {"knowledge_graph", {{"action", "hubs"}}, "knowledge graph: mapped the project's hubs"},
        {"knowledge_graph", {{"action", "affected"}, {"text", "f.rs"}}, "knowledge graph: found what depends on f.rs"},
        {"knowledge_graph", {{"action", "explain"}, {"text", "f"}, {"found", "no"}}, "knowledge graph: explained f"},
        {"knowledge_graph", {{"action", "zap"}, {"text", "q"}}, "knowledge graph: looked up q"},
        {"knowledge_graph", json::object(), "knowledge graph: looked up "},
        {"pi_run", json::object(), "spawned sub agents"},
        {"pi_list", json::object(), "packages checked"},
        {"pi_install", {{"source", "npm:x"}}, "installed npm:x"},
        // Desktop and browser actions: the result's own line, else the browser's words.
        {"desktop_click", {{"ok", true}, {"did", "right click x2 at 640,400"}}, "right click x2 at 640,400"},
        {"desktop_type", {{"did", "typed 5 characters"}, {"element", "Search"}}, "typed 5 characters (Search)"},
        {"desktop_click", {{"did", "clicked “OK” in Save"}, {"element", "OK"}}, "clicked “OK” in Save"},
        {"desktop_click", {{"ok", true}, {"did", "  "}}, "desktop_click"},
        {"browser_click", {{"clicked", "button “Pay”"}, {"selector", "#pay"}}, "clicked button “Pay”"},
        {"browser_type", {{"typed", "hello"}, {"into", "input “q”"}}, "typed \"hello\" into input “q”"},
        {"browser_press", {{"pressed", "Enter"}}, "pressed Enter"},
        {"browser_navigate", {{"ok", true}, {"url", "https://example.com/a"}}, "at https://example.com/a"},
        {"browser_click", {{"did", "ran 2 step(s)"}, {"url", "https://x.test/"}}, "ran 2 step(s) · https://x.test/"},
        {"browser_screenshot", {{"path", "/s.png"}, {"width", 800}, {"height", 600}}, "captured 800x600 screenshot"},
        {"browser_click", {{"ok", true}}, "browser_click"},
        {"generate_image", {{"ok", true}}, "generate_image"},
        {"read_file ", {{"path", "a"}}, "read_file "},
        {"Read_file", {{"path", "a"}}, "Read_file"},
        {"mcp__srv__t", json::object(), "mcp__srv__t"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_tool_result(c.name, c.result), c.want) << c.name << c.result;

    ConnectorToolNamer namer = [](std::string_view name) {
        return std::pair<std::string, std::string>("Files (" + std::string(name) + ")", "read");
    };
    EXPECT_EQ(summarize_tool_result("mcp__srv__read", json::object(), namer), "Files (mcp__srv__read): read");
}

TEST(FailureOutcome, LabelAndOuterMessage) {
    const std::pair<std::string, std::string> labels[] = {
        {"pi_run", "delegation"},           {"pi_list", "package check"},       {"pi_install", "package install"},
        {"web_search", "search"},           {"generate_image", "image generation"},
        {"generate_video", "video generation"}, {"read_file ", "read_file "},
    };
    for (const auto& [name, label] : labels) EXPECT_EQ(failure_label(name), label);

    const Error chained = Error("Permission denied (os error 13)").context("write /p/a.txt");
    EXPECT_EQ(failure_outcome("write_file", chained),
              (ToolOutcome{"write_file failed: write /p/a.txt", "ERROR: write /p/a.txt", std::nullopt, false}));
    EXPECT_EQ(tool_outcome("generate_image", Result<json>(std::unexpected(Error("describe what to make in prompt")))),
              (ToolOutcome{"image generation failed: describe what to make in prompt",
                           "ERROR: describe what to make in prompt", std::nullopt, false}));
}

TEST(SuccessOutcome, CompactContentAndPrettyDetail) {
    const json result = {{"path", "a"}, {"ok", true}, {"list", json::array()}, {"n", 1.5}};
    EXPECT_EQ(success_outcome("read_file", result),
              (ToolOutcome{"read a", R"({"list":[],"n":1.5,"ok":true,"path":"a"})",
                           "{\n  \"list\": [],\n  \"n\": 1.5,\n  \"ok\": true,\n  \"path\": \"a\"\n}", true}));
    // Invalid UTF-8 is repaired, one replacement for each invalid part, keys included.
    const json broken = {{"text", "a\xff" "b\xe2\x82"}, {"k\xc3", 1}};
    const std::string fffd(text::k_replacement_utf8);
    EXPECT_EQ(result_content(broken), "{\"k" + fffd + "\":1,\"text\":\"a" + fffd + "b" + fffd + "\"}");
    EXPECT_EQ(render_result_detail(broken), "{\n  \"k" + fffd + "\": 1,\n  \"text\": \"a" + fffd + "b" + fffd + "\"\n}");
}

TEST(ResultDetail, KeptShrunkOrCutAt4000Characters) {
    // {"text": s} is written with 16 characters around s; the counts are characters, not bytes.
    const json at_limit = {{"text", repeat("\u00E9", 3984)}};
    EXPECT_EQ(render_result_detail(at_limit), "{\n  \"text\": \"" + repeat("\u00E9", 3984) + "\"\n}");

    const std::string over = render_result_detail(json{{"text", repeat("\u00E9", 3985)}});
    EXPECT_NE(over.find("(1585 characters cut here)"), std::string::npos) << over.substr(0, 100);
    EXPECT_LE(text::char_count(over), k_detail_max_chars);

    // Two strings of 2,000: the first limit changes nothing, the second brings it under.
    const json two = {{"a", repeat("x", 2000)}, {"b", repeat("y", 2000)}};
    const std::string at_1600 = render_result_detail(two);
    EXPECT_EQ(at_1600, render_result_detail(shrink_json(two, 1600)));
    EXPECT_NE(at_1600.find("(400 characters cut here)"), std::string::npos);

    // Many short values: no shrink helps, so the pretty text is cut.
    json numbers = json::array();
    for (int i = 0; i < 2000; ++i) numbers.push_back(i);
    const std::string whole = "[\n  0,\n  1,\n  2";
    const std::string cut = render_result_detail(numbers);
    EXPECT_EQ(cut.substr(0, whole.size()), whole);
    EXPECT_TRUE(cut.ends_with("\n... (truncated)"));
    EXPECT_EQ(text::char_count(cut), k_detail_max_chars + 16);
}

TEST(ShrinkJson, CutsLongStringsAndKeepsProtectedValues) {
    const std::string plain = repeat("a", 5000) + repeat("b", 5000);
    EXPECT_EQ(shrink_text(plain, 2400),
              repeat("a", 600) + "\n... (7600 characters cut here) ...\n" + repeat("b", 1800));

    // 100 lines of 99 characters and a line feed: the head ends on its last whole line (its
    // line feed dropped), the tail starts on a whole line.
    std::string log;
    for (int i = 0; i < 100; ++i) log += std::string(99, static_cast<char>('A' + i % 26)) + "\n";
    const std::string shrunk = shrink_text(log, 2400);
    EXPECT_EQ(shrunk, log.substr(0, 599) + "\n... (7700 characters cut here) ...\n" + log.substr(8300));

    EXPECT_EQ(shrink_text(repeat("x", 2400), 2400), repeat("x", 2400));
    // Characters, not bytes: ten two-byte letters at a limit of 8.
    EXPECT_EQ(shrink_text(repeat("\u00E9", 10), 8),
              repeat("\u00E9", 2) + "\n... (2 characters cut here) ...\n" + repeat("\u00E9", 6));
    // Below 4 the head is empty.
    EXPECT_EQ(shrink_text("abcdefgh", 3), "\n... (5 characters cut here) ...\nfgh");

    const std::string long_text = repeat("z", 5000);
    const json value = {{"url", long_text},
                        {"path", {{"content", long_text}}},
                        {"text", long_text},
                        {"list", {long_text, 1, true, nullptr, json::object(), json::array()}}};
    const json got = shrink_json(value, 300);
    EXPECT_EQ(got["url"], long_text);
    EXPECT_EQ(got["path"]["content"], long_text);
    EXPECT_EQ(got["text"], shrink_text(long_text, 300));
    EXPECT_EQ(got["list"], (json{shrink_text(long_text, 300), 1, true, nullptr, json::object(), json::array()}));
}

}  // namespace
}  // namespace brind::tools
