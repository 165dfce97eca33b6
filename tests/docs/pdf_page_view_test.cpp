// The page view: the answer for the model, the page folder's pruning and checks, and what
// the parent accepts of a child's answer.
#include "docs/pdf_page_view.hpp"

#include "docs/pdf_fixtures.hpp"
#include "fixtures/as_test_user.hpp"

#include <nlohmann/json.hpp>

#include <sys/time.h>

namespace brind::docs {
namespace {

using brind::testing::pdf_fixture;
using brind::testing::pdf_fixture_bytes;
using brind::testing::real_pdf_child;
using brind::testing::scripted_pdf_child;
using brind::testing::TempDir;

TEST(PdfPageView, ReadsPagesThreeAtATime) {
    TempDir dir("brind-pdf-view");
    const auto folder = dir.path() / "pages";
    struct Case {
        std::string file;
        std::uint32_t page;
        std::uint32_t end;
        std::optional<std::uint32_t> next;
    } cases[] = {{"text-1.pdf", 1, 1, std::nullopt}, {"text-10.pdf", 9, 10, std::nullopt}, {"text-10.pdf", 2, 4, 5u}};
    auto views = brind::testing::run_side_by_side<Result<PdfPages>>(std::size(cases), [&](std::size_t i) {
        return read_pdf_page_view(pdf_fixture(cases[i].file), cases[i].page, real_pdf_child(), folder);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto& pages = views[i];
        ASSERT_TRUE(pages.has_value()) << c.file << ": " << pages.error().message();
        auto view = page_view_result(pdf_fixture(c.file), *pages, false, std::nullopt);
        EXPECT_EQ(view["page"], c.page);
        EXPECT_EQ(view["end_page"], c.end);
        EXPECT_EQ(view["kind"], "pdf-pages");
        EXPECT_EQ(view["images"].size(), c.end - c.page + 1);
        EXPECT_EQ(view.contains("next_page"), c.next.has_value());
        if (c.next) {
            EXPECT_EQ(view["next_page"], *c.next);
        }
        EXPECT_FALSE(view.contains("text"));
    }
    EXPECT_EQ(page_view_result("/d/one.pdf", *views[0], false, std::nullopt)["attachNote"],
              "Rendered page 1 of 1 from \"/d/one.pdf\" is attached as images in page order. Read all visible text, "
              "numbers, tables, stamps and handwriting directly from the images.");
}

TEST(PdfPageView, ContentOrNameMakesAPdf) {
    TempDir dir("brind-pdf-view");
    const auto folder = dir.path() / "pages";
    // Content decides, then the name: a PDF called .bin is shown, a Word file is not.
    const auto bin = dir.path() / "scan.bin";
    std::filesystem::copy_file(pdf_fixture("text-1.pdf"), bin);
    EXPECT_TRUE(read_pdf_page_view(bin, 1, real_pdf_child(), folder).has_value());
    const auto word = dir.path() / "letter.docx";
    std::ofstream(word) << "PK\x03\x04 not a pdf";
    auto refused = read_pdf_page_view(word, 1, real_pdf_child(), folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), k_page_view_not_pdf);
    auto missing = read_pdf_page_view(dir.path() / "none.pdf", 1, real_pdf_child(), folder);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message().starts_with("I couldn't read that file (")) << missing.error().message();
}

TEST(PdfPageView, AnswerNoteAndText) {
    PdfPages pages{2, 4, 10, {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}};
    auto view = page_view_result("/d/r.pdf", pages, false, std::string("   "));
    EXPECT_EQ(view["attachNote"],
              "Rendered pages 2-4 of 10 from \"/d/r.pdf\" are attached as images in page order. Read all visible "
              "text, numbers, tables, stamps and handwriting directly from the images. Call read_document again "
              "with page: 5 to view the next pages.");
    EXPECT_FALSE(view.contains("text"));
    EXPECT_EQ(view.dump().substr(0, 14), "{\"attachNote\":");

    PdfPages scanned{1, 1, 1, {"/p/a.jpg"}};
    view = page_view_result("/d/s.pdf", scanned, true, std::string("  Page 3 \n"));
    EXPECT_EQ(view["text"], "Page 3");
    EXPECT_EQ(view["scanned"], true);
    EXPECT_EQ(view["attachNote"],
              "This PDF appears to be scanned (no selectable text), so page 1 of 1 from \"/d/s.pdf\" is attached as "
              "images in page order. Read all visible text, numbers, tables, stamps and handwriting directly from "
              "the images.");
}

void set_mtime(const std::filesystem::path& path, long seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(PdfPageView, PruningKeepsTheSixtyNewestAndLiveWork) {
    TempDir dir("brind-pdf-prune");
    for (int i = 0; i < 75; ++i) {
        const auto p = dir.path() / ("pdf-00000000000000" + std::to_string(10 + i) + "-p1.jpg");
        std::ofstream(p) << i;
        set_mtime(p, 1'000'000 + (i * 7919) % 75 * 10);  // written out of order
    }
    std::ofstream(dir.path() / "OLD.JPG") << "x";
    set_mtime(dir.path() / "OLD.JPG", 1);
    // A dead child's copy goes; a running one's (this process stands in for it) stays.
    pid_t dead = 0;
    if (pid_t pid = ::fork(); pid == 0) {
        ::_exit(0);
    } else {
        ::waitpid(pid, nullptr, 0);
        dead = pid;
    }
    const auto dead_copy = dir.path() / ("tmp-0123456789abcdef-" + std::to_string(dead) + ".pdf");
    const auto dead_out = dir.path() / ("ppm-0123456789abcdef-" + std::to_string(dead) + "-1.jpg");
    const auto live_copy = dir.path() / ("tmp-0123456789abcdef-" + std::to_string(::getpid()) + ".pdf");
    for (const auto& p : {dead_copy, dead_out, live_copy})
        std::ofstream(p) << "x";

    prune_pdf_page_images(dir.path());
    std::vector<long> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (!e.path().filename().string().starts_with("pdf-")) continue;
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        kept.push_back(st.st_mtim.tv_sec);
    }
    ASSERT_EQ(kept.size(), 60u);
    EXPECT_EQ(*std::min_element(kept.begin(), kept.end()), 1'000'000 + 15 * 10);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "OLD.JPG"));
    EXPECT_FALSE(std::filesystem::exists(dead_copy));
    EXPECT_FALSE(std::filesystem::exists(dead_out));
    EXPECT_TRUE(std::filesystem::exists(live_copy));
}

