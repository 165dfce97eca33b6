// The viewing tools' shared pieces: their handler and the folders they write into.

#include "tools/viewing/viewing_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "platform/files.hpp"
#include "platform/temp_files.hpp"
#include "tools/files/file_access.hpp"
#include "tools/call/tool_handlers.hpp"
#include "tools/viewing/viewing_detail.hpp"

namespace brind::tools {

namespace fs = std::filesystem;

std::function<Result<nlohmann::json>(const ToolContext&, std::string_view, const nlohmann::json&)> viewing_tool(
    ViewingSetup setup) {
    return [setup = std::move(setup)](const ToolContext& ctx, std::string_view name,
                                      const nlohmann::json& args) -> Result<nlohmann::json> {
        if (name == "watch_video") return tool_watch_video(ctx, args, setup);
        if (name == "view_image") return tool_view_image(ctx, args, setup);
        return std::unexpected(not_in_this_build(name));
    };
}

Result<fs::path> private_temp_folder(const fs::path& temp_root) {
    const fs::path folder = temp_root / "brindlemarsh";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create " + path_text(folder), errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(os_error("create " + path_text(folder), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(path_text(folder) + " is not a private folder of this user, so nothing is written there");
    // Ours but open to others (made by hand, or under a wide mask): close it first.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(os_error("create " + path_text(folder), errno));
    return folder;
}

Result<fs::path> tool_output_folder(const fs::path& root, std::string_view folder_name, const fs::path& temp_root) {
    return output_folder_or_private(root / ".brindlemarsh" / folder_name, folder_name, temp_root);
}

Result<fs::path> output_folder_or_private(const fs::path& folder, std::string_view folder_name, const fs::path& temp_root) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) return folder;
    const fs::path fallback = TRY(private_temp_folder(temp_root)) / folder_name;
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create " + path_text(fallback), errno));
    struct stat st {};
    if (::lstat(fallback.c_str(), &st) != 0) return fail(os_error("create " + path_text(fallback), errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error("create " + path_text(fallback), ENOTDIR));
    return fallback;
}

}  // namespace brind::tools

namespace brind::tools::detail {

void StableKey::add_le(std::uint64_t v, int bytes) {
    char out[8];
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    hasher_.write(std::string_view(out, bytes));
}

void StableKey::add_modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return add_u64(0);
    add_u64(1);
    add_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_mtim.tv_sec)));
    add_u32(static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

std::string printed(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

std::string StableKey::hex() const {
    return printed("%016llx", static_cast<unsigned long long>(hasher_.finish()));
}

Result<raster::Image> read_picture_file(const fs::path& path) {
    const std::string bytes = TRY(files::read_file(path));
    return raster::decode(bytes);
}

Result<void> write_whole(const fs::path& target, std::string_view bytes) {
    auto entry = TRY(files::TempEntry::file_beside(target));
    TRY(files::write_all(entry.fd(), bytes));
    TRY(entry.close());
    return entry.rename_over(target);
}

}  // namespace brind::tools::detail
