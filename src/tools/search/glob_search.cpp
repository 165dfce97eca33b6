#include "tools/search/glob_search.hpp"

#include <climits>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "platform/text.hpp"
#include "tools/search/glob_pattern.hpp"
#include "tools/search/search_walk.hpp"

namespace brind::tools {

namespace {

std::string_view trim_trailing_separators(std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return s;
}

// "src/**" and "**" take everything below them: they become "src/**/*" and "**/*".
std::string complete_trailing_globstar(std::string_view pattern) {
    const std::string_view trimmed = trim_trailing_separators(pattern);
    const bool trailing = trimmed == "**" || (trimmed.ends_with("**") && trimmed.size() > 2 &&
                                              (trimmed[trimmed.size() - 3] == '/' || trimmed[trimmed.size() - 3] == '\\'));
    if (!trailing) return std::string(pattern);
    return std::string(trimmed) + "/*";
}

std::optional<std::string> real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// `path` with its leading `root` and the "/" after it removed, when it lies under `root`
// component by component (`root` without trailing "/").
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
    if (root == "/") return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
    if (path == root) return std::string_view{};
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return std::nullopt;
}

bool inside(std::string_view path, std::string_view root) { return below(path, root).has_value(); }

std::string root_without_trailing_slash(std::string_view root) {
    std::string_view r = root;
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    return std::string(r);
}

// One glob call's walk: what it matches against, what it keeps, and when it stops.
class GlobWalk {
public:
    GlobWalk(std::string_view root, std::string pattern, GlobPattern compiled, bool unconfined,
             const runtime::CancelToken& stop, const GlobLimits& limits)
        : root_(root_without_trailing_slash(root)),
          pattern_(std::move(pattern)),
          compiled_(std::move(compiled)),
          absolute_(pattern_.starts_with('/')),
          stop_(stop),
          limits_(limits) {
        // Folders of the skipped list that the pattern names are entered after all.
        const std::string lowered = text::ascii_lower(pattern_);
        std::size_t pos = 0;
        while (pos <= lowered.size()) {
            std::size_t end = lowered.find_first_of("/\\", pos);
            if (end == std::string::npos) end = lowered.size();
            named_.insert(lowered.substr(pos, end - pos));
            pos = end + 1;
        }
        canonical_root_ = real_path(root_);
        containment_ = !unconfined && canonical_root_.has_value();
    }

    Result<GlobOutcome> run() {
        const std::string_view prefix = glob_literal_prefix(pattern_);
        if (absolute_) {
            base_ = std::string(prefix);
        } else {
            base_ = root_;
            if (!prefix.empty()) {
                if (base_.back() != '/') base_.push_back('/');
                base_ += prefix;
            }
        }
        walk_tree(base_, [this](const WalkEntry& e) { return visit(e); },
                  [this] { return check_stop() ? WalkStep::stop : WalkStep::next; },
                  [this](const WalkEntry& e) { return !kept_out(e); });
        if (cancelled_) return fail("cancelled");
        return std::move(outcome_);
    }

private:
    bool check_stop() {
        if (stop_ && stop_->raised()) cancelled_ = true;
        return cancelled_;
    }

    // A folder of the skipped list that the pattern does not name. Reads only what the
    // constructor set, so the walk's helper threads may ask it too.
    bool kept_out(const WalkEntry& e) const {
        return e.depth > 0 && is_skipped_dir(e) && !named_.contains(text::ascii_lower(e.name()));
    }

    WalkStep visit(const WalkEntry& e) {
        if (kept_out(e)) return WalkStep::skip_dir;
        if (check_stop()) return WalkStep::stop;
        if (e.depth == 0) return WalkStep::next;
        if (examined_ == limits_.max_entries) {
            outcome_.truncated = true;
            return WalkStep::stop;
        }
        ++examined_;

        std::string_view subject = e.path;
        if (!absolute_) {
            const auto rel = below(e.path, root_);
            if (!rel) return WalkStep::next;
            subject = *rel;
        }
        std::string lossy;
        if (!text::is_valid_utf8(subject)) subject = lossy = text::lossy_utf8(subject);
        if (!compiled_.matches(subject)) return WalkStep::next;
        if (containment_ && !within_root(e)) return WalkStep::next;

        outcome_.matches.push_back(display(e.path));
        if (outcome_.matches.size() >= limits_.max_matches) {
            outcome_.truncated = true;
            return WalkStep::stop;
        }
        return WalkStep::next;
    }

    // Whether the entry's real path lies inside the real root. The walk follows no link below
    // its base, so only a link entry needs resolving; any other entry's real path is the
    // base's real path with the names below it.
    bool within_root(const WalkEntry& e) {
        if (e.type == EntryType::symlink) {
            const auto real = real_path(std::string(e.path));
            return real && inside(*real, *canonical_root_);
        }
        if (!canonical_base_) {
            canonical_base_ = real_path(base_);
            if (!canonical_base_) canonical_base_ = std::string();
        }
        if (canonical_base_->empty()) {
            const auto real = real_path(std::string(e.path));
            return real && inside(*real, *canonical_root_);
        }
        std::string real = *canonical_base_;
        if (real.back() != '/') real.push_back('/');
        real += e.below_base(base_.size());
        return inside(real, *canonical_root_);
    }

    // Relative to the root where the path lies under it (or under the root's real path, for a
    // pattern made absolute from a resolved folder), else the full path.
    std::string display(std::string_view path) const {
        std::optional<std::string_view> shown = below(path, root_);
        if (!shown && canonical_root_) shown = below(path, *canonical_root_);
        return walked_path_text(shown ? *shown : path);
    }

    std::string root_;
    std::string pattern_;
    GlobPattern compiled_;
    bool absolute_;
    const runtime::CancelToken& stop_;
    GlobLimits limits_;
    std::unordered_set<std::string> named_;
    std::optional<std::string> canonical_root_;
    std::optional<std::string> canonical_base_;
    bool containment_ = false;
    std::string base_;
    std::size_t examined_ = 0;
    bool cancelled_ = false;
    GlobOutcome outcome_;
};

}  // namespace

Result<GlobOutcome> glob_files(std::string_view root, std::string_view pattern, bool unconfined,
                               const runtime::CancelToken& stop, const GlobLimits& limits) {
    std::string completed = complete_trailing_globstar(pattern);
    auto compiled = GlobPattern::compile(completed);
    if (!compiled) return fail("invalid glob pattern: " + compiled.error().message());
    GlobWalk walk(root, std::move(completed), std::move(*compiled), unconfined, stop, limits);
    return walk.run();
}

}  // namespace brind::tools
