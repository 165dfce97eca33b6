#include "graph_tool/graph.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace brind::graph_tool {

namespace {

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/../c/./d" -> "a/c/d"; nothing when it climbs above the root.
std::optional<std::string> normalise(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string join(const std::string& dir, const std::string& rest) { return dir.empty() ? rest : dir + "/" + rest; }

class Linker {
public:
    explicit Linker(const std::map<std::string, FileFacts>& files) : files_(files) {
        for (const auto& [path, _] : files) {
            by_base_[base_of(path)].push_back(path);
            dirs_[dir_of(path)].push_back(path);
        }
    }

    Graph run() {
        add_nodes();
        for (const auto& [path, facts] : files_) link_imports(path, facts);
        for (const auto& [path, facts] : files_) link_calls_and_bases(path, facts);
        assign_communities();
        return std::move(graph_);
    }

private:
    std::uint32_t add_node(Node node) {
        graph_.nodes.push_back(std::move(node));
        return static_cast<std::uint32_t>(graph_.nodes.size() - 1);
    }

    void add_edge(std::uint32_t from, std::uint32_t to, std::string_view relation) {
        if (from == to) return;
        const std::uint64_t key = (std::uint64_t(from) << 32) | to;
        auto& seen = relation == "calls" ? seen_calls_ : relation == "imports" ? seen_imports_ : seen_other_;
        if (!seen.insert(key).second) return;
        graph_.edges.push_back({from, to, relation});
    }

    void add_nodes() {
        std::unordered_set<std::string> ids;
        for (const auto& [path, facts] : files_) {
            Node file;
            file.id = path;
            file.label = base_of(path);
            file.name = file.label;
            file.kind = "file";
            file.file = path;
            file.line = 1;
            const std::uint32_t file_index = add_node(std::move(file));
            file_node_[path] = file_index;
            auto& symbols = symbol_nodes_[path];
            for (const auto& s : facts.symbols) {
                Node n;
                const std::string qualified = s.qualifier.empty() ? s.name : s.qualifier + "." + s.name;
                n.id = path + "::" + qualified + "@" + std::to_string(s.line);
                for (int i = 2; !ids.insert(n.id).second; ++i)
                    n.id = path + "::" + qualified + "@" + std::to_string(s.line) + "#" + std::to_string(i);
                n.name = s.name;
                n.kind = std::string(kind_name(s.kind));
                n.label = s.kind == SymbolKind::class_ || s.kind == SymbolKind::module ? qualified : qualified + "()";
                n.file = path;
                n.line = s.line;
                const std::uint32_t index = add_node(std::move(n));
                symbols.push_back(index);
                const std::uint32_t parent = s.parent >= 0 && std::size_t(s.parent) < symbols.size() - 1
                                                 ? symbols[s.parent]
                                                 : file_index;
                add_edge(parent, index, "contains");
                local_names_[path].emplace(s.name, index);
                global_names_[s.name].push_back(index);
            }
        }
    }

    std::uint32_t external(const std::string& name) {
        auto [it, inserted] = externals_.try_emplace(name, 0);
        if (inserted) {
            Node n;
            n.id = "external:" + name;
            n.label = name;
            n.name = name;
            n.kind = "module";
            n.external = true;
            it->second = add_node(std::move(n));
        }
        return it->second;
    }

    bool has(const std::string& path) const { return files_.contains(path); }

    // The first file whose path is `suffix` or ends with "/" + suffix, in path order.
    std::optional<std::string> by_suffix(const std::string& suffix) const {
        if (has(suffix)) return suffix;
        auto it = by_base_.find(base_of(suffix));
        if (it == by_base_.end()) return std::nullopt;
        for (const auto& p : it->second)
            if (p.size() > suffix.size() && p.ends_with(suffix) && p[p.size() - suffix.size() - 1] == '/') return p;
        return std::nullopt;
    }

    std::vector<std::string> resolve_script(const std::string& from, const std::string& spec) const {
        auto base = normalise(join(dir_of(from), spec));
        if (!base) return {};
        std::string stem = *base;
        for (const char* js : {".js", ".jsx", ".mjs", ".cjs"})
            if (stem.ends_with(js)) {
                stem.resize(stem.size() - std::strlen(js));
                break;
            }
        for (const std::string& candidate :
             {*base, stem + ".ts", stem + ".tsx", stem + ".js", stem + ".jsx", stem + ".mjs", stem + ".cjs",
              stem + "/index.ts", stem + "/index.tsx", stem + "/index.js"})
            if (has(candidate)) return {candidate};
        return {};
    }

    std::vector<std::string> resolve_python(const std::string& from, const Import& imp) const {
        std::string spec = imp.spec;
        std::string dir;
        if (spec.starts_with(".")) {
            dir = dir_of(from);
            std::size_t dots = 0;
            while (dots < spec.size() && spec[dots] == '.') ++dots;
            for (std::size_t i = 1; i < dots; ++i) dir = dir_of(dir);
            spec = spec.substr(dots);
        }
        std::replace(spec.begin(), spec.end(), '.', '/');
        if (spec.empty()) return has(join(dir, "__init__.py")) ? std::vector<std::string>{join(dir, "__init__.py")}
                                                                : std::vector<std::string>{};
        for (const std::string& candidate : {join(dir, spec + ".py"), join(dir, spec + "/__init__.py")}) {
            if (has(candidate)) return {candidate};
            if (!imp.local)
                if (auto found = by_suffix(candidate)) return {*found};
        }
        return {};
    }

    std::vector<std::string> resolve_go(const std::string& spec) const {
        // The longest trailing part of the import path that names a folder of the tree.
        std::string best;
        for (const auto& [dir, _] : dirs_)
            if (!dir.empty() && (spec == dir || spec.ends_with("/" + dir)) && dir.size() > best.size()) best = dir;
        if (best.empty()) return {};
        std::vector<std::string> out;
        for (const auto& p : dirs_.at(best))
            if (p.ends_with(".go") && !p.ends_with("_test.go")) out.push_back(p);
        return out;
    }

    std::vector<std::string> resolve_rust(const std::string& from, const std::string& spec) const {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start < spec.size()) {
            auto end = spec.find("::", start);
            if (end == std::string::npos) end = spec.size();
            parts.push_back(spec.substr(start, end - start));
            start = end + 2;
        }
        if (parts.empty()) return {};
        std::string dir = dir_of(from);
        const std::string base = base_of(from);
        if (parts[0] == "crate") {
            // The crate's root folder: the folder of the nearest lib.rs or main.rs above.
            std::string d = dir;
            while (true) {
                if (has(join(d, "lib.rs")) || has(join(d, "main.rs"))) break;
                if (d.empty()) break;
                d = dir_of(d);
            }
            dir = d;
        } else if (parts[0] == "self") {
            if (base != "mod.rs" && base != "lib.rs" && base != "main.rs")
                dir = join(dir, base.substr(0, base.size() - 3));
        } else if (parts[0] == "super") {
            if (base == "mod.rs") dir = dir_of(dir);
        } else {
            return {};
        }
        parts.erase(parts.begin());
        for (std::size_t n = parts.size(); n > 0; --n) {
            std::string rel;
            for (std::size_t i = 0; i < n; ++i) rel += (i ? "/" : "") + parts[i];
            if (rel.find('{') != std::string::npos || rel.find('*') != std::string::npos) continue;
            for (const std::string& candidate : {join(dir, rel + ".rs"), join(dir, rel + "/mod.rs")})
                if (has(candidate)) return {candidate};
        }
        return {};
    }

    std::vector<std::string> resolve_java(const std::string& spec) const {
        std::string path = spec;
        std::replace(path.begin(), path.end(), '.', '/');
        if (auto found = by_suffix(path + ".java")) return {*found};
        // import a.b.C.inner: the class C holds it.
        if (auto found = by_suffix(dir_of(path) + ".java")) return {*found};
        return {};
    }

    // The outside module an unresolved import names: its package, not the whole path.
    static std::string outside_name(Language language, const std::string& spec) {
        auto first = [&](const std::string& sep) {
            auto cut = spec.find(sep);
            return cut == std::string::npos ? spec : spec.substr(0, cut);
        };
        switch (language) {
            case Language::python: return first(".");
            case Language::rust: return first("::");
            case Language::javascript:
            case Language::typescript:
            case Language::tsx: {
                if (spec.starts_with("@")) {
                    auto second = spec.find('/', spec.find('/') + 1);
                    return second == std::string::npos ? spec : spec.substr(0, second);
                }
                return first("/");
            }
            default: return spec;
        }
    }

    void link_imports(const std::string& path, const FileFacts& facts) {
        const std::uint32_t from = file_node_.at(path);
        auto& reached = imported_files_[path];
        for (const auto& imp : facts.imports) {
            std::vector<std::string> targets;
            switch (facts.language) {
                case Language::c:
                case Language::cpp: {
                    if (imp.local)
                        if (auto local = normalise(join(dir_of(path), imp.spec)); local && has(*local)) targets = {*local};
                    if (targets.empty())
                        if (auto found = by_suffix(imp.spec)) targets = {*found};
                    break;
                }
                case Language::python: targets = resolve_python(path, imp); break;
                case Language::javascript:
                case Language::typescript:
                case Language::tsx:
                    if (imp.local) targets = resolve_script(path, imp.spec);
                    break;
                case Language::go: targets = resolve_go(imp.spec); break;
                case Language::rust: targets = resolve_rust(path, imp.spec); break;
                case Language::java: targets = resolve_java(imp.spec); break;
            }
            if (targets.empty()) {
                if (imp.local && facts.language != Language::rust) continue;  // a missing file of the tree
                if (facts.language == Language::rust && (imp.spec.starts_with("crate") || imp.spec.starts_with("self") ||
                                                        imp.spec.starts_with("super")))
                    continue;
                add_edge(from, external(outside_name(facts.language, imp.spec)), "imports");
                continue;
            }
            for (const auto& t : targets) {
                if (t == path) continue;
                add_edge(from, file_node_.at(t), "imports");
                reached.push_back(t);
            }
        }
    }

    // The definition a name means, seen from `path`: its own file first, then the files it
    // imports, then the one definition of that name in the whole tree. An ambiguous name
    // links nowhere rather than to a guess.
    std::optional<std::uint32_t> resolve_name(const std::string& path, const std::string& name, bool classes_only) {
        auto pick = [&](auto range) -> std::optional<std::uint32_t> {
            std::optional<std::uint32_t> found;
            for (auto it = range.first; it != range.second; ++it) {
                const auto& n = graph_.nodes[it->second];
                if (classes_only && n.kind != "class") continue;
                if (!found) found = it->second;
                // A function's definition wins over a class of the same name in one file.
            }
            return found;
        };
        if (auto it = local_names_.find(path); it != local_names_.end())
            if (auto found = pick(it->second.equal_range(name))) return found;
        for (const auto& imported : imported_files_[path])
            if (auto it = local_names_.find(imported); it != local_names_.end())
                if (auto found = pick(it->second.equal_range(name))) return found;
        auto global = global_names_.find(name);
        if (global == global_names_.end()) return std::nullopt;
        std::optional<std::uint32_t> only;
        for (auto index : global->second) {
            if (classes_only && graph_.nodes[index].kind != "class") continue;
            if (only) return std::nullopt;
            only = index;
        }
        return only;
    }

    void link_calls_and_bases(const std::string& path, const FileFacts& facts) {
        const auto& symbols = symbol_nodes_.at(path);
        const std::uint32_t file_index = file_node_.at(path);
        for (const auto& call : facts.calls) {
            const std::uint32_t from =
                call.from >= 0 && std::size_t(call.from) < symbols.size() ? symbols[call.from] : file_index;
            if (auto target = resolve_name(path, call.name, false)) add_edge(from, *target, "calls");
        }
        for (const auto& base : facts.bases) {
            if (base.cls < 0 || std::size_t(base.cls) >= symbols.size()) continue;
            if (auto target = resolve_name(path, base.name, true)) add_edge(symbols[base.cls], *target, "inherits");
        }
    }

    // Label propagation in a fixed order with ties to the smaller label: the same graph
    // always gives the same groups. Outside modules join the group most of their users are in.
    void assign_communities() {
        const std::size_t n = graph_.nodes.size();
        std::vector<std::uint32_t> offsets(n + 1, 0);
        for (const auto& e : graph_.edges) {
            ++offsets[e.source + 1];
            ++offsets[e.target + 1];
        }
        for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
        std::vector<std::uint32_t> adjacent(offsets[n]);
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (const auto& e : graph_.edges) {
            adjacent[fill[e.source]++] = e.target;
            adjacent[fill[e.target]++] = e.source;
        }
        std::vector<std::uint32_t> label(n);
        for (std::size_t i = 0; i < n; ++i) label[i] = static_cast<std::uint32_t>(i);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
        auto best_label = [&](std::size_t i, bool internal_only) -> std::optional<std::uint32_t> {
            counts.clear();
            for (auto k = offsets[i]; k < offsets[i + 1]; ++k) {
                const auto other = adjacent[k];
                if (internal_only && graph_.nodes[other].external) continue;
                counts.emplace_back(label[other], 1);
            }
            if (counts.empty()) return std::nullopt;
            std::sort(counts.begin(), counts.end());
            std::uint32_t best = counts[0].first, best_count = 0;
            for (std::size_t a = 0; a < counts.size();) {
                std::size_t b = a;
                while (b < counts.size() && counts[b].first == counts[a].first) ++b;
                if (b - a > best_count) {
                    best_count = static_cast<std::uint32_t>(b - a);
                    best = counts[a].first;
                }
                a = b;
            }
            return best;
        };
        for (int round = 0; round < 20; ++round) {
            bool changed = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (graph_.nodes[i].external) continue;
                if (auto best = best_label(i, true); best && *best != label[i]) {
                    label[i] = *best;
                    changed = true;
                }
            }
            if (!changed) break;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (graph_.nodes[i].external)
                if (auto best = best_label(i, true)) label[i] = *best;
        std::unordered_map<std::uint32_t, std::int64_t> numbers;
        for (std::size_t i = 0; i < n; ++i) {
            auto [it, _] = numbers.try_emplace(label[i], static_cast<std::int64_t>(numbers.size()));
            graph_.nodes[i].community = it->second;
        }
    }

    const std::map<std::string, FileFacts>& files_;
    Graph graph_;
    std::unordered_map<std::string, std::vector<std::string>> by_base_;
    std::map<std::string, std::vector<std::string>> dirs_;
    std::unordered_map<std::string, std::uint32_t> file_node_;
    std::unordered_map<std::string, std::vector<std::uint32_t>> symbol_nodes_;
    std::unordered_map<std::string, std::unordered_multimap<std::string, std::uint32_t>> local_names_;
    std::unordered_map<std::string, std::vector<std::uint32_t>> global_names_;
    std::unordered_map<std::string, std::vector<std::string>> imported_files_;
    std::map<std::string, std::uint32_t> externals_;
    std::unordered_set<std::uint64_t> seen_calls_, seen_imports_, seen_other_;
};

// The length of the well-formed UTF-8 sequence that starts `s` at `i` (overlong forms,
// surrogates and values past U+10FFFF are not); 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) n = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    else return 0;
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return n;
}

