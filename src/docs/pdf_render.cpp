#include "docs/pdf_render.hpp"

#include "docs/pdf_folder.hpp"
#include "docs/pdf_pictures.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace brind::docs {

std::optional<std::uint32_t> parse_page_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

Result<std::vector<std::pair<std::uint32_t, std::filesystem::path>>> list_rendered_pages(
    const std::filesystem::path& folder, std::string_view prefix_name) {
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail("list " + folder.string() + ": " + ec.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name) || !name.starts_with(prefix_name)) continue;
        std::string_view rest = std::string_view(name).substr(prefix_name.size());
        if (!rest.starts_with('-') || !rest.ends_with(".jpg")) continue;
        auto page = parse_page_number(rest.substr(1, rest.size() - 5));
        if (page) out.emplace_back(*page, it->path());
    }
    return out;
}

namespace {

struct CheckedDocument {
    std::unique_ptr<LoadedPdf> doc;
    std::vector<QPDFObjectHandle> pages;
    std::uint32_t total = 0;
    std::uint32_t start = 1;
    std::uint32_t last = 1;
};

struct RenderPlan {
    std::string key;
    std::uint32_t start = 1;
    std::uint32_t count = 1;
};

std::string render_failed() { return std::string(k_pdf_render_failed); }

Result<CheckedDocument> check_document(const PdfPagesRequest& request, const RenderPlan& plan) {
    CheckedDocument c;
    c.doc = TRY(load_qpdf(request.pdf));
    try {
        c.pages = c.doc->qpdf.getAllPages();
    } catch (...) {
        return fail(std::string(k_pdf_damaged));
    }
    if (c.pages.empty() || c.pages.size() > 0xFFFFFFFFull) return fail(std::string(k_pdf_damaged));
    c.total = static_cast<std::uint32_t>(c.pages.size());
    if (request.first_page > c.total) return fail(pdf_page_out_of_range(plan.start, c.total));
    c.start = plan.start;
    const std::uint64_t wanted_last = std::uint64_t(plan.start) + plan.count - 1;
    c.last = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::min<std::uint64_t>(wanted_last, 0xFFFFFFFFull), c.total));
    return c;
}

// The renderer's C library settings: its malloc asks for huge pages where the system gives
// them on request. A page is drawn into a fresh bitmap of some 10 MB, and faulting that in
// 4 KiB at a time is a tenth of a drawn page's time; the pixels are the same. Settings the
// environment already makes are kept in front.
std::string renderer_tunables() {
    constexpr std::string_view huge_pages = "glibc.malloc.hugetlb=1";
    const char* inherited = std::getenv("GLIBC_TUNABLES");
    if (!inherited || !*inherited) return std::string(huge_pages);
    std::string tunables = inherited;
    if (tunables.find("glibc.malloc.hugetlb=") == std::string::npos) tunables += ":" + std::string(huge_pages);
    return tunables;
}

// pdftoppm drawing pages [first, last] of the copy into `prefix`-{n}.jpg, started.
Result<std::unique_ptr<process::Child>> start_pdftoppm(const std::filesystem::path& copy,
                                                       const std::filesystem::path& prefix, std::uint32_t first,
                                                       std::uint32_t last) {
    process::SpawnOptions options;
    options.argv = {"pdftoppm", "-jpeg", "-jpegopt", "quality=86", "-scale-to", "1600", "-f", std::to_string(first),
                    "-l", std::to_string(last), copy.string(), prefix.string()};
    options.in = options.out = options.err = process::SpawnOptions::Stdio::null;
    options.env_set.emplace_back("GLIBC_TUNABLES", renderer_tunables());
    // In this child's own group, so the parent's kill at its deadline takes the renderer too;
    // and gone with this child whatever ends it.
    options.new_process_group = false;
    options.kill_on_parent_death = true;
    // The renderers start one after another; a failed exec is a failed render all the same.
    options.wait_for_exec = false;
    return process::spawn(std::move(options));
}

