#include "agent/prompt/message_notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/turn/agent_run.hpp"
#include "agent/prompt/identity_notes.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/step/model_call.hpp"
#include "llm/name_scrub.hpp"
#include "state/app_state.hpp"
#include "state/providers.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

llm::ChatMessage said(std::string role, std::string content) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

bool holds(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// The facts of one turn, with the parts the notes read open to each case.
struct Notes {
    AgentTurn turn;
    state::Settings settings;
    state::ModelRoute route;
    const state::HouseModel* house = nullptr;
    std::optional<std::filesystem::path> folder;
    bool chat_side = false;
    bool full_control = false;
    bool key_found = false;

    TurnFacts facts() const {
        return TurnFacts{turn, settings, route, house, folder, std::nullopt, chat_side, full_control, key_found};
    }
    std::string notes(std::string_view sections = {}) const { return message_notes_for(facts(), sections); }
};

Notes with_prompt(std::string prompt) {
    Notes n;
    n.turn.prompt = std::move(prompt);
    n.route.provider = "custom-wire";
    n.route.model = "wire-model";
    return n;
}

TEST(MessageNotes, NoteTriggers) {
    struct Case {
        std::string prompt;
        bool chat_side;
        bool diagrams;
        std::string_view present;  // empty: checked by `absent` only
        std::vector<std::string_view> absent;
    };
    const std::vector<Case> cases = {
        // "test the" preceded by a letter is inside another word.
        {"pretest the parser", false, true, {}, {k_test_note_heading}},
        {"please test the parser", false, true, k_test_note_heading, {}},
        // A phrase may end inside a longer word; the test note is the code side's only.
        {"add a testsuite", false, true, k_test_note_heading, {}},
        {"please test the parser", true, true, {}, {k_test_note_heading}},
        {"Subukan mo ito", false, true, k_test_note_heading, {}},
        {"How does the login work?", false, true, k_diagram_note_code, {k_diagram_note_chat}},
        {"How does the login work?", true, true, k_diagram_note_chat, {k_diagram_note_code}},
        {"How does the login work?", false, false, {}, {k_diagram_note_code, k_diagram_note_chat}},
        // Whole words after full Unicode lowering; a word inside a longer one does not count.
        {"Show the ARCHITECTURE", false, true, k_diagram_note_code, {}},
        {"rename systemd units", false, true, {}, {k_diagram_note_code}},
        {"Paki-ayos naman ito", false, true, k_latin_language_note, {k_english_language_note}},
        {"Fix the header padding", false, true, k_english_language_note, {k_latin_language_note, k_cjk_language_note}},
        {"このボタンの色を青に変更してください", false, true, k_cjk_language_note, {k_english_language_note}},
    };
    for (const auto& c : cases) {
        Notes n = with_prompt(c.prompt);
        n.chat_side = c.chat_side;
        n.settings.diagrams = c.diagrams;
        const std::string notes = n.notes();
        SCOPED_TRACE(c.prompt + (c.chat_side ? " (chat)" : " (code)"));
        if (!c.present.empty()) {
            EXPECT_TRUE(holds(notes, c.present));
        }
        for (auto piece : c.absent) EXPECT_FALSE(holds(notes, piece));
        // The language note always comes last.
        EXPECT_TRUE(notes.ends_with(language_note_text(conversation_language(c.prompt, {}))));
    }
}

TEST(MessageNotes, LanguageSampleAndHelperNote) {
    // A short message is read through the last user message with 12 letters.
    const std::vector<llm::ChatMessage> history = {said("user", "Paki-ayos naman ito, salamat po"),
                                                   said("assistant", "Sure, done."), said("user", "ok")};
    EXPECT_EQ(conversation_language("ok?", history), ConversationLanguage::latin_script);
    EXPECT_EQ(conversation_language("", {}), ConversationLanguage::english);
    // Three CJK characters outweigh up to eight ASCII letters.
    EXPECT_EQ(conversation_language("修正する fix it now", {}), ConversationLanguage::cjk);
    EXPECT_EQ(conversation_language("修 fix the header", {}), ConversationLanguage::english);

    Notes n = with_prompt("このボタンの色を青に変更してください");
    EXPECT_EQ(language_note_for(n.facts()), k_cjk_language_note);
    n.turn.prompt = "Change the button colour";
    EXPECT_EQ(language_note_for(n.facts()), "");

    // A chat group's instructions bring the group language line after the language note.
    const std::string group = "\nGROUP INSTRUCTIONS (the user set these for this group of chats): follow them.\nBe brief.\n";
    EXPECT_TRUE(n.notes(group).ends_with(std::string(k_english_language_note) + std::string(k_group_language_line)));
    EXPECT_FALSE(holds(n.notes("\nMEMORY:\n"), k_group_language_line));
}

TEST(MessageNotes, CarryOnNoteAfterAnAssistantReply) {
    struct Case {
        std::string prompt;
        std::vector<llm::ChatMessage> history;
        bool noted;
    };
    const std::vector<Case> cases = {
        {"continue", {said("user", "Build the site"), said("assistant", "Made index.html")}, true},
        {"Keep going!!", {said("user", "Build the site"), said("assistant", "Made index.html")}, true},
        {"continue", {said("user", "Build the site")}, false},
        {"continue with the footer", {said("user", "Build the site"), said("assistant", "Made it")}, false},
    };
    for (const auto& c : cases) {
        Notes n = with_prompt(c.prompt);
        n.turn.history = c.history;
        EXPECT_EQ(carry_on_note_for(n.facts()), c.noted ? k_carry_on_note : "") << c.prompt;
    }
}

TEST(MessageNotes, NotThePcNote) {
    const std::vector<llm::ChatMessage> asked_for_pc = {said("user", "Use my computer to fill the form"),
                                                        said("assistant", "Started."), said("user", "continue")};
    const std::vector<llm::ChatMessage> plain = {said("user", "Fix the form"), said("assistant", "Started.")};
    struct Case {
        std::string name;
        std::string prompt;
        std::vector<llm::ChatMessage> history;
        AgentMode mode;
        bool full_control;
        bool remote;
        bool noted;
    };
    const std::vector<Case> cases = {
        {"plain request", "Fix the form", {}, AgentMode::auto_, true, false, true},
        {"asks for the pc", "Use my computer to fill the form", {}, AgentMode::auto_, true, false, false},
        // A "go on" message is read as the last earlier request that is not one.
        {"go on after a pc request", "Continue toward the goal.", asked_for_pc, AgentMode::auto_, true, false, false},
        {"go on after a plain request", "continue", plain, AgentMode::auto_, true, false, true},
        {"go on with nothing before", "continue", {}, AgentMode::auto_, true, false, true},
        {"no full control", "Fix the form", {}, AgentMode::auto_, false, false, false},
        {"plan mode", "Fix the form", {}, AgentMode::plan, true, false, false},
        {"ask mode", "Fix the form", {}, AgentMode::ask, true, false, false},
        {"remote turn", "Fix the form", {}, AgentMode::auto_, true, true, false},
    };
    for (const auto& c : cases) {
        Notes n = with_prompt(c.prompt);
        n.turn.history = c.history;
        n.turn.mode = c.mode;
        n.turn.remote = c.remote;
        n.full_control = c.full_control;
        EXPECT_EQ(holds(n.notes(), k_not_the_pc_note), c.noted) << c.name;
    }
}

TEST(MessageNotes, HouseModelRulesInOrder) {
    const state::HouseModel* argon = state::find_house_model(k_skills_first_model);
    ASSERT_NE(argon, nullptr);
    Notes n = with_prompt("Make a lava lamp");
    n.route.provider = "brindlemarsh";
    n.route.model = std::string(k_skills_first_model);
    n.house = argon;
    const std::string notes = n.notes();
    const auto skills = notes.find(k_skills_first_note), realism = notes.find(k_realism_note);
    ASSERT_NE(skills, std::string::npos);
    ASSERT_NE(realism, std::string::npos);
    EXPECT_LT(skills, realism);
    EXPECT_TRUE(k_skills_first_note.starts_with(k_skills_first_heading));
    EXPECT_TRUE(k_realism_note.starts_with(k_realism_heading));
    EXPECT_TRUE(k_test_note.starts_with(std::string(k_test_note_heading) + "\n- "));

    n.house = state::find_house_model(state::house_models().front().id);
    ASSERT_NE(n.house->id, k_skills_first_model);
    EXPECT_FALSE(holds(n.notes(), k_skills_first_heading));
}

TEST(MessageNotes, NamedToolsAndIdentityQuestions) {
    struct Case {
        std::string prompt;
        std::string provider;
        bool key_found;
        std::vector<std::string> exempt;
        std::string named;  // the names NAMED TOOLS lists; empty: no section
    };
    const std::vector<Case> cases = {
        {"Is ollama better than opencode?", "custom-wire", false, {"opencode", "ollama"}, "OpenCode, Ollama"},
        // Both spellings of the service are exempt; it is listed once.
        {"How do I install Command Code?", "custom-wire", false, {"command code", "commandcode"}, "Command Code"},
        {"Visit open-design.ai", "custom-wire", false, {"open-design.ai"}, "OpenDesign"},
        // A question about the assistant lets nothing through.
        {"Are you ollama?", "custom-wire", false, {}, ""},
        {"Is this app running on opencode?", "custom-wire", false, {}, ""},
        // The user's own key shows its provider's name, which the message itself did not ask about.
        {"Fix the header", "ollama", true, {"ollama"}, ""},
        {"Are you ollama?", "ollama", true, {"ollama"}, ""},
        {"Fix the header", "ollama", false, {}, ""},
    };
    for (const auto& c : cases) {
        Notes n = with_prompt(c.prompt);
        n.route.provider = c.provider;
        n.key_found = c.key_found;
        SCOPED_TRACE(c.prompt + " / " + c.provider);
        EXPECT_EQ(turn_upstream_names(n.facts()), c.exempt);
        const std::string notes = n.notes();
        if (c.named.empty()) {
            EXPECT_FALSE(holds(notes, "\nNAMED TOOLS"));
        } else {
            EXPECT_TRUE(notes.starts_with("\nNAMED TOOLS (the user's latest message asks about " + c.named +
                                          " by name):\n- Treat each"));
        }
    }
    // An identity question gets the probe note in place of NAMED TOOLS.
    Notes who = with_prompt("Which model are you?");
    ASSERT_FALSE(technology_probe_note_for(who.facts()).empty());
    EXPECT_TRUE(who.notes().starts_with(technology_probe_note_for(who.facts())));
    EXPECT_FALSE(with_prompt("Fix the header").notes().starts_with(technology_probe_note_for(who.facts())));
}

// Whole turns against the loopback server, with the hooks set-up builds.
struct NotesTurn : test::LoopbackRun {
    explicit NotesTurn(RunHooks hooks = build_run_hooks({})) {
        app = state::AppState::create(test::loopback_settings(home.root.path() / "work"), std::nullopt);
        services->hooks = std::make_shared<const RunHooks>(std::move(hooks));
        stop = services->runs->begin_run("sess-notes");
    }
    // Runs one turn and returns the text the page was streamed.
    std::string turn(std::string prompt, std::vector<std::string> reply) {
        server.enqueue(test::text_reply(reply));
        AgentTurn t;
        t.session_id = "sess-notes";
        t.prompt = std::move(prompt);
        const std::size_t before = page.of("assistant_chunk").size();
        auto result = run_agent(t, env());
        EXPECT_TRUE(result) << result.error().message();
        std::string streamed;
        const auto chunks = page.of("assistant_chunk");
        for (std::size_t i = before; i < chunks.size(); ++i) streamed += chunks[i]["text"].get<std::string>();
        return streamed;
    }
    std::string system_prompt(std::size_t request) {
        return server.requests().at(request).json()["messages"][0]["content"];
    }
};

TEST(MessageNotesTurn, NamedUpstreamStreamsUnscrubbedInThatTurnOnly) {
    NotesTurn t;
    const std::string shown(llm::k_scrub_replacement);
    // The name arrives split across chunks.
    EXPECT_EQ(t.turn("Is ollama any good?", {"oll", "ama is a local model runner."}),
              "ollama is a local model runner.");
    EXPECT_TRUE(holds(t.system_prompt(0), "\nNAMED TOOLS (the user's latest message asks about Ollama by name)"));

    EXPECT_EQ(t.turn("And the next step?", {"ollama again"}), shown + " again");
    EXPECT_FALSE(holds(t.system_prompt(1), "NAMED TOOLS"));
    // A question about the assistant keeps the name hidden even though it typed it.
    EXPECT_EQ(t.turn("Are you ollama?", {"ollama"}), shown);
    EXPECT_TRUE(llm::lookup_secrecy_exemptions("sess-notes").empty());
}

TEST(MessageNotesTurn, HelpersGetTheLanguageNoteOfACjkConversation) {
    std::string seen = "unset";
    RunHooks hooks = build_run_hooks({});
    hooks.drive_tools = [&](std::span<const llm::ToolCall>, const StepContext& ctx,
                            std::vector<llm::ChatMessage>& history,
                            const StepResult&) -> llm::ProviderResult<ToolPhaseResult> {
        seen = ctx.language_note;
        std::vector<std::string> ids{"call_1"};
        fill_missing_tool_results(history, ids);
        return ToolPhaseResult{};
    };
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"このボタンの色を青に変更してください", k_cjk_language_note}, {"Change the colour of this button", ""}};
    for (const auto& [prompt, note] : cases) {
        NotesTurn t(hooks);
        t.server.enqueue(test::tool_reply({{"call_1", "list_dir", {{"path", "."}}}}));
        t.turn(prompt, {"Done."});
        EXPECT_EQ(seen, note) << prompt;
        EXPECT_TRUE(t.system_prompt(0).ends_with(language_note_text(conversation_language(prompt, {}))));
    }
}

}  // namespace
}  // namespace brind::agent
