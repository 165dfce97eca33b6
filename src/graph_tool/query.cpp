#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "graph_tool/commands.hpp"
#include "graph_tool/store.hpp"

namespace brind::graph_tool {

namespace fs = std::filesystem;

namespace {

constexpr int k_found = 0, k_failed = 1, k_near = 3, k_nothing = 4;

struct Row {
    std::int64_t idx = 0;
    std::string label, name, kind, file;
    std::int64_t line = 0, degree = 0;
};

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

class Index {
public:
    explicit Index(Store store) : store_(std::move(store)) {}

    Statement prepare(const char* sql) const {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(store_.db(), sql, -1, &s, nullptr);
        return Statement(s, sqlite3_finalize);
    }

    static Row row(sqlite3_stmt* s, int first = 0) {
        auto text = [&](int i) {
            const auto* t = sqlite3_column_text(s, first + i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "");
        };
        return {sqlite3_column_int64(s, first), text(1), text(2), text(3), text(4), sqlite3_column_int64(s, first + 5),
                sqlite3_column_int64(s, first + 6)};
    }

    std::vector<Row> rows(const char* sql, const std::vector<std::string>& args) const {
        auto s = prepare(sql);
        std::vector<Row> out;
        if (!s) return out;
        for (std::size_t i = 0; i < args.size(); ++i)
            sqlite3_bind_text(s.get(), static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                              SQLITE_TRANSIENT);
        while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(row(s.get()));
        return out;
    }

    // The nodes a name means: its exact name, else its label ("Reader.parse()"), else the
    // name in another letter case.
    std::vector<Row> named(const std::string& name) const {
        static constexpr const char* cols = "SELECT idx, label, name, kind, file, line, degree FROM nodes ";
        auto found = rows((std::string(cols) + "WHERE name = ?1 ORDER BY degree DESC, idx LIMIT 20;").c_str(), {name});
        if (found.empty())
            found = rows((std::string(cols) + "WHERE label = ?1 OR label = ?1 || '()' ORDER BY degree DESC, idx LIMIT 20;")
                             .c_str(),
                         {name});
        if (found.empty())
            found = rows((std::string(cols) + "WHERE name = ?1 COLLATE NOCASE ORDER BY degree DESC, idx LIMIT 20;").c_str(),
                         {name});
        return found;
    }

    // Names that are close to `name`: they hold it, it holds them, or one letter is off.
    std::vector<std::string> near(const std::string& name) const {
        std::vector<std::string> out;
        if (name.size() < 2) return out;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        auto s = prepare("SELECT DISTINCT name FROM nodes;");
        while (s && sqlite3_step(s.get()) == SQLITE_ROW && out.size() < 10) {
            std::string candidate(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
            std::string c = candidate;
            std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if ((c.size() >= 3 && c.find(lower) != std::string::npos) ||
                (c.size() >= 3 && lower.find(c) != std::string::npos) || one_edit_apart(lower, c))
                out.push_back(std::move(candidate));
        }
        return out;
    }

    struct Link {
        std::string relation;
        Row other;
    };
    std::vector<Link> links(std::int64_t idx, bool outgoing) const {
        auto s = prepare(outgoing ? "SELECT e.rel, n.idx, n.label, n.name, n.kind, n.file, n.line, n.degree FROM edges e "
                                    "JOIN nodes n ON n.idx = e.dst WHERE e.src = ?1 ORDER BY n.idx;"
                                  : "SELECT e.rel, n.idx, n.label, n.name, n.kind, n.file, n.line, n.degree FROM edges e "
                                    "JOIN nodes n ON n.idx = e.src WHERE e.dst = ?1 ORDER BY n.idx;");
        std::vector<Link> out;
        sqlite3_bind_int64(s.get(), 1, idx);
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), row(s.get(), 1)});
        return out;
    }

    std::vector<std::pair<std::int64_t, std::string>> neighbour_ids(std::int64_t idx, bool outgoing) const {
        auto& s = outgoing ? out_stmt_ : in_stmt_;
        if (!s)
            s = std::make_unique<Statement>(prepare(outgoing ? "SELECT dst, rel FROM edges WHERE src = ?1;"
                                                             : "SELECT src, rel FROM edges WHERE dst = ?1;"));
        sqlite3_reset(s->get());
        sqlite3_bind_int64(s->get(), 1, idx);
        std::vector<std::pair<std::int64_t, std::string>> out;
        while (sqlite3_step(s->get()) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_int64(s->get(), 0),
                             reinterpret_cast<const char*>(sqlite3_column_text(s->get(), 1)));
        return out;
    }

