#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "knowledge/brain.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;

namespace {

// Builds the graph while the parser walks the file: only the members the graph keeps are
// held, one element at a time, so a graph of hundreds of megabytes never stands in memory
// as a document.
class GraphSax : public nlohmann::json_sax<nlohmann::json> {
public:
    std::shared_ptr<ProjectGraph> graph = std::make_shared<ProjectGraph>();

    void finish() {
        if (!links_seen_)
            for (auto& e : pending_edges_) add_edge(e);
        else
            for (auto& e : pending_links_) add_edge(e);
        pending_edges_.clear();
        pending_links_.clear();
    }

    bool null() override { return value(Value{}); }
    bool boolean(bool b) override { return value(Value{Value::boolean, b}); }
    bool number_integer(number_integer_t v) override { return value(Value{Value::integer, false, v}); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(INT64_MAX)) return value(Value{Value::other});
        return value(Value{Value::integer, false, static_cast<std::int64_t>(v)});
    }
    bool number_float(number_float_t, const string_t&) override { return value(Value{Value::other}); }
    // The parser's own buffer: only the members the graph keeps are copied out of it, so the
    // long texts it skips are never allocated again.
    bool string(string_t& s) override { return value(Value{Value::string, false, 0, &s}); }
    bool binary(binary_t&) override { return value(Value{Value::other}); }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

    std::string error;

private:
    struct Value {
        enum Kind { null_, boolean, integer, string, other } kind = null_;
        bool flag = false;
        std::int64_t number = 0;
        const std::string* text = nullptr;
    };
    enum class Section { none, nodes, links, edges };
    struct RawEdge {
        std::string source, target, relation;
        bool source_ok = false, target_ok = false;
    };
    struct Element {
        std::optional<std::string> id, label, source_file, source_location;
        bool external = false;
        std::int64_t community = -1;
        RawEdge edge;
    };

    // depth: 1 inside the top object, 2 inside a section's array, 3 inside one element.
    bool open(bool object) {
        ++depth_;
        if (depth_ == 1) {
            top_is_object_ = object;
        } else if (depth_ == 2 && top_is_object_ && in_top_member()) {
            section_ = Section::none;
            if (!object) {
                if (key_ == "nodes") section_ = Section::nodes;
                else if (key_ == "links") section_ = Section::links;
                else if (key_ == "edges") section_ = Section::edges;
            }
            if (key_ == "links") see_links();
        } else if (depth_ == 3 && section_ != Section::none && object) {
            element_ = Element{};
            in_element_ = true;
        } else if (depth_ == 4 && in_element_) {
            spoil(key_);  // a member given as an object or array is of the wrong type
        }
        return true;
    }

    bool close() {
        if (depth_ == 3 && in_element_) {
            in_element_ = false;
            finish_element();
        } else if (depth_ == 2) {
            if (section_ == Section::nodes) nodes_done_ = true;
            section_ = Section::none;
        }
        --depth_;
        return true;
    }

    bool in_top_member() const { return depth_ == 2; }

    // Once "links" is present it alone gives the edges: any taken from "edges" go.
    void see_links() {
        if (!links_seen_) graph->edges.clear();
        links_seen_ = true;
        pending_links_.clear();
        pending_edges_.clear();
    }

    bool value(Value v) {
        if (depth_ == 1 && top_is_object_) {
            // "links" present with a value that is not an array: no edges at all.
            if (key_ == "links") see_links();
            return true;
        }
        if (depth_ != 3 || !in_element_) return true;
        auto as_string = [&](std::optional<std::string>& slot) {
            if (v.kind == Value::string) slot = *v.text;
            else slot.reset();
        };
        if (section_ == Section::nodes) {
            if (key_ == "id") as_string(element_.id);
            else if (key_ == "label") as_string(element_.label);
            else if (key_ == "source_file") as_string(element_.source_file);
            else if (key_ == "source_location") as_string(element_.source_location);
            else if (key_ == "external") element_.external = v.kind == Value::boolean && v.flag;
            else if (key_ == "community") element_.community = v.kind == Value::integer ? v.number : -1;
        } else {
            auto& e = element_.edge;
            const bool text = v.kind == Value::string;
            if (key_ == "source") e.source_ok = text, e.source = text ? *v.text : std::string();
            else if (key_ == "target") e.target_ok = text, e.target = text ? *v.text : std::string();
            else if (key_ == "relation") e.relation = text ? *v.text : std::string();
        }
        return true;
    }

