#include "bridge/base/driver_paths.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "platform/text.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;

// Links followed before a path is taken as it stands: the kernel's own limit for one lookup.
constexpr int k_link_hops = 40;

fs::path with_components(fs::path base, const std::vector<fs::path>& stacked) {
    for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) base /= *it;
    return base;
}

fs::path resolve_within_hops(const fs::path& path, int hops) {
    std::error_code ec;
    std::vector<fs::path> stacked;  // components taken off, last first
    fs::path prefix = path;
    for (;;) {
        fs::path canonical = fs::canonical(prefix, ec);
        if (!ec) return with_components(std::move(canonical), stacked);
        const fs::file_status status = fs::symlink_status(prefix, ec);
        if (!ec && fs::exists(status)) {
            // A link whose target is not there yet: a write through it lands at the target, so
            // that is the place the path names.
            if (fs::is_symlink(status) && hops < k_link_hops) {
                const fs::path target = fs::read_symlink(prefix, ec);
                if (!ec) {
                    const fs::path next = target.is_absolute() ? target : prefix.parent_path() / target;
                    return resolve_within_hops(with_components(next, stacked), hops + 1);
                }
            }
            return with_components(prefix, stacked);
        }
        // Not there (yet): try its parent, keeping the last component for later.
        fs::path parent = prefix.parent_path();
        if (parent.empty() || parent == prefix) return path;  // no prefix resolves: as given
        fs::path last = prefix.filename();
        if (!last.empty()) stacked.push_back(std::move(last));
        prefix = std::move(parent);
    }
}

// Whether `inner` begins with every component of `outer`.
bool starts_with_components(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (const fs::path& part : outer) {
        if (part.empty()) continue;  // the trailing separator of "/w/"
        if (in == inner.end() || *in != part) return false;
        ++in;
    }
    return true;
}

bool names_a_drive_wrongly(std::string_view p) {
    if (p.size() < 2 || !text::is_ascii_letter(p[0]) || p[1] != ':') return false;
    return p.size() == 2 || (p[2] != '/' && p[2] != '\\');
}

}  // namespace

fs::path resolve_path_lenient(const fs::path& path) {
    try {
        return resolve_within_hops(path, 0);
    } catch (...) {
        return path;
    }
}

bool path_within_folder(std::string_view folder, std::string_view path) {
    try {
        const std::string_view p = text::trim(path);
        if (folder.empty() || p.empty()) return false;
        if (p.front() == '\\' || p.front() == '~' || p.front() == '$' || p.front() == '%') return false;
        if (names_a_drive_wrongly(p)) return false;
        const fs::path named{std::string(p)};
        for (const fs::path& part : named)
            if (part == "..") return false;
        const fs::path joined = named.is_absolute() ? named : fs::path(std::string(folder)) / named;
        const fs::path inner = resolve_path_lenient(joined).lexically_normal();
        const fs::path outer = resolve_path_lenient(fs::path(std::string(folder))).lexically_normal();
        return starts_with_components(inner, outer);
    } catch (...) {
        return false;
    }
}

}  // namespace brind::bridge
