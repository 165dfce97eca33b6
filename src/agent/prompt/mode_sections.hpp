#pragma once
// The section near the end of a code-side prompt that tunes the agent to the turn's mode,
// and the short house contracts that tune a few house models' working style.

#include "agent/run/agent_mode.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {
struct HouseModel;
}

namespace brind::agent {

// Gives the instruction body of the built-in motion-video skill (its SKILL.md without the
// front matter), or nothing when the kit cannot be read.
using MotionInstructionsLoader = std::function<std::optional<std::string>()>;

// The mode section of a code-side turn; empty for Auto and Chat. The Motion section is
// built the first time a Motion turn needs it, from `motion_instructions` (trimmed), and
// reused for the life of the process. When the kit cannot be read (no loader, or the loader
// gives nothing) the section leaves out the kit's sentences and keeps only the working rule,
// and it is not kept, so the next Motion turn tries the kit again.
std::string mode_section(AgentMode mode, const MotionInstructionsLoader& motion_instructions = {});

// The three bullets of a house model's contract (a line feed, then three "- ..." lines, the
// last one without its line feed, which the section adds), or empty for a model without
// one. The id is compared exactly.
std::string_view house_contract_bullets(std::string_view house_model_id);

// The house contract section for the run's house-model row, headed by the label the alias
// table gives that row; empty when there is no row or the row has no contract.
std::string house_contract(const state::HouseModel* row);

// Forgets the stored Motion section (tests only).
void reset_motion_section_for_tests();

}  // namespace brind::agent
