#pragma once
// The linked graph of a code tree: one node per file, definition and outside module, and the
// edges between them; written as graph.json and into the query index.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "graph_tool/facts.hpp"

namespace brind::graph_tool {

struct Node {
    std::string id;
    std::string label;  // "parse()", "Reader.parse()", "Reader", "util.c", "os"
    std::string name;   // the bare name queries look up: "parse", "Reader", "util.c", "os"
    std::string kind;   // "file", "function", "method", "class", "module"
    std::string file;   // project-relative path; empty for an outside module
    std::uint32_t line = 0;  // 0 for an outside module
    bool external = false;
    std::int64_t community = -1;
};

struct Edge {
    std::uint32_t source = 0, target = 0;
    std::string_view relation;  // "contains", "calls", "imports", "inherits"
};

struct Graph {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

// Links the facts of every file (keyed by project-relative path, "/" separated) into one
// graph. The result depends only on the facts: the same files give the same graph, node for
// node and edge for edge.
Graph link_graph(const std::map<std::string, FileFacts>& files);

// graph.json, written to a temporary file beside `target`, flushed and renamed over it: a
// reader (or a killed run) sees the old graph or the new one, never a part.
bool write_graph_json(const Graph& graph, const std::string& target, std::string& error);

}  // namespace brind::graph_tool
