#include "media/generate_media.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/scoped_env.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "media/media_stand_in.hpp"
#include "media/picture_fixtures.hpp"
#include "media/studio_catalogue.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t k_now_ms = 1'750'000'000'500ULL;  // 1750000000 s

TEST(GenerateNames, SlugsTakeSixAsciiWordsInLowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hero background 2!", "hero-background-2"},
        {"A cat, a dog and 3 birds on a roof", "a-cat-a-dog-and-3"},
        {"\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1", "generated"},
        {"Caf\xc3\xa9", "caf"},
        {"", "generated"},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(slug_words(text), slug) << text;
}

TEST(GenerateNames, ClipLengthsAreWholeSeconds) {
    const std::pair<json, std::uint64_t> cases[] = {
        {7.9, 7}, {-3, 0}, {-3.5, 0}, {-0.0, 0}, {8, 8}, {1e30, std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& [value, want] : cases) EXPECT_EQ(whole_seconds(value), want) << value.dump();
}

TEST(GenerateNames, WithoutAProjectFilesGoToThePicturesFolder) {
    testing::TempDir home("brind-gen-home");
    testing::ScopedEnv env;
    env.set("HOME", home.path().c_str());
    env.set("USERPROFILE", "/nowhere");
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(media_output_folder(std::nullopt).value(), home.path() / "Pictures" / "BRINDLEMARSH");
    fs::create_directories(home.path() / ".config");
    testing::write_bytes(home.path() / ".config" / "user-dirs.dirs", "# made by xdg-user-dirs\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(media_output_folder(std::nullopt).value(), home.path() / "Bilder" / "BRINDLEMARSH");
    EXPECT_TRUE(fs::is_directory(home.path() / "Bilder" / "BRINDLEMARSH"));
    EXPECT_EQ(media_output_folder(home.path().string()).value(), home.path() / "generated");
    env.set("HOME", nullptr);
    const auto none = media_output_folder(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no folder to save into");
}

// Calls on a project folder against the stand-in, on a manual clock (pauses are free) with an
// empty, fresh catalogue unless a test stores servers.
class Generate : public ::testing::Test {
protected:
    Generate() {
        reset_media_state_for_tests();
        store_catalogue_for_tests(json::array(), clock.mono());
    }
    ~Generate() override {
        EXPECT_TRUE(brind::testing::eventually([] { return !catalogue_refresh_running(); }));
        reset_media_state_for_tests();
    }
    Result<json> run(const std::string& tool, json args) {
        return tool_generate_media(stand_in.service(), tool, args, root.path().string(), stop);
    }
    void serve(const std::string& name, const std::string& bytes) { stand_in.serve_file(name, bytes); }
    // A video poll that answers the replies in turn.
    void video_started() {
        stand_in.answer("video", {{"status_url", "s"}, {"response_url", "r"}, {"seconds", 8}, {"from_photo", "yes"}});
    }
    void studio(const json& makes) {
        store_catalogue_for_tests(json::array({{{"label", "Studio One"}, {"makes", makes},
                                                {"models", {{{"id", "A"}, {"kind", "image"}}, {{"id", "A/edit"}, {"kind", "image"}}}}}}),
                                  clock.mono());
    }
    fs::path generated(const std::string& name) const { return root.path() / "generated" / name; }

    testing::ScopedManualClock clock{k_now_ms};
    testing::TempDir root{"brind-generate"};
    testing::MediaStandIn stand_in;
    runtime::CancelToken stop = runtime::make_cancel_token();
};

TEST_F(Generate, APictureDeliveredAsJpegIsSavedAsPng) {
    const fs::path photo = root.path() / "p.jpg";
    if (!testing::make_photo(photo, 64, 48)) GTEST_SKIP() << "ffmpeg is not installed";
    serve("pic", testing::read_bytes(photo));
    stand_in.answer("image", {{"url", stand_in.link("pic")}, {"width", 64}});
    const auto r = run("generate_image", {{"prompt", "  A red fox  "}, {"name", "  "}, {"size", "wide"}});
    ASSERT_TRUE(r) << r.error().message();
    const fs::path saved = generated("a-red-fox-1750000000.png");
    EXPECT_EQ((*r)["path"], saved.string());
    const std::string bytes = testing::read_bytes(saved);
    EXPECT_TRUE(bytes.starts_with("\x89PNG"));
    EXPECT_EQ((*r)["bytes"], bytes.size());
    EXPECT_EQ((*r)["width"], 64);
    EXPECT_EQ((*r)["height"], nullptr);
    EXPECT_EQ((*r)["note"], k_picture_note);
    EXPECT_EQ((*r)["attachNote"], k_self_check_note);
    EXPECT_EQ(stand_in.requests("image")[0].body, (json{{"action", "image"}, {"prompt", "A red fox"}, {"size", "wide"}}));
}

TEST_F(Generate, TwoCallsWithOneNameInOneSecondMakeTwoFiles) {
    serve("one", testing::png_bytes(testing::solid_picture(2, 2, {1, 1, 1, 255})));
    stand_in.answer("image", {{"url", stand_in.link("one")}});
    const json args = {{"prompt", "x"}, {"name", "Hero background 2!"}};
    const auto first = run("generate_image", args);
    const auto second = run("generate_image", args);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["path"], generated("hero-background-2-1750000000.png").string());
    EXPECT_EQ((*second)["path"], generated("hero-background-2-1750000000-2.png").string());
}

TEST_F(Generate, ArgumentsAndStartingPicturesAreCheckedFirst) {
    testing::write_bytes(root.path() / "anim.gif", "GIF89a-not-for-us");
    testing::write_bytes(root.path() / "start.png", testing::png_bytes(testing::solid_picture(4, 4, {5, 5, 5, 255})));
    serve("one", testing::png_bytes(testing::solid_picture(2, 2, {1, 1, 1, 255})));
    stand_in.answer("edit", {{"url", stand_in.link("one")}});
    struct Case {
        const char* tool;
        json args;
        std::string error;  // "" for success
    };
    const Case cases[] = {
        {"generate_image", {{"prompt", " "}, {"name", "n"}}, "describe what to make in prompt"},
        {"generate_image", {{"prompt", 5}}, "describe what to make in prompt"},
        {"generate_image", {{"prompt", "p"}, {"image", "anim.gif"}}, "the picture to animate must be a PNG or JPEG file"},
        {"generate_video", {{"prompt", "p"}, {"image", "anim.gif"}}, "the picture to animate must be a PNG or JPEG file"},
        {"generate_image", {{"prompt", "p"}, {"image", "gone.png"}}, "could not read the picture at gone.png: No such file or directory"},
        {"generate_audio", {{"prompt", "p"}}, "unknown media tool generate_audio"},
        {"generate_image", {{"prompt", "p"}, {"image", " start.png "}}, ""},
    };
    for (const auto& c : cases) {
        const auto r = run(c.tool, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.args.dump();
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        }
    }
    // The relative picture was read from the project.
    const auto sent = stand_in.requests("edit");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::decode_data_url(sent[0].body["image"]).width, 4u);
}

TEST_F(Generate, AVideoCompletedOnTheFirstPollIsSavedAfterOnePause) {
    video_started();
    stand_in.answer("video_status", {{"status", "COMPLETED"}, {"url", stand_in.link("clip")}, {"duration", 8.5}, {"width", 1280}});
    serve("clip", "MP4BYTES");
    const auto r = run("generate_video", {{"prompt", "waves"}, {"seconds", 7.9}, {"aspect", "9:16"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(clock.slept(), k_video_poll_pause);
    EXPECT_EQ(*r, (json{{"path", generated("waves-1750000000.mp4").string()}, {"width", 1280}, {"height", nullptr},
                        {"seconds", 8.5}, {"bytes", 8}, {"seconds_taken", 4}, {"note", k_video_note}}));
    EXPECT_EQ(stand_in.requests("video")[0].body,
              (json{{"action", "video"}, {"prompt", "waves"}, {"seconds", 7}, {"aspect", "9:16"}}));
    EXPECT_EQ(stand_in.requests("video_status")[0].body,
              (json{{"action", "video_status"}, {"status_url", "s"}, {"response_url", "r"}, {"seconds", 8}, {"from_photo", false}}));
    // -3 seconds are sent as 0, seconds as a text not at all.
    ASSERT_TRUE(run("generate_video", {{"prompt", "a"}, {"seconds", -3}}));
    EXPECT_EQ(stand_in.requests("video")[1].body["seconds"], 0);
    ASSERT_TRUE(run("generate_video", {{"prompt", "b"}, {"seconds", "7"}}));
    EXPECT_FALSE(stand_in.requests("video")[2].body.contains("seconds"));
}

// A poll lost on the way does not abandon a paid job; a refusal does, and so do three lost in a row.
TEST_F(Generate, LostPollsAreAskedAgainButRefusalsEndTheJob) {
    video_started();
    serve("clip", "MP4");
    const json done = {{"status", "COMPLETED"}, {"url", stand_in.link("clip")}};
    auto lost = std::make_shared<std::atomic<int>>(0);
    auto polls = std::make_shared<std::atomic<int>>(0);
    stand_in.on("video_status", [=](const json&, httplib::Response& res) {
        ++*polls;
        if (lost->load() > 0) {
            --*lost;
            res.set_content_provider(500, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("{\"sta", 5);
                return false;
            });
            return;
        }
        res.set_content(done.dump(), "application/json");
    });
    *lost = 1;
    EXPECT_TRUE(run("generate_video", {{"prompt", "p"}}));
    EXPECT_EQ(polls->load(), 2);
    *lost = 3;
    *polls = 0;
    const auto gave_up = run("generate_video", {{"prompt", "p"}});
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(polls->load(), 3);

    stand_in.answer_in_turn("video_status", {{500, {{"message", "the job was refused"}}}});
    const auto refused = run("generate_video", {{"prompt", "p"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the job was refused");
    stand_in.answer_in_turn("video_status", {{200, {{"status", "IN_QUEUE"}}}, {200, {{"status", "FAILED"}}}});
    const auto failed = run("generate_video", {{"prompt", "p"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the video could not be made");
}

TEST_F(Generate, AVideoEndsOnAStopWithinOnePauseAndAfterItsTimeLimit) {
    video_started();
    auto polls = std::make_shared<std::atomic<int>>(0);
    // The answer holds the flag it raises: the run can see it raised and end, and the test
    // replace it, while raise() is still waking the flag's waiters on the server's thread.
    stand_in.on("video_status", [polls, flag = stop](const json&, httplib::Response& res) {
        if (++*polls == 2) flag->raise();  // the user stops while the job runs
        res.set_content(R"({"status":"IN_PROGRESS"})", "application/json");
    });
    const auto stopped = run("generate_video", {{"prompt", "p"}});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "stopped");
    EXPECT_EQ(polls->load(), 2);

    stop = runtime::make_cancel_token();
    stand_in.on("video_status", [this](const json&, httplib::Response& res) {
        clock.advance(std::chrono::seconds(100));  // each answer takes a while
        res.set_content(R"({"status":"IN_PROGRESS"})", "application/json");
    });
    const auto late = run("generate_video", {{"prompt", "p"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the video took too long to make; try again with a simpler prompt");
    EXPECT_EQ(stand_in.requests("video_status").size(), 2u + 5u);  // 5 × 104 s passes 420 s
}

TEST_F(Generate, AStudioPictureIsPolledEverySecondAndSavedAsPng) {
    studio({"image"});
    pick_studio_model("A");
    stand_in.answer("studio_generate", {{"job", "j1"}});
    stand_in.answer_in_turn("studio_job", {{200, {{"status", "queued"}}},
                                           {200, {{"status", "succeeded"}, {"files", {{{"url", stand_in.link("s")}}}}}}});
    serve("s", testing::png_bytes(testing::solid_picture(6, 3, {1, 2, 3, 255})));
    testing::write_bytes(root.path() / "start.png", testing::png_bytes(testing::solid_picture(4, 4, {5, 5, 5, 255})));
    const auto r = run("generate_image", {{"prompt", "p"}, {"size", "portrait_4_3"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["width"], 6);
    EXPECT_EQ((*r)["height"], 3);
    EXPECT_EQ(clock.slept(), k_studio_poll_pause);
    EXPECT_EQ(stand_in.requests("studio_generate")[0].body,
              (json{{"action", "studio_generate"}, {"label", "Studio One"}, {"kind", "image"}, {"prompt", "p"},
                    {"model", "A"}, {"aspect_ratio", "3:4"}}));
    EXPECT_EQ(stand_in.requests("studio_job")[0].body, (json{{"action", "studio_job"}, {"label", "Studio One"}, {"job", "j1"}}));
    // With a starting picture: the editing model, no aspect ratio.
    ASSERT_TRUE(run("generate_image", {{"prompt", "p"}, {"image", "start.png"}, {"size", "wide"}}));
    const json second = stand_in.requests("studio_generate")[1].body;
    EXPECT_EQ(second["model"], "A/edit");
    EXPECT_FALSE(second.contains("aspect_ratio"));
    EXPECT_TRUE(stand_in.requests("image").empty());
}

TEST_F(Generate, ARefusedStudioPictureIsTriedOnceMoreThenOnTheDefaultService) {
    studio({"image", "video"});
    stand_in.answer("studio_generate", {{"job", "j"}});
    stand_in.answer("studio_job", {{"status", "failed"}, {"fallback", true}, {"message", "refused by the studio"}});
    serve("d", testing::png_bytes(testing::solid_picture(2, 2, {1, 1, 1, 255})));
    stand_in.answer("image", {{"url", stand_in.link("d")}});
    ::testing::internal::CaptureStderr();
    const auto r = run("generate_image", {{"prompt", "p"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    const auto starts = stand_in.requests("studio_generate");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(starts[0].body.contains("after_refusal"));
    EXPECT_EQ(starts[1].body["after_refusal"], true);
    EXPECT_EQ(stand_in.requests("image").size(), 1u);
    EXPECT_NE(err.find("[media] shared image, account failed, using the default service: refused by the studio\n"),
              std::string::npos) << err;

    // A refused video is not sent again.
    video_started();
    stand_in.answer("video_status", {{"status", "COMPLETED"}, {"url", stand_in.link("d")}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run("generate_video", {{"prompt", "p"}}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stand_in.requests("studio_generate").size(), 3u);
}

TEST_F(Generate, StudioJobsEndOnAStopOrAfterTheirTimeLimit) {
    studio({"image"});
    stand_in.answer("studio_generate", {{"job", "j"}});
    stand_in.on("studio_job", [this](const json&, httplib::Response& res) {
        clock.advance(std::chrono::seconds(200));
        res.set_content(R"({"status":"running"})", "application/json");
    });
    ::testing::internal::CaptureStderr();
    const auto late = run("generate_image", {{"prompt", "p"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "unscripted action");  // the default service's answer
    EXPECT_NE(err.find("the image took too long to make; try again with a simpler prompt"), std::string::npos) << err;
    EXPECT_EQ(stand_in.requests("studio_job").size(), 3u);

    stand_in.on("studio_job", [this](const json&, httplib::Response& res) {
        stop->raise();
        res.set_content(R"({"status":"running"})", "application/json");
    });
    const auto stopped = run("generate_image", {{"prompt", "p"}});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "stopped");
    EXPECT_EQ(stand_in.requests("image").size(), 1u);  // only the earlier fallback
}

TEST_F(Generate, AKindNoStudioMakesGoesStraightToTheDefaultService) {
    studio({"image"});
    video_started();
    serve("v", "MP4");
    stand_in.answer("video_status", {{"status", "COMPLETED"}, {"url", stand_in.link("v")}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run("generate_video", {{"prompt", "p"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(stand_in.requests("studio_generate").empty());
}

}  // namespace
}  // namespace brind::media
