#pragma once
// The graph tool's commands. Each returns the process's exit status: 0 found, 3 only names
// close to the one asked for (listed), 4 nothing, 1 a failure (one line on standard error).

#include <string>
#include <thread>

namespace brind::graph_tool {

inline constexpr const char* k_version = "1.0.0";

struct ExtractOptions {
    std::string dir, out;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};
int run_extract(const ExtractOptions& options);

struct QueryOptions {
    std::string command;  // query, explain, path, affected, god-nodes
    std::string text, to;
    std::string graph;    // graph.json; its index lies beside it
    unsigned budget = 2500, top = 15;
    bool undirected = false;
};
int run_query(const QueryOptions& options);

}  // namespace brind::graph_tool