    void spoil(const std::string& member) {
        if (section_ == Section::nodes) {
            if (member == "id") element_.id.reset();
            else if (member == "label") element_.label.reset();
            else if (member == "source_file") element_.source_file.reset();
            else if (member == "source_location") element_.source_location.reset();
            else if (member == "external") element_.external = false;
            else if (member == "community") element_.community = -1;
        } else {
            if (member == "source") element_.edge.source_ok = false;
            else if (member == "target") element_.edge.target_ok = false;
            else if (member == "relation") element_.edge.relation.clear();
        }
    }

    void finish_element() {
        if (section_ == Section::nodes) {
            if (!element_.id) return;
            GraphNode node;
            node.label = element_.label ? *element_.label : *element_.id;
            node.source_location = element_.source_location.value_or("");
            node.community = element_.community;
            if (element_.source_file && !element_.source_file->empty() && !element_.external) {
                std::string file = std::move(*element_.source_file);
                std::replace(file.begin(), file.end(), '\\', '/');
                auto [it, inserted] = file_index_.try_emplace(file, static_cast<std::uint32_t>(graph->files.size()));
                if (inserted) graph->files.push_back(file);
                node.file = it->second;
            }
            ids_[*element_.id] = static_cast<std::uint32_t>(graph->nodes.size());
            graph->nodes.push_back(std::move(node));
            return;
        }
        auto& e = element_.edge;
        if (!e.source_ok || !e.target_ok) return;
        if (section_ == Section::links) pending_links_.push_back(std::move(e));
        else if (!links_seen_) pending_edges_.push_back(std::move(e));
        // Edges after the nodes resolve at once; only those written before them wait.
        if (nodes_done_) flush_pending();
    }

    void flush_pending() {
        auto& list = section_ == Section::links ? pending_links_ : pending_edges_;
        if (section_ == Section::edges && links_seen_) return list.clear();
        for (auto& e : list) add_edge(e);
        list.clear();
    }

    void add_edge(const RawEdge& e) {
        auto s = ids_.find(e.source), t = ids_.find(e.target);
        if (s == ids_.end() || t == ids_.end()) return;
        graph->edges.push_back({s->second, t->second, e.relation});
    }

    int depth_ = 0;
    bool top_is_object_ = false, in_element_ = false, links_seen_ = false, nodes_done_ = false;
    Section section_ = Section::none;
    std::string key_;
    Element element_;
    std::vector<RawEdge> pending_links_, pending_edges_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::unordered_map<std::string, std::uint32_t> file_index_;
};

struct GraphCache {
    std::mutex mutex;
    fs::path path;
    struct timespec mtime {};
    std::shared_ptr<const ProjectGraph> graph;
};

GraphCache& cache() {
    static auto* c = new GraphCache();
    return *c;
}

}  // namespace

Result<std::shared_ptr<const ProjectGraph>> read_graph_file(const fs::path& file) {
    std::ifstream in;
    // A large buffer: the parser takes the file one character at a time.
    std::vector<char> buffer(1 << 20);
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(file, std::ios::binary);
    if (!in) return fail(os_error("open " + file.string(), errno).context("could not read the graph"));
    GraphSax sax;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        sax.error = e.what();
    }
    if (in.bad()) return fail(Error("could not read the graph", Error("read " + file.string())));
    if (!parsed) return fail(Error("the graph file is damaged", Error(sax.error)));
    sax.finish();
    return std::shared_ptr<const ProjectGraph>(std::move(sax.graph));
}

Result<std::shared_ptr<const ProjectGraph>> read_project_graph(std::string_view project) {
    auto path = project_graph_json_path(project);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) return fail("this project has no knowledge graph yet");
    {
        std::lock_guard lock(cache().mutex);
        auto& c = cache();
        if (c.graph && c.path == *path && c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return c.graph;
    }
    auto graph = TRY(read_graph_file(*path));
    std::lock_guard lock(cache().mutex);
    cache().path = *path;
    cache().mtime = st.st_mtim;
    cache().graph = graph;
    return graph;
}

void reset_graph_cache_for_tests() {
    std::lock_guard lock(cache().mutex);
    cache().graph.reset();
    cache().path.clear();
}

}  // namespace brind::knowledge