bool ended_well(process::Child& renderer) {
    auto status = renderer.wait();
    return status && status->success();
}

void remove_rendered(const std::filesystem::path& folder, std::string_view prefix_name) {
    if (auto entries = list_rendered_pages(folder, prefix_name))
        for (const auto& entry : *entries)
            ::unlink(entry.second.c_str());
}

// The regular file `path` (never through a link) and its bytes, when it has exactly `size` of
// them. (The renderer child links only the platform's core, without its file helpers.)
std::optional<std::string> read_regular_file_of_size(const std::filesystem::path& path, std::uint64_t size,
                                                     process::UniqueFd& fd) {
    fd = process::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != size)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += std::size_t(n);
    }
    return out;
}

// Keeps the picture already at `target` when it holds the very bytes just drawn into `drawn`
// (the same page of the same document, shown again), dated now as a renamed one would be, and
// drops `drawn`. Renaming over a file has the file system write the new one out at once, which
// on a busy disk is the slowest step of a view.
bool keep_same_picture(const std::filesystem::path& drawn, const std::filesystem::path& target) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(drawn, ec);
    if (ec) return false;
    process::UniqueFd drawn_fd, target_fd;
    auto fresh = read_regular_file_of_size(drawn, size, drawn_fd);
    auto kept = fresh ? read_regular_file_of_size(target, size, target_fd) : std::nullopt;
    if (!kept || *kept != *fresh || ::futimens(target_fd.get(), nullptr) != 0) return false;
    ::unlink(drawn.c_str());
    return true;
}

// A renderer and the pages it draws.
struct PageRenderer {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::unique_ptr<process::Child> child;
};

// How many renderers share the pages: one a page while that leaves a processor of this
// process's set for the page tree's check, which runs beside them; else one fewer, so that
// the check does not double up with a renderer on a processor (the scheduler keeps the two
// there, and the view would last a renderer and the check end to end).
std::uint32_t renderer_count(std::uint32_t pages) {
    const std::size_t processors = runtime::usable_processors(std::size_t(pages) + 1);
    const std::uint32_t beside_check = processors > 1 ? std::uint32_t(processors - 1) : 1;
    return std::max<std::uint32_t>(1, std::min(pages, beside_check));
}

// The renderers of pages `first` to `last`, the earlier ones taking the larger shares, each
// started as the one before it was; false when one could not start.
bool start_page_renderers(const std::filesystem::path& copy, const std::filesystem::path& prefix, std::uint32_t first,
                          std::uint32_t last, std::vector<PageRenderer>& renderers) {
    const std::uint32_t pages = last - first + 1;
    const std::uint32_t count = renderer_count(pages);
    std::uint32_t next = first;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t share = pages / count + (i < pages % count ? 1 : 0);
        PageRenderer r{next, next + share - 1, nullptr};
        next += share;
        auto child = start_pdftoppm(copy, prefix, r.first, r.last);
        if (!child) return false;
        r.child = std::move(*child);
        renderers.push_back(std::move(r));
    }
    return true;
}

// The drawn pages of the checked range under their names in the folder, in page order; the
// pages outside it are removed.
Result<PdfPages> placed_pages(const PdfPagesRequest& request, const RenderPlan& plan, const CheckedDocument& c,
                              std::vector<std::pair<std::uint32_t, std::filesystem::path>> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PdfPages out;
    for (const auto& [page, path] : entries) {
        if (page < c.start || page > c.last) {
            ::unlink(path.c_str());
            continue;
        }
        const std::filesystem::path target = request.folder / ("pdf-" + plan.key + "-p" + std::to_string(page) + ".jpg");
        bool placed = keep_same_picture(path, target) || ::rename(path.c_str(), target.c_str()) == 0;
        if (!placed) {
            std::error_code ec;
            placed = std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, ec);
            std::filesystem::remove(path, ec);
        }
        // The step loop attaches every listed file, so only a file that is really there is listed.
        if (placed) out.images.push_back(text::lossy_utf8(target.string()));
    }
    if (out.images.empty()) return fail(render_failed());
    out.start_page = c.start;
    out.end_page = c.last;
    out.total_pages = c.total;
    return out;
}

