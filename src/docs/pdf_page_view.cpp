#include "docs/pdf_page_view.hpp"

#include "docs/document_file.hpp"
#include "docs/pdf_folder.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace brind::docs {
namespace {

std::string lower_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || !text::is_valid_utf8(name)) return "";
    return text::ascii_lower(name.substr(dot + 1));
}

bool child_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool is_own_page_image(const std::filesystem::path& folder, const std::string& key, std::string_view image) {
    const std::filesystem::path path(image);
    if (path.parent_path() != folder) return false;
    const std::string name = path.filename().string();
    if (!is_page_image_name(name) || name.substr(4, 16) != key) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void prune_pdf_page_images(const std::filesystem::path& folder) {
    struct Entry {
        std::filesystem::path path;
        timespec mtime;
    };
    std::vector<Entry> pictures;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::size_t dot = name.rfind('.');
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (const pid_t pid = working_file_pid(name); pid != 0) {
            if (S_ISREG(st.st_mode) && child_gone(pid)) ::unlink(it->path().c_str());
            continue;
        }
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jpg") continue;
        pictures.push_back({it->path(), st.st_mtim});
    }
    if (pictures.size() <= k_kept_page_images) return;
    std::stable_sort(pictures.begin(), pictures.end(), [](const Entry& a, const Entry& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    for (std::size_t i = 0; i + k_kept_page_images < pictures.size(); ++i)
        ::unlink(pictures[i].path.c_str());
}

Result<PdfPages> render_pdf_pages_in_child(std::string_view pdf, std::uint32_t first_page,
                                           const std::filesystem::path& folder, const PdfChildRunner& runner) {
    if (::access(runner.program.c_str(), X_OK) != 0) return fail(std::string(k_pdf_unsafe));
    PdfChildRunner pages_runner = runner;
    pages_runner.program = pdf_pages_child_for(runner.program);
    std::string payload = TRY(run_pdf_child_with_deadline(
        pages_runner, {std::string(k_pdf_pages_flag), std::to_string(first_page), "3", folder.string()}, pdf,
        runner.pages_deadline));
    auto pages = decode_pages_payload(payload);
    if (!pages) return fail(std::string(k_pdf_unsafe));
    const std::string key = pdf_content_key(pdf);
    for (const std::string& image : pages->images)
        if (!is_own_page_image(folder, key, image)) return fail(std::string(k_pdf_unsafe));
    return std::move(*pages);
}

Result<PdfPages> read_pdf_page_view(const std::filesystem::path& path, std::uint32_t first_page,
                                    const PdfChildRunner& runner, const std::filesystem::path& folder) {
    std::string bytes = TRY(load_document_file(path));
    if (!(bytes.size() >= 5 && bytes.starts_with("%PDF-")) && lower_extension(path) != "pdf")
        return fail(std::string(k_page_view_not_pdf));
    if (!ensure_private_folder(folder)) return fail(std::string(k_pdf_render_failed));
    prune_pdf_page_images(folder);
    return render_pdf_pages_in_child(bytes, first_page, folder, runner);
}

nlohmann::json page_view_result(const std::filesystem::path& path, const PdfPages& pages, bool scanned,
                                const std::optional<std::string>& text) {
    const std::string shown = text::lossy_utf8(path.string());
    const bool more = pages.end_page < pages.total_pages;
    std::string note = scanned ? "This PDF appears to be scanned (no selectable text), so " : "Rendered ";
    note += pages.start_page == pages.end_page
                ? "page " + std::to_string(pages.start_page)
                : "pages " + std::to_string(pages.start_page) + "-" + std::to_string(pages.end_page);
    note += " of " + std::to_string(pages.total_pages) + " from \"" + shown + "\" ";
    note += pages.images.size() == 1 ? "is" : "are";
    note += " attached as images in page order. Read all visible text, numbers, tables, stamps and handwriting "
            "directly from the images.";
    if (more)
        note += " Call read_document again with page: " + std::to_string(std::uint64_t(pages.end_page) + 1) +
                " to view the next pages.";

    nlohmann::json out = nlohmann::json::object();
    out["path"] = shown;
    out["kind"] = "pdf-pages";
    out["scanned"] = scanned;
    out["page"] = pages.start_page;
    out["end_page"] = pages.end_page;
    out["total_pages"] = pages.total_pages;
    out["images"] = pages.images;
    out["attachNote"] = std::move(note);
    if (more) out["next_page"] = std::uint64_t(pages.end_page) + 1;
    if (text) {
        std::string_view trimmed = text::trim(*text);
        if (!trimmed.empty()) out["text"] = std::string(trimmed);
    }
    return out;
}

}  // namespace brind::docs
