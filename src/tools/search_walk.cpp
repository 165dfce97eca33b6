#include "tools/search_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brind::tools {

namespace {

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::file;
    if (S_ISDIR(mode)) return EntryType::dir;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

EntryType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
    case DT_REG: return EntryType::file;
    case DT_DIR: return EntryType::dir;
    case DT_LNK: return EntryType::symlink;
    default: return EntryType::other;
    }
}

// One listed folder: its entries' names in one buffer, in listing order. Reading a folder
// whole before walking it keeps one descriptor open at a time, however deep the tree.
struct Frame {
    struct Item {
        std::uint32_t offset;
        std::uint32_t length;
        EntryType type;
    };
    std::string names;
    std::vector<Item> items;
    std::size_t next = 0;
    std::size_t path_len = 0;  // the folder's own path length in the walk's path buffer
    std::size_t depth = 0;     // the depth of its entries
};

bool list_folder(const std::string& path, Frame& frame) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        EntryType type;
        if (e->d_type != DT_UNKNOWN) {
            type = type_of_dirent(e->d_type);
        } else {
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = type_of_mode(st.st_mode);
        }
        frame.items.push_back({static_cast<std::uint32_t>(frame.names.size()),
                               static_cast<std::uint32_t>(name.size()), type});
        frame.names.append(name);
    }
    ::closedir(dir);
    return true;
}

}  // namespace

bool is_skipped_dir_name(std::string_view name) {
    return std::find(k_skipped_dir_names.begin(), k_skipped_dir_names.end(), name) != k_skipped_dir_names.end();
}

bool is_skipped_dir(const WalkEntry& entry) {
    return entry.type == EntryType::dir && is_skipped_dir_name(entry.name());
}

void walk_tree(std::string_view base, const std::function<WalkStep(const WalkEntry&)>& visit,
               const std::function<WalkStep()>& unreadable) {
    std::string path(base);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    WalkEntry root_entry{path, path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1, 0,
                         type_of_mode(st.st_mode)};
    const WalkStep first = visit(root_entry);
    if (first != WalkStep::next) return;
    bool enter = root_entry.type == EntryType::dir;
    if (root_entry.type == EntryType::symlink) enter = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!enter) return;

    std::vector<Frame> stack;
    // Opens the folder whose path is in `path` and pushes its entries; false to stop.
    auto push = [&](std::size_t depth) {
        Frame frame;
        frame.path_len = path.size();
        frame.depth = depth;
        if (!list_folder(path, frame)) return !(unreadable && unreadable() == WalkStep::stop);
        stack.push_back(std::move(frame));
        return true;
    };
    if (!push(1)) return;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.items.size()) {
            stack.pop_back();
            continue;
        }
        const Frame::Item item = top.items[top.next++];
        path.resize(top.path_len);
        if (path.empty() || path.back() != '/') path.push_back('/');
        const std::size_t name_start = path.size();
        path.append(top.names, item.offset, item.length);
        const std::size_t depth = top.depth;
        const WalkStep step = visit(WalkEntry{path, name_start, depth, item.type});
        if (step == WalkStep::stop) return;
        if (step == WalkStep::next && item.type == EntryType::dir && !push(depth + 1)) return;
    }
}

}  // namespace brind::tools
