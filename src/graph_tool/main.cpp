// brindlemarsh-graph: maps a code tree into a knowledge graph (graph.json and its index) and
// answers questions about it.
//   brindlemarsh-graph extract DIR --code-only --out OUT
//   brindlemarsh-graph query TEXT [--budget N] --graph GRAPH
//   brindlemarsh-graph explain NAME --graph GRAPH
//   brindlemarsh-graph path FROM TO [--undirected] --graph GRAPH
//   brindlemarsh-graph affected NAME --graph GRAPH
//   brindlemarsh-graph god-nodes [--top N] --graph GRAPH
//   brindlemarsh-graph --version

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph_tool/commands.hpp"

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "%s (try: extract DIR --out OUT, query, explain, path, affected, god-nodes)\n", why);
    return 1;
}

// A whole unsigned number, or nothing.
std::optional<unsigned> number(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brind::graph_tool;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command");
    if (args[0] == "--version") {
        std::printf("%s\n", k_version);
        return 0;
    }
    const std::string command = args[0];
    std::vector<std::string> positional;
    std::string out, graph;
    unsigned budget = 2500, top = 15;
    bool undirected = false;
    // Options and their values; "--" ends them, so a name that starts with "-" still works.
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        if (options_done || !a.starts_with("--")) {
            positional.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "--code-only") {
            // Only code is ever mapped.
        } else if (a == "--undirected") {
            undirected = true;
        } else if (a == "--out" || a == "--graph") {
            const std::string* v = value();
            if (!v) return usage((a + " needs a path").c_str());
            (a == "--out" ? out : graph) = *v;
        } else if (a == "--budget" || a == "--top") {
            const std::string* v = value();
            auto n = v ? number(*v) : std::nullopt;
            if (!n || *n == 0) return usage((a + " needs a whole number").c_str());
            (a == "--budget" ? budget : top) = *n;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (command == "extract") {
        if (positional.size() != 1 || out.empty()) return usage("extract needs a folder and --out");
        ExtractOptions o;
        o.dir = positional[0];
        o.out = out;
        if (const char* jobs = std::getenv("BRIND_GRAPH_JOBS"))
            if (auto n = number(jobs); n && *n > 0) o.jobs = *n;
        return run_extract(o);
    }
    QueryOptions q;
    q.command = command;
    q.graph = graph;
    q.budget = budget;
    q.top = top;
    q.undirected = undirected;
    if (graph.empty()) return usage((command + " needs --graph").c_str());
    if (command == "god-nodes") return run_query(q);
    if (command == "path") {
        if (positional.size() != 2) return usage("path needs two names");
        q.text = positional[0];
        q.to = positional[1];
        return run_query(q);
    }
    if (command == "query" || command == "explain" || command == "affected") {
        if (positional.size() != 1 || positional[0].empty()) return usage((command + " needs one text").c_str());
        q.text = positional[0];
        return run_query(q);
    }
    return usage(("unknown command " + command).c_str());
}