    Row by_idx(std::int64_t idx) const {
        auto s = prepare("SELECT idx, label, name, kind, file, line, degree FROM nodes WHERE idx = ?1;");
        sqlite3_bind_int64(s.get(), 1, idx);
        return sqlite3_step(s.get()) == SQLITE_ROW ? row(s.get()) : Row{};
    }

private:
    static bool one_edit_apart(const std::string& a, const std::string& b) {
        if (a == b || a.size() < 4) return false;
        if (a.size() == b.size()) {
            int diff = 0;
            for (std::size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
            return diff == 1;
        }
        const std::string& s = a.size() < b.size() ? a : b;
        const std::string& l = a.size() < b.size() ? b : a;
        if (l.size() - s.size() != 1) return false;
        std::size_t i = 0;
        while (i < s.size() && s[i] == l[i]) ++i;
        return s.compare(i, std::string::npos, l, i + 1, std::string::npos) == 0;
    }

    Store store_;
    mutable std::unique_ptr<Statement> out_stmt_, in_stmt_;
};

std::string where(const Row& r) {
    if (r.file.empty()) return "outside module";
    return r.file + ":" + std::to_string(r.line);
}

// Names are file and symbol names: a newline in one would split an answer line in two.
// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() < n) return 0;
    // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < low || b(1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

// One line of the text answer: a newline in a name written as \n, and bytes that are not
// UTF-8 (a file name may hold any) as U+FFFD, one for each, as the JSON answers write them.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        if (n == 0) out += "\xEF\xBF\xBD";
        else if (s[0] == '\n') out += "\\n";
        else if (s[0] == '\r') out += "\\r";
        else out.append(s.substr(0, n));
        s.remove_prefix(n == 0 ? 1 : n);
    }
    return out;
}

std::string describe(const Row& r) { return one_line(r.label + " [" + r.kind + "] " + where(r)); }

// A graph.json without its index (written by an older run, or its index damaged): the nodes
// and links are read into an index in memory.
std::optional<Store> index_from_json(const std::string& graph_path, std::string& error) {
    std::ifstream in(graph_path, std::ios::binary);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        error = std::string("the graph file is damaged: ") + e.what();
        return std::nullopt;
    }
    Graph graph;
    std::unordered_map<std::string, std::uint32_t> ids;
    static const std::set<std::string> relations{"contains", "calls", "imports", "inherits"};
    for (const auto& n : j.value("nodes", nlohmann::json::array())) {
        if (!n.is_object() || !n.contains("id") || !n["id"].is_string()) continue;
        Node node;
        node.id = n["id"];
        node.label = n.value("label", node.id);
        node.name = n.value("name", node.label);
        node.kind = n.value("kind", "");
        node.file = n.value("source_file", "");
        const std::string loc = n.value("source_location", "");
        node.line = loc.size() > 1 && loc[0] == 'L' ? static_cast<std::uint32_t>(std::atoi(loc.c_str() + 1)) : 0;
        node.external = n.value("external", false);
        ids[node.id] = static_cast<std::uint32_t>(graph.nodes.size());
        graph.nodes.push_back(std::move(node));
    }
    for (const auto& e : j.value("links", nlohmann::json::array())) {
        if (!e.is_object()) continue;
        auto s = ids.find(e.value("source", "")), t = ids.find(e.value("target", ""));
        if (s == ids.end() || t == ids.end()) continue;
        auto rel = relations.find(e.value("relation", ""));
        graph.edges.push_back({s->second, t->second, rel == relations.end() ? std::string_view("related") : *rel});
    }
    std::string note;
    auto store = Store::open(":memory:", false, error, note);
    if (!store || !store->save_index(graph, error)) return std::nullopt;
    return store;
}

std::optional<Index> open_index(const std::string& graph_path) {
    std::error_code ec;
    if (!fs::is_regular_file(graph_path, ec)) {
        std::fprintf(stderr, "no graph at %s\n", graph_path.c_str());
        return std::nullopt;
    }
    std::string error, note;
    const fs::path index = fs::path(graph_path).parent_path() / "index.sqlite";
    if (fs::is_regular_file(index, ec)) {
        if (auto store = Store::open(index.string(), true, error, note)) {
            auto check = store->db();
            sqlite3_stmt* s = nullptr;
            const bool usable = sqlite3_prepare_v2(check, "SELECT count(*) FROM nodes;", -1, &s, nullptr) == SQLITE_OK &&
                                sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) > 0;
            sqlite3_finalize(s);
            if (usable) return Index(std::move(*store));
        }
    }
    if (auto store = index_from_json(graph_path, error)) return Index(std::move(*store));
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
}

