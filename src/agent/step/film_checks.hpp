#pragma once
// Short promotional films are made with a ready-made kit the agent opens as a skill. Models
// not held to it hand-write scenes and stop unchecked; these checks hold a film run to the
// kit: scored after rendering, finished through the kit's finish step.

#include <string_view>

#include "agent/step/finish_checks.hpp"

namespace brind::agent {

inline constexpr std::string_view k_motion_kit_instruction =
    "This is a motion video: build it with the motion-video kit, not by hand. Call `use_skill` with name "
    "`motion-video` now and follow its fast path - make-brief.mjs (pass the user's whole message, and `--refs` for "
    "any picture or video they attached as a design reference), copy exactly the file on its TEMPLATE line and fill "
    "only its FILM block (the user's own design too: its TEMPLATE is the scene library, styled through FILM.style), "
    "then finish-film.mjs. Do not write your own scene from scratch, renderer or beat finder.";

bool is_motion_video_request(std::string_view message);
CheckOutcome film_score_check(RunWorkRecord& record);
CheckOutcome motion_kit_check(RunWorkRecord& record, std::string_view request_text);

}  // namespace brind::agent
