#pragma once
// The pure rules of a turn's set-up: which reasoning effort the run starts at, and the small
// request tests it needs for that. Kept apart from the run itself so they can be checked as
// tables of cases.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/agent_mode.hpp"

namespace brind::agent {

// One level lower on the four-level scale ("max" to "high", "high" to "medium", "medium" to
// "low"), read through clamp_effort_level; anything that clamps to "low" comes back as given.
std::string step_down_effort(std::string_view effort);

// True when one of the visual words stands as a whole word of the lower-cased text (the
// characters around it are not letters or digits).
bool is_visual_request(std::string_view text);

// True when the whole message only says "go on" in one of the known phrasings: trimmed,
// trailing spaces, "!" and "." dropped (a "?" keeps it a question), lower-cased.
bool is_continue_request(std::string_view text);

// True when the message asks what model, provider or company is behind the app, or reaches
// for the files and keys that would tell (ASCII letters compared without case).
bool asks_about_identity(std::string_view text);

// The concealed upstream names the user typed, in the concealment list's order; a mention of
// the two-word service name in either spelling brings in both spellings. The run exempts
// them from the name filter for its session.
std::vector<std::string> mentioned_upstream_names(std::string_view text);

// Lowers the effort one step for a short plain request without attachments: trimmed, not
// empty, at most 240 characters and 3 lines, no code fence, "/", backslash, "http" or word
// stem of real work. Every other request keeps its effort text.
std::string effort_for_request(std::string_view effort, std::string_view prompt, std::size_t attachments);

// The gateway's effort rule: the model's allowed efforts (its house settings, else a built-in
// list) or, without a list, a built-in ceiling. `model` is the house row's id when the route
// has one, else the route's model.
std::string house_effort(std::string_view model, std::string_view effort);

struct EffortInputs {
    AgentMode mode = AgentMode::auto_;
    bool extended_effort = false;
    std::optional<std::string> chat_effort;  // the turn's, used on the chat side
    std::string settings_effort;             // settings: reasoningEffort
    std::string prompt;
    std::size_t attachments = 0;
    bool visual = false;     // a visual request on the house model that must work from a skill
    bool key_found = false;  // the run found the provider's key itself
    std::string house_model;  // the house row's id, else the route's model
};

struct EffortChoice {
    std::string effort;     // what the route starts with
    std::string requested;  // the effort before the request adjustment; tool failures go back to it
    bool lowered = false;   // the request adjustment changed it
};

EffortChoice choose_run_effort(const EffortInputs& in);

// The number of words (runs between Unicode white-space characters).
std::size_t word_count(std::string_view text);

// The per-mode number the step loop is handed (a research turn has 1).
std::uint32_t per_mode_number(AgentMode mode, bool research);

}  // namespace brind::agent
