#include "agent/step/tool_handoff.hpp"

#include <gtest/gtest.h>

#include "fixtures/scoped_env.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

TEST(RewriteMediaPaths, MediaToolsOnly) {
    testing::ScopedEnv env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", "/home/u");
    const std::filesystem::path base = "/work/p";
    EXPECT_EQ(rewrite_media_paths("view_image", {{"path", "shots/a.png"}, {"zoom", 2}}, base),
              (json{{"path", "/work/p/shots/a.png"}, {"zoom", 2}}));
    EXPECT_EQ(rewrite_media_paths("view_image", {{"path", "/tmp/a.png"}}, base), (json{{"path", "/tmp/a.png"}}));
    EXPECT_EQ(rewrite_media_paths("view_image", {{"path", "   "}}, base), (json{{"path", "   "}}));
    EXPECT_EQ(rewrite_media_paths("watch_video", {{"paths", json::array({"a.mp4", 3, "~/b.mp4"})}}, base),
              (json{{"paths", json::array({"/work/p/a.mp4", 3, "/home/u/b.mp4"})}}));
    EXPECT_EQ(rewrite_media_paths("generate_image", {{"image", " ref.png "}, {"prompt", "x.png"}}, base),
              (json{{"image", "/work/p/ref.png"}, {"prompt", "x.png"}}));
    EXPECT_EQ(rewrite_media_paths("read_file", {{"path", "a.png"}}, base), (json{{"path", "a.png"}}));
    EXPECT_EQ(rewrite_media_paths("view_image", json("a.png"), base), json("a.png"));
}

TEST(ReferenceImageOfCall, GenerateImageWithANonBlankImage) {
    EXPECT_EQ(reference_image_of_call("generate_image", {{"image", " ref.png "}}), "ref.png");
    EXPECT_EQ(reference_image_of_call("generate_image", {{"image", "   "}}), std::nullopt);
    EXPECT_EQ(reference_image_of_call("generate_image", {{"prompt", "cat"}}), std::nullopt);
    EXPECT_EQ(reference_image_of_call("view_image", {{"image", "ref.png"}}), std::nullopt);
}

TEST(RememberSearchUrls, CollectsUrlAndLinkTextsAnywhere) {
    approval::LinkGuard guard(std::vector<std::string>{}, false);
    remember_search_urls(guard, json::parse(R"({"results":[{"url":"https://a.example/p#x","title":"A"},
        {"link":"http://b.example/"},{"url":{"link":"https://nested.example"}},{"url":"ftp://c.example"},
        {"text":"https://not-a-key.example"}]})"));
    EXPECT_EQ(guard.links(),
              (std::set<std::string>{"https://a.example/p", "http://b.example", "https://nested.example"}));
}

TEST(RunOnBlockingPool, OutcomeOrFailureText) {
    auto ok = run_on_blocking_pool([] { return tools::ToolOutcome{"Read", "text", std::nullopt, true}; });
    auto result = ok->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "text");
    auto thrown = run_on_blocking_pool([]() -> tools::ToolOutcome { throw std::runtime_error("disk gone"); });
    EXPECT_EQ(thrown->wait().error(), "disk gone");
}

}  // namespace
}  // namespace brind::agent
