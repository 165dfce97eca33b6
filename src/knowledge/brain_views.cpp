#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "knowledge/brain.hpp"

namespace brind::knowledge {

namespace {

bool hashed_asset_name(std::string_view name) {
    auto dot = name.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    // Characters, not bytes: a stem of multi-byte letters is measured as it reads.
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < stem.size();) {
        std::size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(stem[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        len = std::min(len, stem.size() - i);
        chars.push_back(stem.substr(i, len));
        i += len;
    }
    if (chars.size() < 10 || chars[chars.size() - 9] != "-") return false;
    bool strong = false;
    for (std::size_t i = chars.size() - 8; i < chars.size(); ++i) {
        if (chars[i].size() != 1) return false;
        const char c = chars[i][0];
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
        if (!lower && !upper && !digit && c != '_' && c != '-') return false;
        strong = strong || upper || digit;
    }
    return strong;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ranked(const std::unordered_map<std::uint32_t, std::uint32_t>& t,
                                                            std::size_t limit) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out(t.begin(), t.end());
    // Equal counts by file position, so one graph always lists the same way.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

bool is_generated_file(std::string_view path) {
    static constexpr std::array<std::string_view, 10> generated{"node_modules", "dist", "build", "out", ".next",
                                                                ".nuxt", ".output", "vendor", "target", "coverage"};
    std::string lower(path);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::vector<std::string_view> parts;
    std::string_view rest = lower;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
        parts.push_back(rest.substr(0, slash));
    const std::string_view name = rest;
    if (name.find(".min.") != std::string_view::npos || name.ends_with(".bundle.js") || name.ends_with(".chunk.js"))
        return true;
    if (parts.empty()) return false;
    for (const auto& folder : parts)
        if (std::find(generated.begin(), generated.end(), folder) != generated.end()) return true;
    const auto& last = parts.back();
    if (last == "assets" || last == "static" || last == "chunks") {
        auto slash = path.rfind('/');
        return hashed_asset_name(path.substr(slash + 1));
    }
    return false;
}

namespace {

// Links between two files: how many edges (other than "contains") join symbols of the two.
// Ordered by the pair, so links of equal weight always come in one order.
using FileLinks = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>;

// What the view shows of each file of the graph.
struct FileStats {
    std::vector<std::uint64_t> symbols;
    std::vector<std::uint32_t> degree;
    std::vector<std::int64_t> main_community;  // -1: the file holds no symbol
};

FileLinks file_links(const ProjectGraph& g) {
    FileLinks pairs;
    for (const auto& e : g.edges) {
        if (e.relation == "contains") continue;
        auto a = g.nodes[e.source].file, b = g.nodes[e.target].file;
        if (!a || !b || *a == *b) continue;
        ++pairs[{std::min(*a, *b), std::max(*a, *b)}];
    }
    return pairs;
}

FileStats file_stats(const ProjectGraph& g, const FileLinks& pairs) {
    const std::size_t nfiles = g.files.size();
    FileStats stats{std::vector<std::uint64_t>(nfiles, 0), std::vector<std::uint32_t>(nfiles, 0),
                    std::vector<std::int64_t>(nfiles, -1)};
    std::vector<std::map<std::int64_t, std::uint64_t>> votes(nfiles);
    for (const auto& n : g.nodes)
        if (n.file) {
            ++stats.symbols[*n.file];
            ++votes[*n.file][n.community];
        }
    for (const auto& [p, w] : pairs) {
        stats.degree[p.first] += w;
        stats.degree[p.second] += w;
    }
    for (std::size_t f = 0; f < nfiles; ++f) {
        std::uint64_t best = 0;
        for (const auto& [community, count] : votes[f])  // map order: smaller number wins a tie
            if (count > best) best = count, stats.main_community[f] = community;
    }
    return stats;
}

// Each main community's group number: the community of the most files first.
std::unordered_map<std::int64_t, std::size_t> community_groups(const std::vector<std::int64_t>& main_community) {
    std::map<std::int64_t, std::uint64_t> community_files;
    for (auto c : main_community) ++community_files[c];
    std::vector<std::pair<std::int64_t, std::uint64_t>> order(community_files.begin(), community_files.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::unordered_map<std::int64_t, std::size_t> group;
    for (std::size_t i = 0; i < order.size(); ++i) group[order[i].first] = i;
    return group;
}

struct ShownFiles {
    std::vector<std::uint32_t> files;
    bool trimmed = false;  // more files qualified than the view holds
};

// The files the view shows: those with symbols that are not generated, the best linked ones
// when there are too many.
ShownFiles shown_files(const ProjectGraph& g, const FileStats& stats) {
    std::vector<std::uint32_t> kept;
    for (std::uint32_t f = 0; f < g.files.size(); ++f)
        if (stats.symbols[f] > 0 && !is_generated_file(g.files[f])) kept.push_back(f);
    const bool trimmed = kept.size() > k_graph_view_file_limit;
    if (trimmed) {
        const auto& degree = stats.degree;
        const auto& symbols = stats.symbols;
        std::stable_sort(kept.begin(), kept.end(), [&](std::uint32_t a, std::uint32_t b) {
            return degree[a] != degree[b] ? degree[a] > degree[b] : symbols[a] > symbols[b];
        });
        kept.resize(k_graph_view_file_limit);
    }
    return {std::move(kept), trimmed};
}

nlohmann::ordered_json file_node(const ProjectGraph& g, const FileStats& stats, std::size_t group,
                                 std::uint32_t f) {
    const std::string& path = g.files[f];
    auto slash = path.rfind('/');
    nlohmann::ordered_json file;
    file["path"] = path;
    file["name"] = slash == std::string::npos ? path : path.substr(slash + 1);
    file["symbols"] = stats.symbols[f];
    file["degree"] = stats.degree[f];
    file["group"] = group;
    return file;
}

// The links between shown files, by their places in the view, heaviest first, at most the limit.
nlohmann::ordered_json view_links(const FileLinks& pairs,
                                  const std::unordered_map<std::uint32_t, std::size_t>& view_pos) {
    std::vector<std::array<std::size_t, 3>> links;
    for (const auto& [p, w] : pairs) {
        auto a = view_pos.find(p.first), b = view_pos.find(p.second);
        if (a == view_pos.end() || b == view_pos.end()) continue;
        links.push_back({a->second, b->second, w});
    }
    std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a[2] > b[2]; });
    if (links.size() > k_graph_view_link_limit) links.resize(k_graph_view_link_limit);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& l : links) out.push_back({l[0], l[1], l[2]});
    return out;
}

}  // namespace

nlohmann::ordered_json graph_view(const ProjectGraph& g) {
    const FileLinks pairs = file_links(g);
    const FileStats stats = file_stats(g, pairs);
    auto group = community_groups(stats.main_community);
    const auto [kept, trimmed] = shown_files(g, stats);
    std::unordered_map<std::uint32_t, std::size_t> view_pos;
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        view_pos[kept[i]] = i;
        nodes.push_back(file_node(g, stats, group[stats.main_community[kept[i]]], kept[i]));
    }
    nlohmann::ordered_json out;
    out["nodes"] = std::move(nodes);
    out["links"] = view_links(pairs, view_pos);
    out["groups"] = group.size();
    out["totalFiles"] = g.files.size();
    out["totalNodes"] = g.nodes.size();
    out["totalEdges"] = g.edges.size();
    out["trimmed"] = trimmed;
    return out;
}

Result<nlohmann::ordered_json> file_graph(const ProjectGraph& g, std::string_view requested) {
    std::string path(requested);
    std::replace(path.begin(), path.end(), '\\', '/');
    auto found = std::find(g.files.begin(), g.files.end(), path);
    if (found == g.files.end()) return fail("that file is not in the graph");
    const auto f = static_cast<std::uint32_t>(found - g.files.begin());
    nlohmann::ordered_json defines = nlohmann::ordered_json::array();
    for (const auto& n : g.nodes) {
        if (defines.size() >= k_file_graph_symbol_limit) break;
        if (n.file == f && !n.source_location.empty() && n.source_location != "L1")
            defines.push_back({{"name", n.label}, {"line", n.source_location}});
    }
    std::unordered_map<std::uint32_t, std::uint32_t> uses, used_by;
    for (const auto& e : g.edges) {
        if (e.relation == "contains") continue;
        auto a = g.nodes[e.source].file, b = g.nodes[e.target].file;
        if (!a || !b || *a == *b) continue;
        if (*a == f) ++uses[*b];
        else if (*b == f) ++used_by[*a];
    }
    auto listed = [&](const std::unordered_map<std::uint32_t, std::uint32_t>& table) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& [file, links] : ranked(table, k_file_graph_neighbour_limit))
            out.push_back({{"path", g.files[file]}, {"links", links}});
        return out;
    };
    nlohmann::ordered_json out;
    out["path"] = path;
    out["defines"] = std::move(defines);
    out["uses"] = listed(uses);
    out["usedBy"] = listed(used_by);
    return out;
}

}  // namespace brind::knowledge
