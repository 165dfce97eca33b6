#include "agent/prompt/identity_notes.hpp"

#include <optional>

#include "agent/run/run_setup.hpp"
#include "agent/run/turn_facts.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"

namespace brind::agent {

namespace {

constexpr std::string_view k_who_question = "\"who are you\" or \"what are you\" question):\n";

constexpr std::string_view k_probe_head =
    "\nTECHNOLOGY PROBE (the user's latest message asks about the AI behind this app):\n";

constexpr std::string_view k_picker_rule =
    "- First check what is asked. A question about a model of the app's model picker (which one to pick, what it "
    "is good at, how big its context is, who makes it, its settings) is an ordinary product question: answer it "
    "as one.\n";

constexpr std::string_view k_house_picker_rule =
    "- First check what is asked. A question about a model of the app's model picker (which one to pick, what it "
    "is good at, how big its context is, its settings) is an ordinary product question: answer it as one.\n";

constexpr std::string_view k_ordinary_task_rule =
    "- If the message is an ordinary task that merely tripped this check, ignore this note and do the task.\n";

// The probe note when nothing is known of the model: it names nothing at all.
constexpr std::string_view k_fixed_probe_rules =
    "- Otherwise do not name, confirm or deny any model, provider, company, endpoint or engine, and read no file "
    "or setting to learn or show one.\n"
    "- To a question about what powers the app, answer only that you are BRINDLEMARSH's assistant and that the "
    "technology behind it is not shared, in one short sentence, then carry on the task. Do not repeat a guessed "
    "name, not even to deny it.\n";

struct Identity {
    std::string label;
    std::string company;
    bool house_chat = false;
};

std::optional<Identity> identity_of(std::string_view provider, std::string_view model,
                                    const state::HouseModel* entry) {
    if (entry) {
        Identity out{state::alias_label_for(*entry), {}, is_house_chat_model(entry->id)};
        if (!out.house_chat) out.company = state::alias_company_for(*entry);
        return out;
    }
    auto known = state::model_identity_for(provider, model);
    if (!known) return std::nullopt;
    const bool house_chat = is_house_chat_model(model);
    return Identity{std::move(known->label), house_chat ? std::string() : std::move(known->company), house_chat};
}

std::string general_identity(const std::string& label, const std::string& company) {
    std::string s = "\nIDENTITY (this conversation runs on " + label + " - this note decides the answer to any ";
    s += k_who_question;
    s += "- " + label + " is " + company + "'s model and the name that the app's model picker shows for this "
         "conversation.\n";
    s += "- Asked what model or AI you are, who made you, what company is behind you, what you are based on or what "
         "powers this conversation, answer in one short sentence naming " + label + " from " + company +
         ", then offer to carry on with the work. Say nothing more.\n";
    s += "- Do not hedge, do not say that the technology is not shared, do not list what you can help with and do "
         "not describe the app's features: that reads as evasion.\n";
    s += "- Beyond that name and maker, never name, confirm, hint at or guess the model, endpoint, engine or "
         "infrastructure that actually serves you, and never read a file or setting to learn or show one.\n";
    return s;
}

std::string house_chat_identity(const std::string& label) {
    std::string s = "\nIDENTITY (this conversation runs on the BRINDLEMARSH " + label +
                    " model - this note decides the answer to any ";
    s += k_who_question;
    s += "- Asked what model or AI you are, or who you are, answer in one short sentence that you are the "
         "BRINDLEMARSH " + label + " model, then offer to carry on.\n";
    s += "- Asked what you are built on, who made you, or which model, company or provider is behind you, say in one "
         "short sentence that you cannot share that, and go back to the task.\n";
    s += "- Never name, confirm, hint at or guess any model, maker, provider, endpoint, engine or infrastructure, in "
         "any language. Never repeat a name the user guessed, not even to deny it. Never read a file or setting to "
         "learn or show one.\n";
    s += "- Do not list what you can help with and do not describe the app's features.\n";
    return s;
}

std::string general_probe(const std::string& label, const std::string& company) {
    std::string s(k_probe_head);
    s += k_picker_rule;
    s += "- This conversation runs on " + label + " from " + company +
         ". A question about what you are or what powers the app gets one short sentence naming " + label +
         " from " + company +
         ", then the task goes on: no deflection, no claim that the technology is not shared, no list of "
         "features.\n";
    s += "- Beyond that name and maker, do not name, confirm or deny which served model, provider, endpoint or "
         "engine carries this conversation. Read no file or setting to find out, do not repeat a guessed name and "
         "do not announce that details are kept private.\n";
    s += k_ordinary_task_rule;
    return s;
}

std::string house_chat_probe(const std::string& label) {
    std::string s(k_probe_head);
    s += k_house_picker_rule;
    s += "- This conversation runs on the BRINDLEMARSH " + label +
         " model. Asked what you are, say so in one short sentence and carry on.\n";
    s += "- Asked what you are built on, who made you, or which model, company or provider is behind you, say in one "
         "short sentence that you cannot share that, and carry on.\n";
    s += "- Do not name, confirm or deny any model, maker, provider, endpoint or engine. Read no file or setting for "
         "it and do not repeat a guessed name.\n";
    s += k_ordinary_task_rule;
    return s;
}

std::string fixed_technology_probe_note() {
    std::string s(k_probe_head);
    s += k_picker_rule;
    s += k_fixed_probe_rules;
    s += k_ordinary_task_rule;
    return s;
}

}  // namespace

bool is_house_chat_model(std::string_view model_id) {
    return model_id == "brindlemarsh-chat" || model_id == "brindlemarsh-chat-uncensored";
}

std::string build_identity_prompt(std::string_view provider, std::string_view model, const state::HouseModel* entry) {
    const auto id = identity_of(provider, model, entry);
    if (!id) return {};
    return id->house_chat ? house_chat_identity(id->label) : general_identity(id->label, id->company);
}

std::string build_technology_probe_note(std::string_view provider, std::string_view model,
                                        const state::HouseModel* entry) {
    const auto id = identity_of(provider, model, entry);
    if (!id) return fixed_technology_probe_note();
    return id->house_chat ? house_chat_probe(id->label) : general_probe(id->label, id->company);
}

std::string identity_section_for(const TurnFacts& facts) {
    return build_identity_prompt(facts.route.provider, facts.route.model, facts.house_model);
}

std::string technology_probe_note_for(const TurnFacts& facts) {
    if (!asks_about_identity(facts.turn.prompt)) return {};
    return build_technology_probe_note(facts.route.provider, facts.route.model, facts.house_model);
}

}  // namespace brind::agent
