// The PDF pages mode, run as the real child: pdftoppm's pages, then the embedded pictures it
// falls back to when the renderer is missing.
#include "docs/pdf_page_view.hpp"
#include "docs/pdf_render.hpp"

#include "docs/pdf_fixtures.hpp"

#include <sched.h>

namespace brind::docs {
namespace {

using brind::testing::pdf_fixture_bytes;
using brind::testing::read_jpeg;
using brind::testing::real_pdf_child;
using brind::testing::TempDir;

struct PicturePoint {
    std::uint32_t x, y;
    std::array<int, 3> rgb;
};

struct PictureCase {
    std::string file;
    std::uint32_t width = 0, height = 0;  // 0: the render fails
    std::vector<PicturePoint> points;
};

void expect_near(const raster::Image& img, const PicturePoint& p, const std::string& what) {
    ASSERT_LT(p.x, img.width) << what;
    ASSERT_LT(p.y, img.height) << what;
    const std::uint8_t* px = img.at(p.x, p.y);
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(px[ch], p.rgb[ch], 12) << what << " at " << p.x << "," << p.y << " channel " << ch;
}

void expect_pictures(const std::vector<PictureCase>& cases);

TEST(PdfPagesChild, EmbeddedPicturesWithoutTheRenderer) {
    const std::array<int, 3> white{255, 255, 255}, black{0, 0, 0}, grey{128, 128, 128};
    expect_pictures({
        {"pic-cmyk.pdf", 32, 16, {{8, 8, white}, {24, 8, black}}},
        {"pic-indexed-gray.pdf", 32, 16, {{8, 8, grey}, {24, 8, white}}},
        {"pic-1bit-decode.pdf", 32, 16, {{8, 8, black}}},
        {"pic-1bit.pdf", 32, 16, {{8, 8, white}}},
        {"pic-ahx.pdf", 32, 16, {{8, 8, grey}}},
        {"pic-flate-rgb.pdf", 32, 16, {{6, 8, {255, 0, 0}}, {26, 8, {0, 255, 0}}}},
    });
}

TEST(PdfPagesChild, EmbeddedPicturesInFormsRotatedAndScaled) {
    const std::array<int, 3> white{255, 255, 255}, black{0, 0, 0};
    expect_pictures({
        {"pic-forms-2.pdf", 32, 16, {{8, 8, black}}},
        // Rotate -90 inherited from the page tree: turned 270 degrees clockwise.
        {"pic-rotate.pdf", 16, 32, {{8, 6, white}, {8, 26, black}}},
    });
}

// The largest picture wins, scaled to 1600 on its longer side; a damaged one gives way to the
// next largest.
TEST(PdfPagesChild, ScanBesideALogo) {
    expect_pictures({
        {"pic-scan-logo.pdf", 1600, 1200, {{800, 600, {20, 20, 200}}}},
        {"pic-scan-damaged.pdf", 100, 100, {{50, 50, {250, 200, 0}}}},
    });
}

TEST(PdfPagesChild, PicturesThatCannotBeShown) {
    expect_pictures({
        {"pic-forms-3.pdf"},
        {"pic-mask.pdf"},
        {"pic-width0.pdf"},
        {"pic-width20001.pdf"},
    });
}

TEST(PdfPagesChild, PictureFiltersThatCannotBeShown) {
    expect_pictures({
        {"pic-ahx-bad.pdf"},
        {"pic-runlength.pdf"},
        {"pic-jbig2.pdf"},
        {"pic-flate-dct.pdf"},
        {"pic-16bit.pdf"},
    });
}

void expect_pictures(const std::vector<PictureCase>& cases) {
    TempDir dir("brind-pdf-pages");
    auto runs = brind::testing::run_side_by_side<Result<PdfPages>>(cases.size(), [&](std::size_t i) {
        return render_pdf_pages_in_child(pdf_fixture_bytes(cases[i].file), 1, dir.path() / "pages", real_pdf_child(false));
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PictureCase& c = cases[i];
        auto& r = runs[i];
        if (c.width == 0) {
            ASSERT_FALSE(r.has_value()) << c.file;
            EXPECT_EQ(r.error().message(), k_pdf_render_failed) << c.file;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().message();
        ASSERT_EQ(r->images.size(), 1u) << c.file;
        EXPECT_EQ(r->images[0], (dir.path() / "pages" / ("pdf-" + pdf_content_key(pdf_fixture_bytes(c.file)) + "-p1.jpg")).string());
        raster::Image img = read_jpeg(r->images[0]);
        EXPECT_EQ(img.width, c.width) << c.file;
        EXPECT_EQ(img.height, c.height) << c.file;
        for (const auto& p : c.points)
            expect_near(img, p, c.file);
    }
}

TEST(PdfPagesChild, PageWithoutPictureIsSkippedAndNotShownAgain) {
    TempDir dir("brind-pdf-pages");
    auto r = render_pdf_pages_in_child(pdf_fixture_bytes("pic-gap.pdf"), 1, dir.path(), real_pdf_child(false));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->images.size(), 2u);
    EXPECT_TRUE(r->images[1].ends_with("-p3.jpg"));
    EXPECT_EQ(r->start_page, 1u);
    EXPECT_EQ(r->end_page, 3u);
    EXPECT_EQ(r->total_pages, 3u);
}

struct RangeCase {
    std::string file;
    std::vector<std::string> args;  // after the flag; the folder is added
    Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> pages;  // start, end, total
};

void expect_ranges(const std::vector<RangeCase>& cases);

TEST(PdfPagesChild, RendererPageArguments) {
    expect_ranges({
        {"text-10.pdf", {"2", "3"}, std::tuple{2u, 4u, 10u}},  // pdftoppm writes 02 ... 04
        {"text-10.pdf", {"0", "3"}, std::tuple{1u, 3u, 10u}},
        {"text-10.pdf", {"9", "3"}, std::tuple{9u, 10u, 10u}},
    });
}

TEST(PdfPagesChild, RendererPageCounts) {
    expect_ranges({
        {"text-10.pdf", {"1", "0"}, std::tuple{1u, 1u, 10u}},
        {"text-10.pdf", {"+7", "99"}, std::tuple{7u, 9u, 10u}},
        {"text-10.pdf", {"-2", "x"}, std::tuple{1u, 3u, 10u}},
    });
}

TEST(PdfPagesChild, RendererRanges) {
    expect_ranges({
        {"scan.pdf", {"2", "3"}, std::tuple{2u, 2u, 2u}},
        {"text-3.pdf", {"4", "3"}, fail("Page 4 does not exist; this PDF only has 3 pages.")},
        {"text-1.pdf", {"2", "3"}, fail("Page 2 does not exist; this PDF only has 1 page.")},
    });
}

TEST(PdfPagesChild, RendererPasswordsAndDamage) {
    expect_ranges({
        {"enc-secret.pdf", {"1", "3"}, fail(std::string(k_pdf_password))},
        {"enc-empty.pdf", {"1", "3"}, std::tuple{1u, 3u, 3u}},
        {"empty.pdf", {"1", "3"}, fail(std::string(k_pdf_damaged))},
        {"truncated.pdf", {"1", "3"}, fail(std::string(k_pdf_damaged))},
    });
}

// Three pages under a root that counts six. pdftoppm counts six and stops with an error at
// the fourth, which is no page; the view is qpdf's count, pages 2 and 3.
std::string pdf_counting_six_of_three() {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 6 >>"};
    for (int i = 0; i < 3; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(6 + i) +
                          " 0 R >>");
    for (int i = 0; i < 3; ++i) {
        const std::string drawing = "0 0 1 rg 20 20 " + std::to_string(40 * (i + 1)) + " 40 re f";
        objects.push_back("<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        const std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

TEST(PdfPagesChild, RendererOnATreeThatCountsMorePagesThanItHolds) {
    TempDir dir("brind-pdf-pages");
    const std::string pdf = pdf_counting_six_of_three();
    auto r = run_pdf_child_with_deadline(real_pdf_child(), {std::string(k_pdf_pages_flag), "2", "3", dir.path().string()},
                                         pdf, k_pdf_pages_deadline);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto pages = decode_pages_payload(*r);
    ASSERT_TRUE(pages) << *r;
    const std::string key = pdf_content_key(pdf);
    EXPECT_EQ(*pages, (PdfPages{2, 3, 3,
                                {(dir.path() / ("pdf-" + key + "-p2.jpg")).string(),
                                 (dir.path() / ("pdf-" + key + "-p3.jpg")).string()}}));
    EXPECT_EQ(read_jpeg(pages->images[1]).height, 1600u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pdf-" + key + "-p2.jpg", "pdf-" + key + "-p3.jpg"}));
}

// However many renderers share the pages (one fewer than the processors the child may use, at
// most one a page), a view shows the same pictures: a share that runs past the last page
// pdftoppm counts stops there, and one that starts past the last page qpdf counts is not
// waited for. The child runs on one to four of the processors this test may use.
TEST(PdfPagesChild, RenderersSharingThePagesShowTheSamePictures) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 4; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    struct ShareCase {
        std::string pdf;
        std::vector<std::string> args;
        std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> pages;  // start, end, total
    };
    const std::vector<ShareCase> cases = {
        {pdf_fixture_bytes("text-10.pdf"), {"9", "3"}, {9u, 10u, 10u}},
        {pdf_fixture_bytes("text-10.pdf"), {"2", "3"}, {2u, 4u, 10u}},
        {pdf_counting_six_of_three(), {"2", "3"}, {2u, 3u, 3u}},
    };
    const std::string pages_child = pdf_pages_child_for(BRIND_PDF_CHILD);
    std::vector<std::vector<std::string>> first_pictures(cases.size());
    std::string set;
    for (std::size_t used = 1; used <= processors.size(); ++used) {
        set += (used > 1 ? "," : "") + std::to_string(processors[used - 1]);
        TempDir dir("brind-pdf-pages");
        const auto runner =
            brind::testing::scripted_pdf_child(dir, "exec taskset -c " + set + " '" + pages_child + "' \"$@\"");
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string what = "processors " + set + ", case " + std::to_string(i);
            std::vector<std::string> args = {std::string(k_pdf_pages_flag)};
            args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
            args.push_back((dir.path() / "pages").string());
            auto r = run_pdf_child_with_deadline(runner, args, cases[i].pdf, k_pdf_pages_deadline);
            ASSERT_TRUE(r.has_value()) << what << ": " << r.error().message();
            auto shown = decode_pages_payload(*r);
            ASSERT_TRUE(shown) << what << ": " << *r;
            const auto [start, end, total] = cases[i].pages;
            EXPECT_EQ(std::tuple(shown->start_page, shown->end_page, shown->total_pages), cases[i].pages) << what;
            ASSERT_EQ(shown->images.size(), end - start + 1) << what;
            std::vector<std::string> pictures;
            for (const auto& image : shown->images) pictures.push_back(files::read_file(image).value_or(""));
            if (used == 1) first_pictures[i] = pictures;
            EXPECT_TRUE(pictures == first_pictures[i]) << what;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "pages"))
                EXPECT_TRUE(entry.path().filename().string().starts_with("pdf-")) << what << ": " << entry.path();
        }
    }
}

// A page shown again: the picture already there with the same bytes stays and is dated now (the
// folder keeps the newest ones), one whose bytes differ is replaced, and so is a link in its
// place, whose target is left alone; nothing of the renderer's is left beside them.
TEST(PdfPagesChild, RendererShowsAPageAgainWithTheSameBytesDatedNow) {
    TempDir dir("brind-pdf-pages");
    const std::string pdf = pdf_fixture_bytes("text-3.pdf");
    const std::vector<std::string> args = {std::string(k_pdf_pages_flag), "1", "3", dir.path().string()};
    auto first = run_pdf_child_with_deadline(real_pdf_child(), args, pdf, k_pdf_pages_deadline);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto shown = decode_pages_payload(*first);
    ASSERT_TRUE(shown && shown->images.size() == 3u) << *first;
    std::vector<std::string> drawn;
    for (const auto& image : shown->images) drawn.push_back(*files::read_file(image));

    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(shown->images[0], long_ago);
    std::string other = drawn[1];
    other[other.size() / 2] = char(other[other.size() / 2] ^ 0x55);
    std::ofstream(shown->images[1], std::ios::binary | std::ios::trunc) << other;
    const auto elsewhere = dir.path() / "elsewhere.jpg";
    std::ofstream(elsewhere, std::ios::binary) << drawn[2];
    std::filesystem::remove(shown->images[2]);
    std::filesystem::create_symlink(elsewhere, shown->images[2]);

    const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
    auto again = run_pdf_child_with_deadline(real_pdf_child(), args, pdf, k_pdf_pages_deadline);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    auto shown_again = decode_pages_payload(*again);
    ASSERT_TRUE(shown_again) << *again;
    EXPECT_EQ(*shown_again, *shown);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(std::filesystem::is_symlink(shown->images[i])) << i;
        EXPECT_EQ(files::read_file(shown->images[i]).value_or(""), drawn[i]) << i;
        EXPECT_GE(std::filesystem::last_write_time(shown->images[i]), before) << i;
    }
    EXPECT_EQ(files::read_file(elsewhere).value_or(""), drawn[2]);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    const std::string key = pdf_content_key(pdf);
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere.jpg", "pdf-" + key + "-p1.jpg", "pdf-" + key + "-p2.jpg",
                                              "pdf-" + key + "-p3.jpg"}));
}

