#pragma once
// The notes that react to the user's current message, appended at the very end of the system
// prompt: the outside products it names, the probe note when it asks about the AI, the
// diagram, test and not-the-PC notes, the house model's own rules and the conversation's
// language. The same reading decides which upstream names the turn may show and whether the
// user message gets the carry-on note.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_message.hpp"

namespace brind::agent {

struct TurnFacts;

inline constexpr std::string_view k_diagram_note_code =
    "\nTHIS MESSAGE: the user is asking about a plan, a system, a process or a structure. Your reply must include "
    "one simple ```mermaid diagram of it (see DIAGRAMS) - in the chat reply itself, even if you also write the "
    "details to a file. Skip it only if your reply turns out to be a one-line answer or a question back to the "
    "user.\n";
inline constexpr std::string_view k_diagram_note_chat =
    "\nTHIS MESSAGE: the user is asking about a plan, a system, a process or a structure. Your reply must include "
    "one simple ```mermaid diagram of it (see DIAGRAMS). Skip it only if your reply turns out to be a one-line "
    "answer or a question back to the user.\n";
inline constexpr std::string_view k_not_the_pc_note =
    "\nTHIS MESSAGE does not ask you to take over the PC. Do the work with your other tools: commands, the "
    "project's own tests, the browser window. `take_screenshot` with target screen and every `desktop_*` tool wait "
    "for the user's yes at their first use this turn, so reach for them only when nothing else can do the work - "
    "and never to test an app you can run, read or open as a page. If they say no, it holds for the rest of the "
    "turn.\n";
inline constexpr std::string_view k_cjk_language_note =
    "\nTHIS CONVERSATION'S LANGUAGE: the user's message is written in Chinese, Japanese or Korean. Reply in "
    "exactly the language they used.\n";
inline constexpr std::string_view k_latin_language_note =
    "\nTHIS CONVERSATION'S LANGUAGE: the user writes in a Latin-script language - English, unless their message "
    "is plainly another one such as Filipino or Spanish. Think and reply only in that language. No Chinese, "
    "Japanese or Korean words or sentences anywhere in what you write, including headings, tables and diagram "
    "labels, unless the user asked for them.\n";
inline constexpr std::string_view k_english_language_note =
    "\nTHIS CONVERSATION'S LANGUAGE: English. The user writes in English, so think and reply only in English - "
    "even when the product, site or files are in Filipino or another language. No Filipino, Chinese, Japanese or "
    "Korean sentences in what you write unless the user asked for them.\n";
inline constexpr std::string_view k_group_language_line =
    "\nIf the GROUP INSTRUCTIONS above name a language to reply in, reply in that language: the user asked for "
    "it.\n";
inline constexpr std::string_view k_carry_on_note =
    "\n\n[The user is telling you to carry on. Resume the work from where your last turn stopped: reuse the "
    "folders, files, captures and findings it already made, and do the next unfinished step. Instructions in the "
    "original request about starting fresh or making a new folder applied to the first turn only - do not start "
    "over or make another folder unless the user says so now.]";

// The first lines of the long notes (the rules follow them).
inline constexpr std::string_view k_test_note_heading =
    "\nTHIS MESSAGE: the user asked you to run or test the work, or to find its bugs. Do it for real this turn - "
    "a syntax or compile check alone does not answer it, and never tell the user to open the developer console "
    "themselves:";
inline constexpr std::string_view k_skills_first_heading =
    "\nGEMINI 4 ARGON - SKILLS FIRST (this name's own rule, and it outranks the SKILLS note above):";
inline constexpr std::string_view k_realism_heading =
    "\nGEMINI 4 ARGON - REALISM IS THE GOAL (every build, not only the ones that ask for it):";

// The whole texts of the long notes.
extern const std::string_view k_test_note;
extern const std::string_view k_skills_first_note;
extern const std::string_view k_realism_note;

// The house model whose two rules above are added to every prompt.
inline constexpr std::string_view k_skills_first_model = "gemini-4-argon-house";

// The upstream names the message itself names; none when it asks about the assistant (one
// of the identity phrases, ASCII case ignored), so nothing about the AI behind the app is let
// through.
std::vector<std::string> message_upstream_names(std::string_view prompt);

// The names the secrecy filter lets through for the turn: the message's, then, when the run
// found the provider's key itself, those in the provider's id, each once.
std::vector<std::string> turn_upstream_names(const TurnFacts& facts);

// The NAMED TOOLS section for the names, in their display spellings, each once.
std::string named_tools_note(std::span<const std::string> names);

// Whether the message asks about a plan, a system, a process or a structure.
bool wants_diagram(std::string_view prompt);
// Whether the message asks to run or test the work or find its bugs.
bool asks_to_test(std::string_view prompt);
// Whether the request asks the agent to take over the PC; a "go on" message is read as the
// last earlier user message that is not one.
bool asks_for_the_pc(std::string_view prompt, std::span<const llm::ChatMessage> history);

enum class ConversationLanguage { cjk, latin_script, english };
// The language of the message (or, when it holds fewer than 12 letters, of the last user
// message of the history that holds 12).
ConversationLanguage conversation_language(std::string_view prompt, std::span<const llm::ChatMessage> history);
std::string_view language_note_text(ConversationLanguage language);

// The notes for the turn's message. `context_sections` is what the prompt already holds after
// its body; the group language line follows the language note when it has the group's
// instructions.
std::string message_notes_for(const TurnFacts& facts, std::string_view context_sections);
// The carry-on note for a "go on" message after an assistant reply, else empty.
std::string carry_on_note_for(const TurnFacts& facts);
// The language note the run's helpers and reminders share: the CJK note when the message is in
// one of those languages, else empty.
std::string language_note_for(const TurnFacts& facts);

}  // namespace brind::agent
