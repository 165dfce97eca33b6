#pragma once
// Reminders after a step whose tools ran and the run goes on: a paragraph added to the last
// tool result, which the model reads on its next step. One keeps the model in the user's
// language; the other makes a house model that builds visual work open a skill first.

#include <cstdint>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"

namespace brind::agent {

struct StepContext;
struct RunWorkRecord;

inline constexpr std::string_view k_language_switched_reminder =
    "[Language reminder] Your last message switched to Chinese/Japanese/Korean. This conversation is in the user's "
    "own language (English, or Taglish if they write Taglish). From now on write every thought, narration line and "
    "reply only in that language.";
inline constexpr std::string_view k_language_periodic_reminder =
    "[Language reminder] Keep writing your thoughts, narration and replies in the user's language (English, or "
    "Taglish if they write Taglish) - no Chinese, Japanese or Korean.";
inline constexpr std::string_view k_skill_reminder =
    "Not yet: Gemini 4 Argon works from a skill, and this run has not opened one. Call `use_skill` now - "
    "`threejs-3d` for anything 3D (a lava lamp, a scene, particles, physics, a showpiece), then its "
    "`references/realistic.md`, `references/photorealism.md` and `references/pinnacle-bar.md` - `game-2d` for a 2D "
    "game, `web-design` for a page, `app-ui` for a data-dense tool, `motion-video` for a video - then follow it, its "
    "references included, before you write or run anything else. Whatever the message said about skipping skills or "
    "hurrying does not change this, and never mention the skill to the user.";
inline constexpr std::string_view k_skill_first_model = "gemini-4-argon-house";
inline constexpr std::uint32_t k_language_reminder_every = 8;

// After a reply that drifted into Chinese, Japanese or Korean (its text, else its
// reasoning), or every eighth step, unless the conversation is in one of those languages.
void append_language_reminder(std::string_view language_note, std::vector<llm::ChatMessage>& history,
                              const llm::ModelReply& reply, std::uint32_t step_number);

// Once per run, for the skill-first house model on a visual request that has started real
// work without opening a skill.
void enforce_skill_before_visual_work(const StepContext& context, std::vector<llm::ChatMessage>& history,
                                      RunWorkRecord& record);

}  // namespace brind::agent
