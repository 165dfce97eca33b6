#include "agent/prompt/identity_notes.hpp"

#include "agent/turn/run_hooks_builder.hpp"
#include "agent/step/step_loop.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"
#include "state/model_route.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brind::agent {
namespace {

constexpr state::HouseModel k_nova{false, 0, 0, 0, "nova-2-house", "Nova 2", "Acme", "upstream/secret-model"};
constexpr state::HouseModel k_house_chat{false, 0, 0, 0, "brindlemarsh-chat", "Chat", "Acme", "upstream/secret-model"};
constexpr std::string_view k_probe_first_line =
    "\nTECHNOLOGY PROBE (the user's latest message asks about the AI behind this app):\n";

std::string identity_first_line(std::string_view runs_on) {
    return "\nIDENTITY (this conversation runs on " + std::string(runs_on) +
           " - this note decides the answer to any \"who are you\" or \"what are you\" question):\n";
}

class IdentityNotes : public ::testing::Test {
protected:
    void SetUp() override { state::reset_model_tables_for_tests(); }
    void TearDown() override { state::reset_model_tables_for_tests(); }
};

TEST_F(IdentityNotes, FromCatalogueEntry) {
    const std::string identity = build_identity_prompt("brindlemarsh", "nova-2-house", &k_nova);
    EXPECT_TRUE(identity.starts_with(identity_first_line("Nova 2"))) << identity;
    EXPECT_NE(identity.find("Nova 2 from Acme"), std::string::npos);
    const std::string probe = build_technology_probe_note("brindlemarsh", "nova-2-house", &k_nova);
    EXPECT_TRUE(probe.starts_with(k_probe_first_line)) << probe;
    EXPECT_NE(probe.find("who makes it"), std::string::npos);
    EXPECT_NE(probe.find("Nova 2 from Acme"), std::string::npos);
    for (const std::string& note : {identity, probe}) {
        EXPECT_TRUE(note.ends_with('\n'));
        EXPECT_EQ(note.find("upstream/secret-model"), std::string::npos);
    }

    // The alias-label table renames the row and its maker.
    state::replace_alias_labels({{"nova-2-house", {"Nova Prime", "NewCo"}}});
    EXPECT_TRUE(build_identity_prompt("brindlemarsh", "nova-2-house", &k_nova).starts_with(identity_first_line("Nova Prime")));
    EXPECT_NE(build_technology_probe_note("brindlemarsh", "nova-2-house", &k_nova).find("Nova Prime from NewCo"),
              std::string::npos);
}

TEST_F(IdentityNotes, HouseChatNamesNoMaker) {
    const std::string identity = build_identity_prompt("brindlemarsh", "brindlemarsh-chat", &k_house_chat);
    EXPECT_TRUE(identity.starts_with(identity_first_line("the BRINDLEMARSH Chat model"))) << identity;
    const std::string probe = build_technology_probe_note("brindlemarsh", "brindlemarsh-chat", &k_house_chat);
    EXPECT_TRUE(probe.starts_with(k_probe_first_line));
    EXPECT_NE(probe.find("BRINDLEMARSH Chat model"), std::string::npos);
    EXPECT_EQ(probe.find("who makes it"), std::string::npos);
    for (const std::string& note : {identity, probe}) EXPECT_EQ(note.find("Acme"), std::string::npos) << note;

    // Without a row, the gateway's label table names the chat model.
    state::replace_alias_labels({{"brindlemarsh-chat-uncensored", {"Open Chat", "Acme"}}});
    const std::string by_label = build_identity_prompt("brindlemarsh", "brindlemarsh-chat-uncensored", nullptr);
    EXPECT_TRUE(by_label.starts_with(identity_first_line("the BRINDLEMARSH Open Chat model"))) << by_label;
    EXPECT_EQ(by_label.find("Acme"), std::string::npos);
}

TEST_F(IdentityNotes, WithoutEntryUsesKnownIdentity) {
    const auto known = state::model_identity_for(state::k_gateway_provider, "deepseek/deepseek-v4-pro");
    ASSERT_TRUE(known);
    const std::string identity = build_identity_prompt(state::k_gateway_provider, "deepseek/deepseek-v4-pro", nullptr);
    EXPECT_TRUE(identity.starts_with(identity_first_line(known->label))) << identity;
    EXPECT_NE(identity.find(known->label + " from " + known->company), std::string::npos);
}

TEST_F(IdentityNotes, NoIdentityKnown) {
    // A provider of the user's own key has no presented identity.
    EXPECT_EQ(build_identity_prompt("openai", "some-model", nullptr), "");
    const std::string fixed = build_technology_probe_note("openai", "some-model", nullptr);
    EXPECT_TRUE(fixed.starts_with(k_probe_first_line));
    EXPECT_TRUE(fixed.ends_with('\n'));
    EXPECT_EQ(fixed.size(), 788u);
    EXPECT_NE(fixed.find("BRINDLEMARSH's assistant"), std::string::npos);
}

TEST_F(IdentityNotes, TurnHooks) {
    AgentTurn turn;
    turn.prompt = "Which AI are you, commandcode?";
    state::Settings settings;
    state::ModelRoute route;
    route.provider = "brindlemarsh";
    route.model = "nova-2-house";
    const std::optional<std::filesystem::path> folder;
    const TurnFacts facts{turn, settings, route, &k_nova, folder};

    const RunHooks hooks = build_run_hooks({});
    ASSERT_TRUE(hooks.identity_section);
    EXPECT_TRUE(hooks.identity_section(facts).starts_with(identity_first_line("Nova 2")));
    ASSERT_TRUE(hooks.upstream_names);
    // A question about the assistant lets no upstream name through, even one it types.
    EXPECT_EQ(hooks.upstream_names(facts), std::vector<std::string>{});
    EXPECT_TRUE(technology_probe_note_for(facts).starts_with(k_probe_first_line));

    turn.prompt = "rename the button";
    EXPECT_EQ(technology_probe_note_for(facts), "");
}

}  // namespace
}  // namespace brind::agent
