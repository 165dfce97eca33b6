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

// The command line after the command's name.
struct Arguments {
    std::vector<std::string> positional;
    std::string out, graph;
    unsigned budget = 2500, top = 15;
    bool undirected = false;
};

// Reads the options and their values into `parsed`; answers the exit code of a usage error, or
// nothing. "--" ends the options, so a name that starts with "-" still works.
std::optional<int> parse_arguments(const std::vector<std::string>& args, Arguments& parsed) {
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        if (options_done || !a.starts_with("--")) {
            parsed.positional.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "--code-only") {
            // Only code is ever mapped.
        } else if (a == "--undirected") {
            parsed.undirected = true;
        } else if (a == "--out" || a == "--graph") {
            const std::string* v = value();
            if (!v) return usage((a + " needs a path").c_str());
            (a == "--out" ? parsed.out : parsed.graph) = *v;
        } else if (a == "--budget" || a == "--top") {
            const std::string* v = value();
            auto n = v ? number(*v) : std::nullopt;
            if (!n || *n == 0) return usage((a + " needs a whole number").c_str());
            (a == "--budget" ? parsed.budget : parsed.top) = *n;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    return std::nullopt;
}

int extract(const Arguments& a) {
    using namespace brind::graph_tool;
    if (a.positional.size() != 1 || a.out.empty()) return usage("extract needs a folder and --out");
    ExtractOptions o;
    o.dir = a.positional[0];
    o.out = a.out;
    if (const char* jobs = std::getenv("BRIND_GRAPH_JOBS"))
        if (auto n = number(jobs); n && *n > 0) o.jobs = *n;
    return run_extract(o);
}

int query(const std::string& command, const Arguments& a) {
    using namespace brind::graph_tool;
    QueryOptions q;
    q.command = command;
    q.graph = a.graph;
    q.budget = a.budget;
    q.top = a.top;
    q.undirected = a.undirected;
    if (a.graph.empty()) return usage((command + " needs --graph").c_str());
    if (command == "god-nodes") return run_query(q);
    if (command == "path") {
        if (a.positional.size() != 2) return usage("path needs two names");
        q.text = a.positional[0];
        q.to = a.positional[1];
        return run_query(q);
    }
    if (command == "query" || command == "explain" || command == "affected") {
        if (a.positional.size() != 1 || a.positional[0].empty()) return usage((command + " needs one text").c_str());
        q.text = a.positional[0];
        return run_query(q);
    }
    return usage(("unknown command " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command");
    if (args[0] == "--version") {
        std::printf("%s\n", brind::graph_tool::k_version);
        return 0;
    }
    const std::string command = args[0];
    Arguments parsed;
    if (auto failed = parse_arguments(args, parsed)) return *failed;
    if (command == "extract") return extract(parsed);
    return query(command, parsed);
}