// The renderers start before the page tree is checked and draw while qpdf walks it, which on
// a long document takes as long as drawing two pages: side by side, the pages shared among
// them (renderer_count), so the view takes about as long as its largest share. They are asked
// for the pages the request names, since the count is not known yet: a renderer whose first
// page is past the last that pdftoppm counts fails, one whose share runs past it stops there,
// and a page past the last one that qpdf counts is dropped here. Where a renderer of a page of
// the checked range failed, the checked range is drawn again by one renderer, which stops at
// the last page it counts itself, so the pictures are always those a renderer told the checked
// range would draw.
Result<PdfPages> render_with_pdftoppm(const PdfPagesRequest& request, const RenderPlan& plan) {
    const std::string pid = std::to_string(::getpid());
    const std::filesystem::path copy = request.folder / ("tmp-" + plan.key + "-" + pid + ".pdf");
    const std::string prefix_name = "ppm-" + plan.key + "-" + pid;
    const std::filesystem::path prefix = request.folder / prefix_name;
    const auto asked_last =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(plan.start) + plan.count - 1, 0xFFFFFFFFull));
    const bool copied = write_file_exclusively(copy, request.pdf).has_value();
    std::vector<PageRenderer> renderers;
    const bool started = copied && start_page_renderers(copy, prefix, plan.start, asked_last, renderers);
    Result<CheckedDocument> checked = check_document(request, plan);
    if (!checked)
        for (const auto& renderer : renderers) renderer.child->kill_group();
    // Only the counts are needed from here on: the parsed document goes now, while the pages
    // are drawn, for tearing down a long one's object graph takes as long as drawing a page.
    if (checked) {
        checked->pages.clear();
        checked->doc.reset();
    }
    bool rendered = started;
    for (PageRenderer& renderer : renderers) {
        const bool drawn = ended_well(*renderer.child);
        if (!checked || renderer.first <= checked->last) rendered = rendered && drawn;
    }
    if (checked && copied && !rendered) {
        remove_rendered(request.folder, prefix_name);
        auto renderer = start_pdftoppm(copy, prefix, plan.start, checked->last);
        rendered = renderer && ended_well(**renderer);
    }
    ::unlink(copy.c_str());
    auto entries = list_rendered_pages(request.folder, prefix_name);
    if (!checked || !rendered || !entries) {
        remove_rendered(request.folder, prefix_name);
        if (!checked) return std::unexpected(std::move(checked).error());
        return fail(render_failed());
    }
    return placed_pages(request, plan, *checked, std::move(*entries));
}

