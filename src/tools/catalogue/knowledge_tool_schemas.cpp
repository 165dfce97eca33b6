// Memory notes, skills, questions to the user and subtasks: positions 19 to 23.

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

namespace {

json ask_user_questions() {
    json preview = object_schema(
        {{"colors", array_prop(prop("string"), R"(CSS hex colors, e.g. ["#0f172a", "#f97316"])")},
         {"image", prop("string", "Project path of a png, jpg, webp or gif, e.g. shots/layout-a.png")},
         {"code", prop("string", "A short snippet, under 20 lines")}},
        std::nullopt);
    preview["description"] =
        "An optional thing to look at beside this choice, for when the decision is visual. Give ONE of: colors "
        "(the palette), image (a screenshot of this variant you saved in the project) or code (a few lines)";

    json option = object_schema({{"label", prop("string")},
                                 {"description", prop("string")},
                                 {"recommended", prop("boolean", "Mark the choice you would make")},
                                 {"preview", std::move(preview)}},
                                required({"label"}));

    json question = object_schema(
        {{"question", prop("string", "The question itself, one plain sentence")},
         {"header", prop("string", "Two or three words naming the choice, shown above the question")},
         {"why", prop("string", "Optional one-liner: why this matters")},
         {"options", array_prop(std::move(option), "Short answer choices with a one-line description each")},
         {"multiSelect", prop("boolean", "True when several answers fit at once")}},
        required({"question"}));
    return array_prop(std::move(question), "One to three questions, asked in this order");
}

json remember_tool() {
    return tool(
        "remember",
        "Keep a note for future chats, or remove one. Notes are shown at the start of every chat (the MEMORY "
        "section of the system prompt). Use it when the user asks you to remember something, when they state a "
        "lasting preference or decision, or when you learn a fact about the project that the code does not show. "
        "One short line per note; never secrets.",
        object_schema(
            {{"note", prop("string", "The note, one short plain line. With action forget: words from the note to "
                                     "remove")},
             {"scope", enum_prop("string", {"project", "personal"},
                                 "project: about this project (default). personal: how the user likes to work, "
                                 "in every project")},
             {"action", enum_prop("string", {"add", "forget"}, "add (default) or forget")}},
            required({"note"})));
}

json use_skill_tool() {
    return tool(
        "use_skill",
        "Open one of the user's saved skills (listed in the SKILLS section of the system prompt) and get its full "
        "instructions plus the skill's own files. Call it before starting work that matches a skill's "
        "description, or when the user's message starts with \"/skill-name\", then follow what the skill says. "
        "To read one of the skill's files (for example a reference page its instructions point to), call "
        "use_skill again with file.",
        object_schema(
            {{"name", prop("string", "The skill's name, e.g. landing-page-ph")},
             {"file", prop("string", "Optional: one of the skill's files to open instead, by its path inside the "
                                     "skill, e.g. references/query-missing-indexes.md")},
             {"save", prop("string",
                           "With file: the project path to write that file to instead of returning its text, e.g. "
                           "\"video/motion.js\", or a folder such as \"video/\". This is the way to get a kit script "
                           "or starter onto disk. When file names a folder of the skill (e.g. \"assets/\"), every "
                           "file in it is saved at once. Never retype a skill file by hand.")},
             {"find", prop("string",
                           "motion-video only: look up one piece of the kit by name or words instead of reading for "
                           "it, and get that piece's whole text: a kit function (e.g. \"M.backdrops\"), a template "
                           "or layout (\"fan\"), a block, a kit file (\"check-scene.mjs\") or a section. An empty "
                           "string lists every piece, one line each.")},
             {"save_block", prop("string",
                                 "motion-video only: the folder that \"save-block.mjs\" wrote (e.g. "
                                 "\"video/run-1/block-split-title\"), to keep that block in the user's library for "
                                 "every later film. The app asks the user first.")},
             {"remove_block", prop("string", "motion-video only: the name of one of the user's saved blocks to take "
                                             "out of their library. The app asks the user first.")}},
            required({"name"})));
}

json save_skill_tool() {
    return tool(
        "save_skill",
        "Save a reusable skill for the user: instructions for a kind of task, so that later chats do it the same "
        "way. Use it only when the user asks to save or make a skill (e.g. \"make a skill from this chat\"). "
        "Write clear step-by-step instructions and the rules learned in this chat; never secrets.",
        object_schema(
            {{"name", prop("string", "Short lowercase-hyphen name, e.g. brand-landing-page")},
             {"description", prop("string", "One line: what the skill does and when to use it")},
             {"instructions", prop("string", "The skill's instructions in Markdown")},
             {"scope", enum_prop("string", {"personal", "project"},
                                 "personal: every project (default). project: only this project")}},
            required({"name", "description", "instructions"})));
}

json ask_user_tool() {
    return tool(
        "ask_user",
        "Ask the user a question and wait for the answer. Only for when you cannot proceed sensibly without the "
        "user's decision: something only they can settle, or a step that is hard to undo (deleting or "
        "overwriting their work, running something destructive). Check the project first: never ask what a "
        "file, a search or the code already answers. Never ask permission for the task the user already asked "
        "for. Limits: Plan mode may ask up to 3 questions before writing the plan; other modes at most 2 per "
        "run, and only the one question that unblocks you. Each question shows as a dialog: the options become "
        "one-click buttons, the user can also type an answer of their own, and Skip means \"decide it yourself "
        "and say what you assumed\". For a visual choice (layout, colors, style), give each option a preview so "
        "the user can see it. The same question asked twice in a run is never shown again; you get the first "
        "answer back. Keep question and option text short and plain.",
        object_schema({{"questions", ask_user_questions()}}, required({"questions"})));
}

json task_tool() {
    return tool(
        "task",
        "Delegate a self-contained subtask to a focused subagent that shares this project and tool set. Use it "
        "for a bounded deliverable: one concrete question or chunk of work, not an open-ended study of the "
        "project. The subagent returns a short summary. It asks the user only if truly blocked, and any question "
        "it asks counts against this run's own question limit (the one stated for ask_user).",
        object_schema({{"description", prop("string", "Short 3-6 word label for the subtask")},
                       {"prompt", prop("string", "Complete, self-contained instructions for the subagent")}},
                      required({"description", "prompt"})));
}

}  // namespace

void add_knowledge_tools(json& out) {
    out.push_back(remember_tool());
    out.push_back(use_skill_tool());
    out.push_back(save_skill_tool());
    out.push_back(ask_user_tool());
    out.push_back(task_tool());
}

}  // namespace brind::tools::detail
