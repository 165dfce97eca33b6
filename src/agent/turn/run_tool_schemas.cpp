// The schemas of the three tools only the run builds: the research report's plan, the split
// of a job across helpers, and the project's knowledge graph.

#include <string>

#include "agent/turn/turn_tools.hpp"

namespace brind::agent {

namespace {

using nlohmann::json;

// The report has 3 to 5 sections.
const std::string k_section_range = "3 to 5";

json function_tool(std::string_view name, std::string description, json parameters) {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", std::move(description)}, {"parameters", std::move(parameters)}}}};
}

json typed(std::string_view type, std::string_view description) {
    return {{"type", type}, {"description", description}};
}

}  // namespace

json research_plan_schema() {
    const json section = {{"type", "object"},
                          {"properties",
                           {{"heading", typed("string", "The section's heading")},
                            {"brief", typed("string", "What the section covers and what a helper should look for")}}},
                          {"required", {"heading", "brief"}}};
    json sections = typed("array", k_section_range + " sections, in the order they are written");
    sections["items"] = section;
    const json parameters = {{"type", "object"},
                             {"properties", {{"title", typed("string", "The report's title")}, {"sections", sections}}},
                             {"required", {"title", "sections"}}};
    return function_tool(
        "research_plan",
        "Plan the research report: its title and " + k_section_range +
            " sections. Call it once, when you know what the report is about. Helpers then research each section, "
            "and their notes come back as the result. The introduction and the conclusion are not sections.",
        parameters);
}

json crew_schema() {
    json files = typed("array", "Project-relative paths only this piece creates or changes (the files it reads, in "
                                "Plan and Ask)");
    files["items"] = {{"type", "string"}};
    json size = typed("string", "small: a few steps; medium: a page or a module; large: a big piece");
    size["enum"] = {"small", "medium", "large"};
    const json piece = {
        {"type", "object"},
        {"properties",
         {{"name", typed("string", "The piece in 1-3 words")},
          {"brief", typed("string", "Short 3-6 word label the user sees")},
          {"prompt", typed("string", "Complete, self-contained instructions: the goal, the exact files, the file to "
                                     "copy the style from, and what to report")},
          {"files", files},
          {"size", size}}},
        {"required", {"name", "brief", "prompt", "files", "size"}}};
    json pieces = typed("array", "2 to 16 independent pieces, in the order they should start");
    pieces["items"] = piece;
    const json parameters = {
        {"type", "object"},
        {"properties",
         {{"solo", typed("boolean", "True when no helpers should start: you do the job yourself")},
          {"reason", typed("string", "With solo: one sentence on why the job is not split")},
          {"pieces", pieces}}}};
    return function_tool(
        "crew",
        "Split this job across helpers, after you have looked at the project. Send the pieces (2 to 16), each with "
        "the files only it creates or changes, or solo with one sentence why when the job is too small or too "
        "tangled to split. The app checks the plan, gives each piece its files, starts the helpers at once (the "
        "rest wait their turn) and returns every helper's report. Call it once per run.",
        parameters);
}

json knowledge_graph_schema() {
    json action = typed("string",
                        "query: find the code related to a question or topic. explain: one function, class or file and "
                        "everything connected to it. path: how two things are connected. affected: what depends on a "
                        "thing (what a change could break). hubs: the most connected parts of the project, a quick "
                        "map.");
    action["enum"] = {"query", "explain", "path", "affected", "hubs"};
    const json parameters = {
        {"type", "object"},
        {"properties",
         {{"action", action},
          {"text", typed("string", "query: the question in plain words. explain/affected: the name of a function, "
                                   "class or file. path: the first name.")},
          {"to", typed("string", "path only: the second name")}}},
        {"required", {"action"}}};
    return function_tool(
        "knowledge_graph",
        "Look up this project's knowledge graph (built by graphify from the code: functions, classes, files "
        "and how they call, import and reference each other). Use it BEFORE grepping to see how the parts "
        "connect: where a feature lives, what calls a function, what a change would affect, how two pieces "
        "are linked. It answers in about a second with the exact files and line numbers to open. The graph is "
        "rebuilt after each run, so code changed during this run may not be in it yet - read the file to "
        "confirm it before you edit anything.",
        parameters);
}

}  // namespace brind::agent