// The first value of `key` on the page or its ancestors that `accept` takes.
template <typename Accept>
QPDFObjectHandle inherited(QPDFObjectHandle page, const char* key, Accept accept) {
    QPDFObjectHandle node = page;
    for (int i = 0; i < k_max_inherited_lookups && node.isDictionary(); ++i) {
        QPDFObjectHandle v = node.getKey(key);
        if (accept(v)) return v;
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

raster::Image page_picture_for_jpeg(raster::Image picture, QPDFObjectHandle page) {
    QPDFObjectHandle rotate = inherited(page, "/Rotate", [](QPDFObjectHandle v) { return v.isInteger(); });
    if (rotate.isInteger()) {
        const long long angle = ((rotate.getIntValue() % 360) + 360) % 360;
        if (angle == 90 || angle == 180 || angle == 270) picture = raster::rotate_quarters(picture, int(angle / 90));
    }
    if (picture.width > k_page_side || picture.height > k_page_side) {
        const double f = std::min(double(k_page_side) / picture.width, double(k_page_side) / picture.height);
        auto side = [f](std::uint32_t s) { return std::max<std::uint32_t>(1, std::uint32_t(std::lround(s * f))); };
        picture = raster::resize(picture, side(picture.width), side(picture.height), raster::Filter::triangle);
    }
    raster::Image rgba = raster::convert(picture, raster::Layout::rgba);
    raster::Image rgb;
    rgb.width = rgba.width;
    rgb.height = rgba.height;
    rgb.layout = raster::Layout::rgb;
    rgb.pixels.resize(std::size_t(rgb.width) * rgb.height * 3);
    for (std::size_t i = 0, n = std::size_t(rgb.width) * rgb.height; i < n; ++i) {
        const unsigned a = rgba.pixels[4 * i + 3];
        for (int ch = 0; ch < 3; ++ch) {
            const unsigned c = rgba.pixels[4 * i + ch];
            rgb.pixels[3 * i + ch] = a == 255 ? std::uint8_t(c) : std::uint8_t((c * a + 255 * (255 - a) + 127) / 255);
        }
    }
    return rgb;
}

Result<PdfPages> render_embedded_pictures(const PdfPagesRequest& request, const RenderPlan& plan) {
    if (!ensure_private_folder(request.folder)) return fail(render_failed());
    CheckedDocument c = TRY(check_document(request, plan));
    const std::string pid = std::to_string(::getpid());
    PdfPages out;
    for (std::uint32_t p = c.start; p <= c.last && p != 0; ++p) {
        QPDFObjectHandle page = c.pages[p - 1];
        if (!page.isDictionary()) continue;
        QPDFObjectHandle resources =
            inherited(page, "/Resources", [](QPDFObjectHandle v) { return v.isDictionary(); });
        if (!resources.isDictionary()) continue;
        LargestPicture largest;
        find_largest_image(resources, 0, largest);
        if (!largest.picture) continue;
        raster::Image rgb = page_picture_for_jpeg(std::move(*largest.picture), page);
        largest.picture.reset();
        auto jpeg = raster::encode_jpeg(rgb, k_page_jpeg_quality);
        if (!jpeg) return fail(render_failed());
        const std::string page_name = "pdf-" + plan.key + "-p" + std::to_string(p) + ".jpg";
        const std::filesystem::path target = request.folder / page_name;
        const std::filesystem::path temp = request.folder / ("tmp-" + plan.key + "-" + pid + "-p" + std::to_string(p) + ".part");
        if (!write_file_exclusively(temp, *jpeg, target)) return fail(render_failed());
        out.images.push_back(text::lossy_utf8(target.string()));
        if (p == 0xFFFFFFFFu) break;
    }
    if (out.images.empty()) return fail(render_failed());
    out.start_page = c.start;
    // The last page tried, so a page without a picture is never shown again as the next one.
    out.end_page = c.last;
    out.total_pages = c.total;
    return out;
}

}  // namespace

Result<PdfPages> render_pdf_pages(const PdfPagesRequest& request) {
    if (request.pdf.empty()) return fail(std::string(k_pdf_damaged));
    if (request.pdf.size() > k_pdf_max_bytes) return fail(std::string(k_pdf_too_big));
    RenderPlan plan;
    plan.start = request.first_page == 0 ? 1 : request.first_page;
    plan.count = request.page_count == 0 ? 1 : std::min(request.page_count, k_max_pages_per_view);
    if (!ensure_private_folder(request.folder)) return fail(render_failed());
    plan.key = pdf_content_key(request.pdf);
    auto first = render_with_pdftoppm(request, plan);
    if (first) return first;
    const std::string& message = first.error().message();
    if (message == k_pdf_password || message.starts_with("Page ")) return first;
    try {
        return render_embedded_pictures(request, plan);
    } catch (...) {
        return fail(std::string(k_pdf_damaged));
    }
}

}  // namespace brind::docs
