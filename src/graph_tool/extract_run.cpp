#include "graph_tool/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "graph_tool/graph.hpp"
#include "graph_tool/store.hpp"

namespace brind::graph_tool {

namespace fs = std::filesystem;

namespace {

// Folders no project's own code lives in: version control, dependencies, caches.
bool skipped_folder(const std::string& name) {
    return name.starts_with(".") || name == "node_modules" || name == "__pycache__" || name == "venv" ||
           name == "site-packages";
}

struct SourceFile {
    std::string rel;
    fs::path path;
    Language language;
    std::int64_t size = 0, mtime_ns = 0;
};

std::vector<SourceFile> find_sources(const fs::path& root) {
    std::vector<SourceFile> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code type_ec;
        if (entry.is_symlink(type_ec)) continue;  // nothing outside the tree is read
        if (entry.is_directory(type_ec)) {
            if (skipped_folder(entry.path().filename().string())) it.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file(type_ec)) continue;
        auto language = language_of(entry.path());
        if (!language) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        SourceFile f;
        f.rel = entry.path().lexically_relative(root).generic_string();
        f.path = entry.path();
        f.language = *language;
        f.size = st.st_size;
        f.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The facts of every file, the cache's where a file's size and time are those it holds, and
// the cache's next contents.
struct KnownFacts {
    std::map<std::string, CachedFile> next;
    std::map<std::string, FileFacts> facts;
};

// Files whose size and time are those the cache holds keep their facts; answers the indexes of
// the rest, which are to be read.
std::vector<std::size_t> reuse_cached(const std::vector<SourceFile>& sources, std::map<std::string, CachedFile>& cached,
                                      KnownFacts& known) {
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& s = sources[i];
        auto hit = cached.find(s.rel);
        if (hit != cached.end() && hit->second.size == s.size && hit->second.mtime_ns == s.mtime_ns)
            if (auto decoded = decode_facts(hit->second.facts)) {
                known.facts.emplace(s.rel, std::move(*decoded));
                known.next.emplace(s.rel, std::move(hit->second));
                continue;
            }
        to_read.push_back(i);
    }
    return to_read;
}

// Reads and parses the files `to_read` names on `jobs` threads, printing the progress.
std::vector<std::optional<FileFacts>> parse_files(const std::vector<SourceFile>& sources,
                                                  const std::vector<std::size_t>& to_read, unsigned jobs) {
    std::vector<std::optional<FileFacts>> parsed(to_read.size());
    std::atomic<std::size_t> next_job{0}, done{0};
    std::mutex print_mutex;
    const std::size_t step = std::max<std::size_t>(1, to_read.size() / 50);
    auto worker = [&] {
        for (std::size_t j; (j = next_job.fetch_add(1)) < to_read.size();) {
            const auto& s = sources[to_read[j]];
            parsed[j] = extract_facts(s.language, read_all(s.path));
            const std::size_t d = done.fetch_add(1) + 1;
            if (d % step == 0 || d == to_read.size()) {
                std::lock_guard lock(print_mutex);
                std::printf("AST extraction: %zu/%zu files\n", d, to_read.size());
                std::fflush(stdout);
            }
        }
    };
    const unsigned threads = std::max(1u, std::min(jobs, static_cast<unsigned>(to_read.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    return parsed;
}

// Adds the facts of the files just read to those known and to the cache's next contents.
void add_parsed(const std::vector<SourceFile>& sources, const std::vector<std::size_t>& to_read,
                std::vector<std::optional<FileFacts>>& parsed, KnownFacts& known) {
    for (std::size_t j = 0; j < to_read.size(); ++j) {
        const auto& s = sources[to_read[j]];
        CachedFile c;
        c.size = s.size;
        c.mtime_ns = s.mtime_ns;
        c.facts = encode_facts(*parsed[j]);
        known.next.emplace(s.rel, std::move(c));
        known.facts.emplace(s.rel, std::move(*parsed[j]));
    }
}

// The folder graph.json and the index go in, made if need be; empty when it cannot be.
fs::path make_out_dir(const ExtractOptions& options) {
    std::error_code ec;
    const fs::path out_dir = fs::path(options.out) / "graphify-out";
    fs::create_directories(out_dir, ec);
    if (ec) {
        std::fprintf(stderr, "[graphify extract] cannot make %s: %s\n", out_dir.c_str(), ec.message().c_str());
        return {};
    }
    return out_dir;
}

}  // namespace

int run_extract(const ExtractOptions& options) {
    std::error_code ec;
    const fs::path root = fs::canonical(options.dir, ec);
    if (ec || !fs::is_directory(root, ec)) {
        std::fprintf(stderr, "[graphify extract] cannot read the folder %s\n", options.dir.c_str());
        return 1;
    }
    const fs::path out_dir = make_out_dir(options);
    if (out_dir.empty()) return 1;
    std::vector<SourceFile> sources = find_sources(root);
    if (sources.empty()) {
        std::printf("[graphify extract] found 0 code files in %s\n", root.c_str());
        std::fflush(stdout);
        return 1;
    }

    std::string error, note;
    auto store = Store::open((out_dir / "index.sqlite").string(), false, error, note);
    if (!note.empty()) std::printf("[graphify extract] %s\n", note.c_str());
    if (!store) {
        std::fprintf(stderr, "[graphify extract] cannot open the index: %s\n", error.c_str());
        return 1;
    }
    auto cached = store->cached_files(root.string());
    KnownFacts known;
    const std::vector<std::size_t> to_read = reuse_cached(sources, cached, known);
    if (cached.empty())
        std::printf("[graphify extract] found %zu code files\n", sources.size());
    else
        std::printf("[graphify extract] %zu code files changed; %zu unchanged\n", to_read.size(),
                    sources.size() - to_read.size());
    std::fflush(stdout);
    auto parsed = parse_files(sources, to_read, options.jobs);
    add_parsed(sources, to_read, parsed, known);

    Graph graph = link_graph(known.facts);
    const fs::path target = out_dir / "graph.json";
    if (!write_graph_json(graph, target.string(), error)) {
        std::fprintf(stderr, "[graphify extract] %s\n", error.c_str());
        return 1;
    }
    if (!store->save(root.string(), known.next, graph, error)) {
        // The graph stands; only the next run loses its cache.
        std::fprintf(stderr, "[graphify extract] the index was not saved: %s\n", error.c_str());
    }
    std::printf("[graphify extract] wrote %s (%zu nodes, %zu edges)\n", target.c_str(), graph.nodes.size(),
                graph.edges.size());
    std::fflush(stdout);
    return 0;
}

}  // namespace brind::graph_tool
