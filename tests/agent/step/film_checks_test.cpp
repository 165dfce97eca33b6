// Whether a message asks for a motion video, and the two finish checks that hold a film run
// to the kit.
#include "agent/step/film_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brind::agent {
namespace {

TEST(MotionVideoRequest, Sentences) {
    const struct {
        const char* text;
        bool request;
    } cases[] = {
        {"Make a promo video for my app", true},
        {"promo video ideas", false},
        {"make a promo video and embed it on the landing page", false},
        {"Can you create promo videos?", true},
        {"Write about promo videography, and make it short", false},
        {"I like to make things. Promo video please", false},
        {"a video ad about how we make coffee", false},
        {"(Video questions next: make a promo video for us", false},
        {"Video details (each one is checked, and reported at the end):\n- length: 20s", true},
        {"video details (each one is checked, and reported at the end): none", false},
        {"MAKE A MOTION VIDEO", true},
        {"We need a short launch video", true},
        {"make, promo video", false},                       // the action word carries a comma
        {"make one very quick little fun short promo video", false},  // the action word is 7 words back
        {"make a quick little fun short promo video", true},     // 6 words back still counts
        {"make a video for the promo video", false},              // "for" ends the look-back
        {"make a motion videos2", false},                         // a plural followed by a digit
        {"make a motion videoé", false},                          // a letter beyond ASCII touches it
        {"make x-motion video", true},                            // a hyphen is no letter; "x-" is a word
        {"make Émotion video", false},                            // "émotion": a letter before the phrase
        {"ad video: make one", false},
        {"promo video ideas, then make a promo video", true},  // a later occurrence decides
        {"make a promo video with autoplay", false},
        {"generate\ta\n\nproduct video", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_motion_video_request(c.text), c.request) << c.text;
}

TEST(FilmScoreCheck, TwoNudgesThenTheNote) {
    RunWorkRecord record;
    EXPECT_EQ(film_score_check(record), CheckOutcome::none());
    record.film_rendered_unscored = true;
    const CheckOutcome nudge = CheckOutcome::nudge(
        "The film was rendered but never scored. Run `node score-video.mjs <film>.mp4 --require 9` on the render and "
        "read the fix lines before you call it done.");
    EXPECT_EQ(film_score_check(record), nudge);
    EXPECT_EQ(film_score_check(record), nudge);
    EXPECT_EQ(film_score_check(record),
              CheckOutcome::note("\n\nNot scored: the film was rendered, but score-video.mjs never measured it, so its "
                                 "quality is unchecked."));
    EXPECT_EQ(record.film_score_nudges, 2u);
}

TEST(MotionKitCheck, HoldsAFilmRequestToTheKitUntilItIsScored) {
    RunWorkRecord record;
    EXPECT_EQ(motion_kit_check(record, "fix the login form"), CheckOutcome::none());
    const std::string request = "Make a promo video for my app";
    const CheckOutcome nudge = motion_kit_check(record, request);
    EXPECT_EQ(nudge,
              CheckOutcome::nudge("Not done: this motion video has not passed `node video/finish-film.mjs --run <run>` "
                                  "(without --draft). " +
                                  std::string(k_motion_kit_instruction)));
    EXPECT_EQ(k_motion_kit_instruction.size(), 520u);
    EXPECT_EQ(motion_kit_check(record, request), nudge);
    EXPECT_EQ(motion_kit_check(record, request),
              CheckOutcome::note("\n\nNot built through the motion-video kit: finish-film never passed, so the film "
                                 "may not follow the ready-made template and its quality is unchecked."));

    RunWorkRecord scored;
    scored.film_scored = true;
    EXPECT_EQ(motion_kit_check(scored, request), CheckOutcome::none());
    EXPECT_EQ(scored.motion_kit_nudges, 0u);
}

}  // namespace
}  // namespace brind::agent