int no_such_name(const Index& index, const std::string& name) {
    auto close = index.near(name);
    if (close.empty()) {
        std::printf("Nothing in the graph is named %s.\n", one_line(name).c_str());
        return k_nothing;
    }
    std::printf("Nothing in the graph is named %s. Close names:", one_line(name).c_str());
    for (std::size_t i = 0; i < close.size(); ++i) std::printf("%s %s", i ? "," : "", one_line(close[i]).c_str());
    std::printf("\n");
    return k_near;
}

void print_links(const std::string& title, const std::vector<Index::Link>& links, std::string_view relation) {
    std::vector<const Row*> rows;
    for (const auto& l : links)
        if (l.relation == relation) rows.push_back(&l.other);
    if (rows.empty()) return;
    std::printf("  %s (%zu):\n", title.c_str(), rows.size());
    for (std::size_t i = 0; i < rows.size() && i < 30; ++i) std::printf("    %s\n", describe(*rows[i]).c_str());
    if (rows.size() > 30) std::printf("    ... and %zu more\n", rows.size() - 30);
}

int explain(const Index& index, const std::string& name) {
    auto found = index.named(name);
    if (found.empty()) return no_such_name(index, name);
    for (std::size_t i = 0; i < found.size() && i < 5; ++i) {
        const auto& r = found[i];
        std::printf("%s\n", describe(r).c_str());
        auto out = index.links(r.idx, true), in = index.links(r.idx, false);
        print_links("defined in", in, "contains");
        print_links("contains", out, "contains");
        print_links("calls", out, "calls");
        print_links("called by", in, "calls");
        print_links("imports", out, "imports");
        print_links("imported by", in, "imports");
        print_links("inherits from", out, "inherits");
        print_links("inherited by", in, "inherits");
    }
    if (found.size() > 5) std::printf("(%zu more nodes share this name)\n", found.size() - 5);
    return k_found;
}

int affected(const Index& index, const std::string& name) {
    auto found = index.named(name);
    if (found.empty()) return no_such_name(index, name);
    // Everything that reaches the name through calls, imports or inheritance, nearest first.
    std::unordered_map<std::int64_t, int> depth;
    std::deque<std::int64_t> queue;
    for (const auto& r : found) {
        depth[r.idx] = 0;
        queue.push_back(r.idx);
    }
    std::vector<std::pair<int, std::int64_t>> order;
    while (!queue.empty() && order.size() < 5000) {
        const auto at = queue.front();
        queue.pop_front();
        if (depth[at] >= 6) continue;
        for (const auto& [other, rel] : index.neighbour_ids(at, false)) {
            if (rel == "contains" || depth.contains(other)) continue;
            depth[other] = depth[at] + 1;
            order.emplace_back(depth[other], other);
            queue.push_back(other);
        }
    }
    std::printf("%s: %zu dependents\n", describe(found[0]).c_str(), order.size());
    std::set<std::string> files;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Row r = index.by_idx(order[i].second);
        if (!r.file.empty()) files.insert(r.file);
        if (i < 200) std::printf("  %d  %s\n", order[i].first, describe(r).c_str());
    }
    if (order.size() > 200) std::printf("  ... and %zu more\n", order.size() - 200);
    if (!files.empty()) std::printf("files affected: %zu\n", files.size());
    return k_found;
}

int path(const Index& index, const std::string& from, const std::string& to, bool undirected) {
    auto sources = index.named(from);
    if (sources.empty()) return no_such_name(index, from);
    auto targets = index.named(to);
    if (targets.empty()) return no_such_name(index, to);
    std::set<std::int64_t> goal;
    for (const auto& t : targets) goal.insert(t.idx);
    struct Step {
        std::int64_t prev;
        std::string relation;
        bool forward;
    };
    std::unordered_map<std::int64_t, Step> seen;
    std::deque<std::int64_t> queue;
    for (const auto& s : sources) {
        seen[s.idx] = {-1, "", true};
        queue.push_back(s.idx);
    }
    std::optional<std::int64_t> reached;
    for (const auto& s : sources)
        if (goal.contains(s.idx)) reached = s.idx;
    while (!reached && !queue.empty() && seen.size() < 2'000'000) {
        const auto at = queue.front();
        queue.pop_front();
        for (bool forward : {true, false}) {
            if (!forward && !undirected) break;
            for (const auto& [other, rel] : index.neighbour_ids(at, forward)) {
                if (seen.contains(other)) continue;
                seen[other] = {at, rel, forward};
                if (goal.contains(other)) {
                    reached = other;
                    break;
                }
                queue.push_back(other);
            }
            if (reached) break;
        }
    }
    if (!reached) {
        std::printf("No path between %s and %s.\n", one_line(from).c_str(), one_line(to).c_str());
        return k_nothing;
    }
    std::vector<std::int64_t> chain;
    for (auto at = *reached; at != -1; at = seen[at].prev) chain.push_back(at);
    std::reverse(chain.begin(), chain.end());
    std::printf("Path of %zu steps:\n", chain.size() - 1);
    std::printf("  %s\n", describe(index.by_idx(chain[0])).c_str());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const auto& step = seen[chain[i]];
        std::printf("  %s %s\n", step.forward ? ("--" + step.relation + "-->").c_str() : ("<--" + step.relation + "--").c_str(),
                    describe(index.by_idx(chain[i])).c_str());
    }
    return k_found;
}