// A JSON string. File names are bytes: one that is not UTF-8 would make the whole file
// unreadable as JSON, so each byte outside a well-formed sequence becomes U+FFFD.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                out += "\ufffd";
            } else {
                out.append(s.substr(i, n));
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// graph.json as it is written: gathered in a buffer that goes to the file a megabyte at a time.
// After a failed write nothing more is written, and `error` says why.
struct JsonFile {
    int fd;
    const std::string& path;
    std::string& error;
    std::string buf;
    bool ok = true;

    // Writes the buffer once it holds a megabyte, or at once when `force`.
    void flush(bool force) {
        if (!ok || (!force && buf.size() < (1 << 20))) return;
        std::size_t done = 0;
        while (done < buf.size()) {
            const ssize_t w = ::write(fd, buf.data() + done, buf.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = "cannot write " + path + ": " + std::strerror(errno);
                ok = false;
                return;
            }
            done += static_cast<std::size_t>(w);
        }
        buf.clear();
    }
};

void put_node(std::string& buf, const Node& n) {
    buf += "\"id\":";
    put_string(buf, n.id);
    buf += ",\"label\":";
    put_string(buf, n.label);
    buf += ",\"name\":";
    put_string(buf, n.name);
    buf += ",\"kind\":";
    put_string(buf, n.kind);
    if (n.external) {
        buf += ",\"external\":true,\"source_location\":\"\"";
    } else {
        buf += ",\"source_file\":";
        put_string(buf, n.file);
        buf += ",\"source_location\":\"L" + std::to_string(n.line) + "\"";
    }
    buf += ",\"community\":" + std::to_string(n.community) + "}";
}

void put_edge(std::string& buf, const Graph& graph, const Edge& e) {
    buf += "\"source\":";
    put_string(buf, graph.nodes[e.source].id);
    buf += ",\"target\":";
    put_string(buf, graph.nodes[e.target].id);
    buf += ",\"relation\":";
    put_string(buf, e.relation);
    buf += "}";
}

void put_graph(JsonFile& out, const Graph& graph) {
    out.buf += "{\"directed\":true,\"graph\":{\"tool\":\"brindlemarsh-graph\"},\"nodes\":[";
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        out.buf += i ? ",\n{" : "\n{";
        put_node(out.buf, graph.nodes[i]);
        out.flush(false);
    }
    out.buf += "\n],\"links\":[";
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        out.buf += i ? ",\n{" : "\n{";
        put_edge(out.buf, graph, graph.edges[i]);
        out.flush(false);
    }
    out.buf += "\n]}\n";
    out.flush(true);
}

}  // namespace

Graph link_graph(const std::map<std::string, FileFacts>& files) { return Linker(files).run(); }

bool write_graph_json(const Graph& graph, const std::string& target, std::string& error) {
    const std::string tmp = target + "." + std::to_string(getpid()) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    JsonFile out{fd, tmp, error, {}, true};
    out.buf.reserve(1 << 20);
    put_graph(out, graph);
    bool ok = out.ok;
    if (ok && ::fsync(fd) != 0) {
        error = "cannot flush " + tmp + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        error = "cannot replace " + target + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace brind::graph_tool
