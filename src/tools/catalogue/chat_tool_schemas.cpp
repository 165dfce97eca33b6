// The Chat side's own tools for reading the web and the user's files.


#include "tools/catalogue/schema_builders.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::tools {

using detail::json;
using detail::prop;

namespace {

// The limits the handlers hold, written into the texts.
constexpr int k_chars_per_call = 30000;
constexpr int k_pdf_pages_per_call = 3;
constexpr int k_folder_entries = 200;
constexpr int k_search_depth = 6;
constexpr int k_search_seconds = 5;
constexpr int k_search_matches = 50;

constexpr std::string_view k_paths_sentence =
    "A path that is not absolute starts at the user's home folder, and ~ is the home folder.";

json make_chat_tool(std::string_view name, std::string_view description, json properties, std::string_view needed) {
    return detail::tool(name, description, detail::object_schema(std::move(properties), detail::required({needed})));
}

json offset_prop() {
    return prop("number", "Where to go on: 0 (default) for the start, then raise it by " +
                              std::to_string(k_chars_per_call) + " while more is above 0");
}

}  // namespace

json build_chat_tool_schemas() {
    const std::string chars = std::to_string(k_chars_per_call);
    const std::string pages = std::to_string(k_pdf_pages_per_call);
    json out = json::array();
    out.push_back(make_chat_tool(
        "read_page",
        "Read one public web page, or a PDF on the web, as text: its title and its readable text, up to " + chars +
            " characters per call; more tells how many characters are left. Use it after web_search to read the "
            "best pages before answering. Only http and https addresses on the public internet open.",
        {{"url", prop("string", "The page's full address, starting with http:// or https://")}, {"offset", offset_prop()}},
        "url"));

    out.push_back(make_chat_tool(
        "read_document",
        "Read a file on this PC: a PDF (text PDFs and scanned picture PDFs alike), Word (.docx), Excel (.xlsx, each "
        "sheet as rows), PowerPoint (.pptx), or plain text, code, CSV, JSON, Markdown and logs. Text files return "
        "up to " + chars + " characters per call, and more says how many characters are left. Scanned PDFs return "
        "up to " + pages + " page images per call by themselves so you can read them directly; use page to view "
        "later pages or to inspect charts, forms or diagrams on any PDF page. Files over 50 MB and the old .doc, "
        ".xls and .ppt files cannot be read. " + std::string(k_paths_sentence),
        {{"path", prop("string", "The file to read")},
         {"offset", offset_prop()},
         {"page", prop("number", "Optional 1-based PDF page number to view as images (up to " + pages +
                                     " pages per call). Use it to go on through a scanned PDF (pass the reply's "
                                     "next_page) or to inspect visual pages in any PDF.")}},
        "path"));

    out.push_back(make_chat_tool(
        "list_folder",
        "List a folder on this PC: each entry's name, kind (folder, file or link), size and date, folders first, at "
        "most " + std::to_string(k_folder_entries) + " entries; more says how many were left out. " +
            std::string(k_paths_sentence),
        {{"path", prop("string", "The folder to list")}}, "path"));

    out.push_back(make_chat_tool(
        "find_files",
        "Find files on this PC by name, ignoring case: plain text matches anywhere in the name, and * stands for "
        "any run of characters (e.g. *.pdf). Searches Desktop, Documents, Downloads and Pictures, or only the "
        "folder named, up to " + std::to_string(k_search_depth) + " folders deep and for at most " +
            std::to_string(k_search_seconds) + " seconds, and returns up to " + std::to_string(k_search_matches) +
            " matches, newest first, with path, size and date; more says how many were left out, and cut_short "
            "means time ran out before the search finished. " + std::string(k_paths_sentence),
        {{"name", prop("string", "The file name, or part of it")},
         {"folder", prop("string", "Optional folder to search instead of the everyday ones")}},
        "name"));
    return out;
}

}  // namespace brind::tools
