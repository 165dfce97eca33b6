#include "threads/stored_file.hpp"

#include "platform/files.hpp"
#include "state/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brind::threads {

Result<StoredFile> read_stored_file(const std::filesystem::path& path) {
    auto file = files::open_regular_file(path);
    if (!file) {
        const int error = file.error().error;
        if (file.error().not_regular) return StoredFile{StoredFileState::not_a_file, {}};
        if (error == ENOENT || error == ENOTDIR) return StoredFile{};
        // Opening a device or socket may fail for its own reasons; it is still no file of ours.
        if (error == ENXIO || error == ENODEV) return StoredFile{StoredFileState::not_a_file, {}};
        return fail(os_error("open " + state::path_display_text(path), error).long_form());
    }
    StoredFile out{StoredFileState::read, {}};
    out.bytes.reserve(static_cast<std::size_t>(file->info.st_size) + 1);
    if (auto read = files::read_to_end(file->fd.get(), out.bytes); !read)
        return fail(os_error("read " + state::path_display_text(path), read.error()).long_form());
    return out;
}

Result<void> keep_stored_file_aside(const std::filesystem::path& path) {
    TRY(state::keep_damaged_file_aside(path, 1000));
    return {};
}

}  // namespace brind::threads