std::vector<std::string> words_of(const std::string& text) {
    static const std::set<std::string> common{"the", "and", "for", "how", "what", "where", "does", "which", "with",
                                              "that", "this", "from", "into", "are", "who", "when", "why", "code"};
    std::vector<std::string> out;
    std::string word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        if (std::isalnum(c) || c == '_' || c >= 0x80) {
            word += static_cast<char>(c);
            continue;
        }
        std::string lower = word;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (lower.size() >= 3 && !common.contains(lower) &&
            std::find(out.begin(), out.end(), lower) == out.end())
            out.push_back(lower);
        word.clear();
    }
    return out;
}

int query(const Index& index, const std::string& text, unsigned budget) {
    const auto words = words_of(text);
    std::unordered_map<std::int64_t, std::pair<int, Row>> scored;
    for (const auto& w : words) {
        std::string pattern = "%";
        for (char c : w) {
            if (c == '%' || c == '_' || c == '\\') pattern += '\\';
            pattern += c;
        }
        pattern += "%";
        for (auto& r : index.rows("SELECT idx, label, name, kind, file, line, degree FROM nodes WHERE name LIKE ?1 "
                                  "ESCAPE '\\' ORDER BY degree DESC, idx LIMIT 300;",
                                  {pattern})) {
            std::string lower = r.name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            const int score = lower == w ? 10 : lower.starts_with(w) ? 5 : 2;
            auto [it, _] = scored.try_emplace(r.idx, 0, r);
            it->second.first += score;
        }
    }
    if (scored.empty()) {
        for (const auto& w : words)
            if (!index.near(w).empty()) return no_such_name(index, w);
        std::printf("Nothing in the graph matches that.\n");
        return k_nothing;
    }
    std::vector<std::pair<int, Row>> ranked;
    for (auto& [_, v] : scored) ranked.push_back(std::move(v));
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        if (a.second.degree != b.second.degree) return a.second.degree > b.second.degree;
        return a.second.idx < b.second.idx;
    });
    // The budget counts words of the answer, about four characters each.
    const std::size_t limit = std::size_t(budget) * 4;
    std::string out;
    for (const auto& [score, r] : ranked) {
        std::string block = describe(r) + "\n";
        auto links = index.links(r.idx, true), in = index.links(r.idx, false);
        int shown = 0;
        for (const auto& l : links)
            if (l.relation != "contains" && shown++ < 6) block += "  " + l.relation + " " + describe(l.other) + "\n";
        for (const auto& l : in)
            if (l.relation != "contains" && shown++ < 10)
                block += "  " + l.relation + " by " + describe(l.other) + "\n";
        if (!out.empty() && out.size() + block.size() > limit) break;
        out += block;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return k_found;
}

int god_nodes(const Index& index, unsigned top) {
    auto rows = index.rows(("SELECT idx, label, name, kind, file, line, degree FROM nodes WHERE external = 0 "
                            "ORDER BY degree DESC, idx LIMIT " +
                            std::to_string(top) + ";")
                               .c_str(),
                           {});
    if (rows.empty()) {
        std::printf("The graph is empty.\n");
        return k_nothing;
    }
    std::printf("The %zu most connected nodes:\n", rows.size());
    for (const auto& r : rows) std::printf("  %s: %lld links\n", describe(r).c_str(), static_cast<long long>(r.degree));
    return k_found;
}

}  // namespace

int run_query(const QueryOptions& o) {
    auto index = open_index(o.graph);
    if (!index) return k_failed;
    if (o.command == "query") return query(*index, o.text, o.budget);
    if (o.command == "explain") return explain(*index, o.text);
    if (o.command == "affected") return affected(*index, o.text);
    if (o.command == "path") return path(*index, o.text, o.to, o.undirected);
    if (o.command == "god-nodes") return god_nodes(*index, o.top);
    std::fprintf(stderr, "unknown command %s\n", o.command.c_str());
    return k_failed;
}

}  // namespace brind::graph_tool
