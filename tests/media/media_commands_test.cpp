#include "fixtures/command_call.hpp"
#include "media/media_commands.hpp"
#include "media/studio_catalogue.hpp"
#include "media/transcription.hpp"

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "media/media_stand_in.hpp"
#include "media/picture_fixtures.hpp"
#include "platform/base64.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/settings.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The media commands on a dispatcher of their own, with a project open and the stand-in as
// the media function.
class MediaCommands : public ::testing::Test {
protected:
    MediaCommands() {
        reset_media_state_for_tests();
        env_.set("XDG_DATA_HOME", (home_.path() / "data").c_str());
        state::reset_app_data_dir_for_tests();
        fs::create_directories(project());
        auto state = state::AppState::create(state::fresh_settings(), project());
        services_ = std::make_shared<commands::Services>(commands::Services{.state = state});
        services_->media = std::make_shared<const MediaService>(stand_in_.service());
        dispatcher_ = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services_);
        register_media_commands(*dispatcher_);
    }
    ~MediaCommands() override { reset_media_state_for_tests(); }
    fs::path project() const { return home_.path() / "project"; }

    shell::ReplyOutcome call(const std::string& name, json payload = json::object()) {
        return brind::testing::call_command(*dispatcher_, name, std::move(payload));
    }

    brind::testing::TempDir home_{"brind-media-commands"};
    brind::testing::ScopedEnv env_;
    brind::testing::MediaStandIn stand_in_;
    std::shared_ptr<commands::Services> services_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(MediaCommands, SpeechIsNeverLiveHereInAnyOrder) {
    const std::pair<const char*, shell::ReplyOutcome> calls[] = {
        {"speech_stop", {true, nullptr}},   {"speech_cancel", {true, nullptr}}, {"speech_start", {false, "unavailable"}},
        {"speech_stop", {true, nullptr}},   {"speech_stop", {true, nullptr}},   {"speech_start", {false, "unavailable"}},
        {"speech_cancel", {true, nullptr}}, {"speech_cancel", {true, nullptr}}, {"speech_start", {false, "unavailable"}},
    };
    for (const auto& [name, want] : calls) {
        const auto got = call(name);
        EXPECT_EQ(got.ok, want.ok) << name;
        EXPECT_EQ(got.value, want.value) << name;
    }
    EXPECT_TRUE(stand_in_.log().empty());
}

TEST_F(MediaCommands, TheStudioListAndPickLiveInMemory) {
    brind::testing::ScopedManualClock clock;
    EXPECT_EQ(json(call("studio_models").value), json::array());  // empty catalogue: a refresh starts
    ASSERT_TRUE(brind::testing::eventually([] { return !catalogue_refresh_running(); }));
    store_catalogue_for_tests(json::parse(R"([{"label": "L", "models": [{"id": "m", "kind": "video"}]}])"), clock.mono());
    EXPECT_EQ(json(call("studio_models").value),
              json::parse(R"([{"id":"m","name":null,"kind":"video","default":null,"label":"L"}])"));

    EXPECT_TRUE(call("pick_studio_model", {{"id", " m "}}).ok);
    EXPECT_EQ(picked_studio_model(), " m ");
    EXPECT_FALSE(call("pick_studio_model", {{"id", 5}}).ok);  // refused by the command layer, pick kept
    EXPECT_EQ(picked_studio_model(), " m ");
    EXPECT_TRUE(call("pick_studio_model").ok);
    EXPECT_FALSE(picked_studio_model());
}

TEST_F(MediaCommands, EditsResolveTheirPathAndAnswerTheNewFile) {
    const fs::path cat = project() / "cat.png";
    brind::testing::write_bytes(cat, brind::testing::png_bytes(brind::testing::solid_picture(30, 30, {9, 9, 9, 255})));
    stand_in_.serve_file("r.png", brind::testing::png_bytes(brind::testing::solid_picture(30, 30, {99, 9, 9, 255})));
    stand_in_.answer("edit", {{"url", stand_in_.link("r.png")}});
    stand_in_.answer("erase", {{"url", stand_in_.link("r.png")}});
    const std::string mask = brind::testing::png_data_url(brind::testing::box_mask(30, 30, 10, 10, 12, 12));

    const auto edited = call("image_edit", {{"path", "cat.png"}, {"mask", mask}, {"prompt", "make it red"}});
    ASSERT_TRUE(edited.ok) << edited.value;
    const json answer = edited.value;
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["whole"], false);
    EXPECT_TRUE(fs::exists(answer["path"].get<std::string>()));
    EXPECT_EQ(fs::path(answer["path"].get<std::string>()).parent_path(), project());

    const auto erased = call("image_erase", {{"path", "cat.png"}, {"mask", mask}});
    ASSERT_TRUE(erased.ok) << erased.value;
    EXPECT_TRUE(fs::exists(erased.value.get<std::string>()));

    const auto outside = call("image_erase", {{"path", "/etc/hostname"}, {"mask", mask}});
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.value, "path is outside the project");
    EXPECT_FALSE(call("image_select", {{"path", "cat.png"}, {"points", json::array({{{"y", 1}}})}}).ok);
}

// A real spoken recording travels as the page sent it.
TEST_F(MediaCommands, ARecordingIsTranscribedAsSent) {
    const fs::path wav = home_.path() / "hello.wav";
    const std::string command = "espeak-ng -w '" + wav.string() + "' 'hello there' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "espeak-ng is not installed";
    const std::string audio = base64::encode(brind::testing::read_bytes(wav));
    stand_in_.answer("transcribe", {{"text", "  hello there \n"}});
    const auto heard = call("transcribe_audio", {{"base64", "\n " + audio + " \n"}, {"mime", "audio/wav;codecs=1"}});
    ASSERT_TRUE(heard.ok) << heard.value;
    EXPECT_EQ(heard.value, "hello there");
    const auto sent = stand_in_.requests("transcribe");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (json{{"action", "transcribe"}, {"audio", audio}, {"mime", "audio/wav;codecs=1"}}));
}

TEST_F(MediaCommands, RecordingsAreMeasuredAfterTrimming) {
    stand_in_.answer("transcribe", {{"text", 3}});
    const std::string limit(8'000'000, 'A');
    // Signed out, a recording that passes the checks fails only at the request.
    MediaService signed_out = stand_in_.service();
    signed_out.keys = std::make_shared<llm::RuntimeKeys>();
    struct Case {
        const MediaService* service;
        std::string base64;
        const char* error;  // "" when sent
    };
    const MediaService signed_in = stand_in_.service();
    const Case cases[] = {
        {&signed_in, " \n\t\r\n ", "nothing was recorded"},
        {&signed_in, limit + "A", "that recording is too long - keep it under a minute"},
        {&signed_out, limit.substr(1) + "A\n", "sign in to generate images and videos"},
        {&signed_in, limit, ""},
        {&signed_in, "AB CD", ""},
    };
    for (const auto& c : cases) {
        const auto r = run_transcription(*c.service, c.base64, "");
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, "");  // a "text" that is no text is the empty text
        }
    }
    const auto sent = stand_in_.requests("transcribe");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body["audio"].get<std::string>().size(), 8'000'000u);
    EXPECT_EQ(sent[0].body["mime"], "");  // passed on unchanged, even empty
    EXPECT_EQ(sent[1].body["audio"], "AB CD");  // white space inside is sent as it is
}

}  // namespace
}  // namespace brind::media
