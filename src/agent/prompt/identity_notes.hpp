#pragma once
// What the model says when asked what it is. The app shows every model under the label and
// company of its model picker and keeps the serving service to itself; the IDENTITY section
// of the system prompt and the TECHNOLOGY PROBE note of a message that asks about the AI tell
// the model to answer with that label and nothing more.

#include <string>
#include <string_view>

namespace brind::state {
struct HouseModel;
}  // namespace brind::state

namespace brind::agent {

struct TurnFacts;

// The gateway's own chat models: their notes speak of the BRINDLEMARSH model of that label
// and never name a maker.
bool is_house_chat_model(std::string_view model_id);

// The IDENTITY section for the route: from the catalogue row when there is one, else from
// the model's known identity; empty when neither gives a label.
std::string build_identity_prompt(std::string_view provider, std::string_view model, const state::HouseModel* entry);

// The TECHNOLOGY PROBE note, chosen like the IDENTITY section; with no identity known, a
// fixed note that names nothing.
std::string build_technology_probe_note(std::string_view provider, std::string_view model,
                                        const state::HouseModel* entry);

// The identity section hook of a turn: the IDENTITY section for the turn's route.
std::string identity_section_for(const TurnFacts& facts);

// The probe note for a turn whose message asks about the AI behind the app; empty otherwise.
std::string technology_probe_note_for(const TurnFacts& facts);

}  // namespace brind::agent
