// Finishing the task, searching the web and the live checklist: positions 55 to 57.

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

void add_done_tool(json& out) {
    out.push_back(tool(
        "done",
        "Finish the task. Write the summary in the shape your instructions give for the kind of run you are in: a "
        "change you made, a plan, an answer, or a report back to the agent that delegated the work to you. Use "
        "plain words, and say plainly anything you could not check.",
        object_schema({{"summary", prop("string")}}, required({"summary"}))));
}

void add_search_and_plan_tools(json& out) {
    out.push_back(tool(
        "web_search",
        "Search the web and return the top results, each with a title, a link and a short snippet. Use it "
        "whenever the answer depends on current or outside information: news, prices, versions, releases, "
        "documentation, a product or place the user names, or any fact you cannot confirm from this conversation "
        "or the open project. Search once, then answer the user directly in your own words and mention the links "
        "you used. It needs no project and no setup.",
        object_schema(
            {{"query", prop("string", "The search query, written the way a person would type it into a search box")},
             {"max", prop("number", "How many results to return (default 5, up to 10)")}},
            required({"query"}))));

    json step = object_schema(
        {{"text", prop("string", "The step, one short plain line in the user's words")},
         {"status", enum_prop("string", {"pending", "in_progress", "done", "skipped"})}},
        required({"text", "status"}));
    out.push_back(tool(
        "update_plan",
        "Write or update this task's checklist, which the user sees live. Use it for every request that edits "
        "files or runs more than one command, and send it with your first tool call of the turn. Each call sends "
        "the whole list, with exactly one step in_progress while you work; mark each step done the moment it is "
        "finished, and mark a step that turns out not to be needed skipped. `done` is refused while a step is "
        "still pending or in_progress. Skip the checklist only for a question, pure conversation or a "
        "single-command answer.",
        object_schema({{"items", array_prop(std::move(step), "Every step, in order")}}, required({"items"}))));
}

}  // namespace brind::tools::detail
