#include "threads/checkpoint_storage.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "threads/run_checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brind::threads::detail {

std::string path_key(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

Result<void> make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return fail(os_error("create " + path_key(folder.parent_path()), ec.value()));
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error("create " + path_key(folder), err));
}

std::filesystem::path blobs_folder_of(const std::filesystem::path& checkpoint_file) {
    std::filesystem::path blobs = checkpoint_file;
    blobs.replace_extension("blobs");
    return blobs;
}

Result<std::filesystem::path> blob_in(const std::filesystem::path& blobs_folder, std::string_view blob) {
    if (blob.empty() || blob == "." || blob == ".." || blob.find('/') != std::string_view::npos ||
        blob.find('\0') != std::string_view::npos)
        return fail("invalid copy name in the checkpoint: " + text::lossy_utf8(blob));
    return blobs_folder / std::string(blob);
}

std::optional<FileCopy> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Non-blocking open, so a FIFO or a device never holds the checkpoint lock.
    auto file = files::open_regular_file(path);
    if (!file || static_cast<std::uint64_t>(file->info.st_size) > limit) return std::nullopt;
    FileCopy copy;
    copy.mode = static_cast<std::uint32_t>(file->info.st_mode & 07777);
    copy.bytes.reserve(static_cast<std::size_t>(file->info.st_size) + 1);
    if (!files::read_to_end(file->fd.get(), copy.bytes, static_cast<std::size_t>(limit) + 1)) return std::nullopt;
    // A file that grew past the limit since the fstat gets no copy either.
    if (copy.bytes.size() > limit) return std::nullopt;
    return copy;
}

std::optional<FileDigest> digest_regular_file(const std::filesystem::path& path, bool follow_links) {
    auto file = files::open_regular_file(path, {.follow_links = follow_links});
    if (!file) return std::nullopt;
    FileDigest digest{0, k_fnv_offset_basis};
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        digest.len += static_cast<std::uint64_t>(n);
        digest.hash = fnv1a_64(std::string_view(buffer, static_cast<std::size_t>(n)), digest.hash);
    }
    return digest;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace brind::threads::detail