// The pictures' names carry the first 8 bytes of the document's SHA-256 digest.
TEST(PdfPagesChild, ContentKeyIsTheDigestsFirstBytes) {
    EXPECT_EQ(pdf_content_key(""), "e3b0c44298fc1c14");
    EXPECT_EQ(pdf_content_key("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(pdf_content_key(std::string(1'000'000, 'a')), "cdc76e5c9914fb92");
}

void expect_ranges(const std::vector<RangeCase>& cases) {
    TempDir dir("brind-pdf-pages");
    auto runs = brind::testing::run_side_by_side<Result<std::string>>(cases.size(), [&](std::size_t i) {
        std::vector<std::string> args = {std::string(k_pdf_pages_flag)};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        args.push_back(dir.path().string());
        return run_pdf_child_with_deadline(real_pdf_child(), args, pdf_fixture_bytes(cases[i].file),
                                           k_pdf_pages_deadline);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string what = c.file + " " + ::testing::PrintToString(c.args);
        if (!c.pages) {
            ASSERT_FALSE(runs[i].has_value()) << what;
            EXPECT_EQ(runs[i].error().message(), c.pages.error().message()) << what;
            continue;
        }
        ASSERT_TRUE(runs[i].has_value()) << what << ": " << runs[i].error().message();
        auto pages = decode_pages_payload(*runs[i]);
        ASSERT_TRUE(pages) << *runs[i];
        const auto [start, end, total] = *c.pages;
        EXPECT_EQ(pages->start_page, start) << what;
        EXPECT_EQ(pages->end_page, end) << what;
        EXPECT_EQ(pages->total_pages, total) << what;
        ASSERT_EQ(pages->images.size(), end - start + 1) << what;
        const std::string key = pdf_content_key(pdf_fixture_bytes(c.file));
        for (std::uint32_t p = start; p <= end; ++p) {
            const std::string& image = pages->images[p - start];
            EXPECT_EQ(image, (dir.path() / ("pdf-" + key + "-p" + std::to_string(p) + ".jpg")).string()) << what;
            EXPECT_EQ(read_jpeg(image).width > 0, true) << image;
        }
    }
    // Nothing of the renderer's work is left beside the pictures.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path().filename().string().starts_with("pdf-")) << entry.path();
}

TEST(PdfPagesChild, DefaultFolderIsThePrivatePageFolder) {
    TempDir tmp("brind-pdf-tmpdir");
    auto runner = brind::testing::program_pdf_child();
    runner.env.emplace_back("TMPDIR", tmp.path().string());
    auto r = run_pdf_child_with_deadline(runner, {std::string(k_pdf_pages_flag)}, pdf_fixture_bytes("text-10.pdf"),
                                         k_pdf_pages_deadline);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto pages = decode_pages_payload(*r);
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->images.size(), 3u);
    const auto folder = tmp.path() / ("brindlemarsh-" + std::to_string(::getuid())) / "pdf-pages";
    EXPECT_TRUE(pages->images[0].starts_with(folder.string() + "/")) << pages->images[0];
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(folder.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace brind::docs