TEST(PdfPageView, FolderOfSomeoneElseOrALinkIsRefused) {
    TempDir dir("brind-pdf-folder");
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const auto link = dir.path() / "link";
    std::filesystem::create_directory_symlink(elsewhere, link);
    auto r = read_pdf_page_view(pdf_fixture("text-1.pdf"), 1, real_pdf_child(), link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k_pdf_render_failed);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

    if (::geteuid() != 0 || !brind::testing::test_user_ids()) GTEST_SKIP() << "needs root and the test user";
    const auto theirs = dir.path() / "theirs";
    std::filesystem::create_directory(theirs);
    brind::testing::give_to_test_user(theirs);
    r = read_pdf_page_view(pdf_fixture("text-1.pdf"), 1, real_pdf_child(), theirs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k_pdf_render_failed);
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
}

TEST(PdfPageView, ChildNamingAnyOtherFileIsRefused) {
    TempDir dir("brind-pdf-view");
    const auto folder = dir.path() / "pages";
    std::filesystem::create_directory(folder);
    const std::string pdf = pdf_fixture_bytes("text-1.pdf");
    const std::string own = "pdf-" + pdf_content_key(pdf) + "-p1.jpg";
    std::ofstream(folder / own) << "jpeg";
    std::ofstream(folder / "pdf-0000000000000000-p1.jpg") << "jpeg";
    std::filesystem::create_directory(folder / "sub");
    std::ofstream(folder / "sub" / own) << "jpeg";
    std::filesystem::create_symlink("/etc/passwd", folder / ("pdf-" + pdf_content_key(pdf) + "-p2.jpg"));
    auto answer = [&](const std::string& image) {
        std::ofstream(dir.path() / "answer")
            << "T{\"start_page\":1,\"end_page\":1,\"total_pages\":1,\"images\":[\"" << image << "\"]}";
        return render_pdf_pages_in_child(pdf, 1, folder,
                                         scripted_pdf_child(dir, "cat >/dev/null; cat '" +
                                                                     (dir.path() / "answer").string() + "'"));
    };
    EXPECT_TRUE(answer((folder / own).string()).has_value());
    for (const std::string& bad : {std::string("/etc/passwd"), (folder / "pdf-0000000000000000-p1.jpg").string(),
                                  (folder / "sub" / own).string(), (folder / "sub" / ".." / own).string(),
                                  (folder / ("pdf-" + pdf_content_key(pdf) + "-p2.jpg")).string(),
                                  (folder / ("pdf-" + pdf_content_key(pdf) + "-p3.jpg")).string()}) {
        auto r = answer(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), k_pdf_unsafe) << bad;
    }
}

}  // namespace
}  // namespace brind::docs
