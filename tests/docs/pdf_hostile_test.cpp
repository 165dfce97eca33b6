// Hostile PDFs through the whole path: each answer is text or one of the fixed sentences
// within the deadline, and nothing of the child's process group is left running.
#include "docs/pdf_page_view.hpp"
#include "docs/pdf_reader.hpp"

#include "docs/pdf_fixtures.hpp"
#include "platform/text.hpp"

#include <future>

namespace brind::docs {
namespace {

using brind::testing::TempDir;

bool is_sentence(const std::string& message) {
    for (std::string_view s : {k_pdf_unsafe, k_pdf_damaged, k_pdf_password, k_pdf_no_text, k_pdf_unpacked_too_large,
                               k_pdf_too_big, k_pdf_render_failed, k_pdf_too_slow})
        if (message == s) return true;
    return false;
}

// Both modes on `file` side by side, with and without the renderer for the pages.
void expect_contained(const std::string& file) {
    TempDir dir("brind-pdf-hostile");
    const auto pids = dir.path() / "pids";
    const std::string pdf = brind::testing::pdf_fixture_bytes(file);
    auto shorten = [](PdfChildRunner r) {
        r.text_deadline = r.pages_deadline = std::chrono::seconds(8);
        return r;
    };
    // Every script is written before any child starts: a script still open for writing in one
    // thread cannot be run by a child another thread forks meanwhile.
    const PdfChildRunner text_runner = shorten(brind::testing::noted_pdf_child(dir, pids));
    const PdfChildRunner drawn_runner = shorten(brind::testing::noted_pdf_child(dir, pids));
    const PdfChildRunner own_runner = shorten(brind::testing::noted_pdf_child(dir, pids, false));
    auto text = std::async(std::launch::async, [&] {
        auto r = read_pdf_text_in_child(pdf, text_runner);
        return r ? std::string() : r.error().message();
    });
    auto drawn = std::async(std::launch::async, [&] {
        auto r = render_pdf_pages_in_child(pdf, 1, dir.path() / "a", drawn_runner);
        return r ? std::string() : r.error().message();
    });
    auto own = std::async(std::launch::async, [&] {
        auto r = render_pdf_pages_in_child(pdf, 1, dir.path() / "b", own_runner);
        return r ? std::string() : r.error().message();
    });
    for (auto* f : {&text, &drawn, &own}) {
        const std::string message = f->get();
        EXPECT_TRUE(message.empty() || is_sentence(message)) << file << ": " << message;
    }
    auto noted = files::read_file(pids);
    ASSERT_TRUE(noted.has_value());
    std::istringstream in(*noted);
    int count = 0;
    for (pid_t pid; in >> pid; ++count)
        EXPECT_TRUE(brind::testing::group_empties(pid)) << file << " left processes in group " << pid;
    EXPECT_EQ(count, 3);
}

TEST(PdfHostile, Empty) { expect_contained("empty.pdf"); }
TEST(PdfHostile, Truncated) { expect_contained("truncated.pdf"); }
TEST(PdfHostile, HundredThousandNestedArrays) { expect_contained("nested-arrays.pdf"); }
TEST(PdfHostile, ContentStreamInflatingTo2GB) { expect_contained("bomb-content.pdf"); }
TEST(PdfHostile, CmykPictureInflatingTo1600MB) { expect_contained("bomb-cmyk.pdf"); }

// The renderer kills the child that started it, as an outside kill would mid-render: the
// renderer, in the child's group and tied to its life, must not outlive it.
// The runner's memory bound holds the child: under 256 MiB the picture of 1600 MB cannot be
// drawn, and the child is ended for it.
TEST(PdfHostile, TheMemoryBoundEndsAChildDrawingTheCmykBomb) {
    TempDir dir("brind-pdf-memory");
    PdfChildRunner runner = brind::testing::noted_pdf_child(dir, dir.path() / "pids", false);
    runner.memory_mb = 256;
    runner.pages_deadline = std::chrono::seconds(15);
    auto r = render_pdf_pages_in_child(brind::testing::pdf_fixture_bytes("bomb-cmyk.pdf"), 1, dir.path() / "out", runner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k_pdf_unsafe);
}

// Each renderer notes itself on a line of its own (the child starts several side by side, and
// the first kills it while the others may still be noting theirs), and none outlives the child.
TEST(PdfHostile, ChildKilledMidRenderLeavesNoRenderer) {
    TempDir dir("brind-pdf-hostile");
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    const auto renderer_pids = dir.path() / "renderers";
    std::ofstream(bin / "pdftoppm") << "#!/bin/sh\necho $$ >> '" << renderer_pids.string()
                                    << "'\nkill -9 $PPID\nexec sleep 60\n";
    std::filesystem::permissions(bin / "pdftoppm", std::filesystem::perms::owner_all);
    auto runner = brind::testing::real_pdf_child();
    runner.env.emplace_back("PATH", bin.string() + ":/usr/bin:/bin");
    auto r = render_pdf_pages_in_child(brind::testing::pdf_fixture_bytes("text-3.pdf"), 1, dir.path() / "p", runner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k_pdf_unsafe);
    auto noted = files::read_file(renderer_pids);
    ASSERT_TRUE(noted.has_value() && !noted->empty()) << "no renderer started";
    std::vector<pid_t> pids;
    for (auto line : text::split(*noted, "\n"))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos)
            pids.push_back(static_cast<pid_t>(std::stol(std::string(line))));
    ASSERT_FALSE(pids.empty()) << *noted;
    // Gone, or only waiting for init to reap them.
    auto running = [](pid_t pid) {
        auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat && stat->find(") Z ") == std::string::npos;
    };
    for (const pid_t pid : pids) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(running(pid)) << "pdftoppm " << pid << " outlived its child";
    }
}

}  // namespace
}  // namespace brind::docs
