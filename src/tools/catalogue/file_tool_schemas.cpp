// Reading and changing files and folders: positions 1 to 10 of the catalogue.

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

namespace {

json read_file_tool() {
    return tool(
        "read_file",
        "Read a text file and return its content as UTF-8. For large files, page through it with offset "
        "(0-based first line) and limit (number of lines). One read returns at most 200 KB; when the content "
        "was cut, the result says truncated=true.",
        object_schema({{"path", prop("string", "Path to the file (relative to the workspace, or absolute)")},
                       {"offset", prop("number", "Optional 0-based first line to return")},
                       {"limit", prop("number", "Optional number of lines to return")}},
                      required({"path"})));
}

json write_file_tool() {
    return tool("write_file", "Create or overwrite a text file, creating parent folders as needed.",
                object_schema({{"path", prop("string")}, {"content", prop("string")}},
                              required({"path", "content"})));
}

json edit_file_tool() {
    json edit = object_schema(
        {{"old_string", prop("string")}, {"new_string", prop("string")}, {"replaceAll", prop("boolean")}},
        required({"old_string", "new_string"}));
    return tool(
        "edit_file",
        "Replace an exact unique string in a file: old_string must occur exactly once, unless replaceAll is "
        "set, which replaces every occurrence instead. To make several changes in the same file, pass them all "
        "at once in edits (applied in order, all or nothing) instead of calling edit_file once per change.",
        object_schema({{"path", prop("string")},
                       {"old_string", prop("string")},
                       {"new_string", prop("string")},
                       {"replaceAll", prop("boolean")},
                       {"edits", array_prop(std::move(edit), "Several replacements in this file, in order. Use "
                                                             "instead of old_string/new_string.")}},
                      required({"path"})));
}

json list_dir_tool() {
    return tool("list_dir", "List entries of a directory (up to 2000).",
                object_schema({{"path", prop("string", "Directory path; empty for the workspace root")}},
                              std::nullopt));
}

json glob_tool() {
    return tool(
        "glob", "Find files by glob pattern, e.g. src/**/*.ts or an absolute pattern.",
        object_schema({{"pattern", prop("string")},
                       {"path", prop("string", "Optional folder the pattern is relative to; defaults to the "
                                               "workspace root")}},
                      required({"pattern"})));
}

json grep_tool() {
    return tool(
        "grep",
        "Search text files for a substring, ignoring case; returns the matches as file:line entries. Searches "
        "the workspace unless path names another folder; an absolute path is allowed.",
        object_schema({{"query", prop("string")},
                       {"globFilter", prop("string", "Optional filename filter like *.rs")},
                       {"path", prop("string", "Optional folder to search; defaults to the workspace root")}},
                      required({"query"})));
}

json make_dir_tool() {
    return tool("make_dir", "Create a directory, including any missing parents.",
                object_schema({{"path", prop("string")}}, required({"path"})));
}

json delete_path_tool() {
    return tool(
        "delete_path",
        "Delete a file, or a directory when recursive is true. Deleting a non-empty directory without "
        "recursive fails.",
        object_schema({{"path", prop("string")},
                       {"recursive", prop("boolean", "Delete a directory and everything inside it")}},
                      required({"path"})));
}

json move_path_tool() {
    return tool("move_path",
                "Move or rename a file or directory. Fails if the destination already exists.",
                object_schema({{"from", prop("string")}, {"to", prop("string")}}, required({"from", "to"})));
}

json copy_path_tool() {
    return tool("copy_path", "Copy a file or directory (recursively) to a new location.",
                object_schema({{"from", prop("string")}, {"to", prop("string")}}, required({"from", "to"})));
}

}  // namespace

void add_file_tools(json& out) {
    out.push_back(read_file_tool());
    out.push_back(write_file_tool());
    out.push_back(edit_file_tool());
    out.push_back(list_dir_tool());
    out.push_back(glob_tool());
    out.push_back(grep_tool());
    out.push_back(make_dir_tool());
    out.push_back(delete_path_tool());
    out.push_back(move_path_tool());
    out.push_back(copy_path_tool());
}

}  // namespace brind::tools::detail
