// The parent's side of the PDF child: scripted children show each way an answer can go wrong.
#include "docs/pdf_page_view.hpp"
#include "docs/pdf_reader.hpp"

#include "docs/pdf_fixtures.hpp"
#include "docs/pdf_protocol.hpp"
#include "fixtures/eventually.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace brind::docs {
namespace {

using brind::testing::scripted_pdf_child;
using brind::testing::TempDir;

TEST(PdfRunner, ScriptedAnswers) {
    struct Case {
        const char* script;
        Result<std::string> expected;
    } cases[] = {
        {"cat >/dev/null; printf 'Tpayload'; exit 1", fail(std::string(k_pdf_unsafe))},
        {"cat >/dev/null; printf \"E%s\" \"I couldn't read this PDF; it may be damaged.\"", fail(std::string(k_pdf_damaged))},
        {"cat >/dev/null; exit 0", fail(std::string(k_pdf_unsafe))},
        {"cat >/dev/null; printf 'Xwhat'", fail(std::string(k_pdf_unsafe))},
        {"cat >/dev/null; kill -9 $$", fail(std::string(k_pdf_unsafe))},
        {"cat >/dev/null; printf 'Ta\\377b\\300'", std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD")},
        // Input the child never reads is no failure of its own; its answer decides.
        {"printf 'Tfine'", std::string("fine")},
    };
    const std::string input(1 << 20, 'x');
    for (const auto& c : cases) {
        TempDir dir("brind-pdf-runner");
        auto r = run_pdf_child_with_deadline(scripted_pdf_child(dir, c.script), {}, input, std::chrono::seconds(20));
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().message();
            EXPECT_EQ(*r, *c.expected) << c.script;
        } else {
            ASSERT_FALSE(r.has_value()) << c.script;
            EXPECT_EQ(r.error().message(), c.expected.error().message()) << c.script;
        }
    }
}

TEST(PdfRunner, SilenceAndLingeringAreEndedWithTheirGroup) {
    TempDir dir("brind-pdf-runner");
    const auto pid_file = dir.path() / "pid";
    // The child and a grandchild in its group both keep going; the deadline ends both.
    auto runner = scripted_pdf_child(dir, "echo $$ > '" + pid_file.string() + "'; sleep 60 & exec sleep 60");
    auto r = run_pdf_child_with_deadline(runner, {}, "", std::chrono::milliseconds(300));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k_pdf_too_slow);
    auto noted = files::read_file(pid_file);
    ASSERT_TRUE(noted.has_value());
    EXPECT_TRUE(brind::testing::group_empties(std::stoi(*noted)));

    // An answer, then no exit within the exit wait.
    runner = scripted_pdf_child(dir, "printf 'Tdone'; exec >&-; exec sleep 60");
    runner.exit_wait = std::chrono::milliseconds(200);
    r = run_pdf_child_with_deadline(runner, {}, "", std::chrono::seconds(20));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k_pdf_unsafe);
}

TEST(PdfRunner, OutputCapIsATagAnd32MiB) {
    TempDir dir("brind-pdf-runner");
    for (std::size_t size : {k_pdf_output_limit, k_pdf_output_limit + 1}) {
        const std::string script =
            "printf T; head -c " + std::to_string(size - 1) + " /dev/zero | tr '\\0' 'a'";
        auto r = run_pdf_child_with_deadline(scripted_pdf_child(dir, script), {}, "", std::chrono::seconds(20));
        if (size == k_pdf_output_limit) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->size(), size - 1);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), k_pdf_unpacked_too_large);
        }
    }
}

TEST(PdfRunner, TextHeaderShapes) {
    TempDir dir("brind-pdf-runner");
    auto answer = [&](const std::string& payload) {
        std::ofstream(dir.path() / "answer", std::ios::binary) << payload;
        return read_pdf_text_in_child("", scripted_pdf_child(dir, "cat '" + (dir.path() / "answer").string() + "'"));
    };
    auto r = answer("T[null,{\"authors\":[],\"date\":null,\"site\":null}]\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, "");
    EXPECT_FALSE(r->title);
    EXPECT_EQ(r->meta, PageMeta{});

    r = answer("T [\"T\", {\"authors\":[\"A\"]} ] \nline one\nline two\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, "line one\nline two\n");
    EXPECT_EQ(r->title, "T");

    for (const char* bad : {"Tno line feed", "T[null]\ntext", "T[null,{\"date\":null}]\n", "T[null,{\"authors\":[]}] x\n",
                            "T[1,{\"authors\":[]}]\n"}) {
        r = answer(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), k_pdf_unsafe) << bad;
    }
}

// A crashing child must leave no core file with the document's pages in it. The test gives
// itself a core limit above zero first, since a child inherits it; the child, waiting on its
// input, then shows its own limits.
TEST(PdfRunner, ChildsCoreLimitIsZero) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    if (before.rlim_max == 0) GTEST_SKIP() << "the hard core limit is already 0 here";
    rlimit raised = before;
    raised.rlim_cur = before.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : before.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    for (const auto& runner : {brind::testing::real_pdf_child(), brind::testing::program_pdf_child()}) {
        process::SpawnOptions options;
        options.argv = {runner.program, std::string(k_pdf_text_flag)};
        options.in = process::SpawnOptions::Stdio::pipe;
        auto child = process::spawn(options);
        ASSERT_TRUE(child) << child.error().message();
        const std::string limits_file = "/proc/" + std::to_string((*child)->pid()) + "/limits";
        std::string core_line;
        EXPECT_TRUE(brind::testing::eventually(
            [&] {
                auto limits = files::read_file(limits_file);
                core_line.clear();
                if (!limits) return false;
                for (auto line : text::split(*limits, "\n"))
                    if (line.starts_with("Max core file size")) core_line = text::collapse_white_space(line);
                return core_line == "Max core file size 0 0 bytes";
            },
            std::chrono::seconds(20)))
            << runner.program << ": " << core_line;
        (*child)->close_stdin();
        (void)(*child)->wait();
    }
    ::setrlimit(RLIMIT_CORE, &before);
}

// The program starts brindlemarsh-pdf from its own folder, and where that is missing or is no
// executable file of this release, itself: its --bm-pdf-* modes run the same code (the program's cases in
// pdf_text_test.cpp and pdf_pages_test.cpp).
TEST(PdfRunner, ChildBesideTheProgramElseTheProgramItself) {
    // The build puts the child beside the program, and the child found there reads a PDF.
    EXPECT_EQ(std::filesystem::path(pdf_child_beside(BRIND_EXE)), std::filesystem::path(BRIND_PDF_CHILD));
    PdfChildRunner found;
    found.program = pdf_child_beside(BRIND_EXE);
    auto read = read_pdf_text_in_child(brind::testing::pdf_fixture_bytes("meta.pdf"), found);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->title, "Caf\xC3\xA9 \xE2\x9C\x93 report");
    // This test program has no child beside it, so a default runner starts itself.
    EXPECT_EQ(PdfChildRunner{}.program, "/proc/self/exe");

    TempDir dir("brind-pdf-install");
    const auto program = dir.path() / "brindlemarsh";
    const auto child = dir.path() / k_pdf_child_program;
    std::ofstream(program) << "#!/bin/sh\n";
    EXPECT_EQ(pdf_child_beside(program), "/proc/self/exe") << "missing";
    std::filesystem::create_directory(child);
    EXPECT_EQ(pdf_child_beside(program), "/proc/self/exe") << "a folder";
    std::filesystem::remove(child);
    const std::string this_release = "#!/bin/sh\necho " + std::string(pdf_child_version()) + "\n";
    std::ofstream(child) << this_release;
    std::filesystem::permissions(child, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(pdf_child_beside(program), "/proc/self/exe") << "not executable";
    std::filesystem::permissions(child, std::filesystem::perms::owner_all);
    EXPECT_EQ(pdf_child_beside(program), child.string());
    // A child of another release (the updater replaced only the program) is not used, nor one
    // that cannot say which it is; the answer follows the file when it changes.
    EXPECT_EQ(pdf_child_to_start(child.string()), child.string());
    for (const std::string& other : {std::string("#!/bin/sh\necho 0.0.1-older\n"), std::string("#!/bin/sh\nexit 1\n"),
                                     std::string("#!/bin/sh\nexec cat\n")}) {
        std::filesystem::remove(child);
        std::ofstream(child) << other;
        std::filesystem::permissions(child, std::filesystem::perms::owner_all);
        EXPECT_EQ(pdf_child_to_start(pdf_child_beside(program)), "/proc/self/exe") << other;
    }
    std::filesystem::remove(child);
    std::ofstream(child) << this_release << "# rewritten\n";
    std::filesystem::permissions(child, std::filesystem::perms::owner_all);
    EXPECT_EQ(pdf_child_to_start(pdf_child_beside(program)), child.string()) << "the same release again";
    // Programs of other names (the tests' scripted children) start as they are.
    EXPECT_EQ(pdf_child_to_start(program.string()), program.string());
    // A link to the child (a packaged install) is followed.
    std::filesystem::remove(child);
    std::filesystem::create_symlink(BRIND_PDF_CHILD, child);
    EXPECT_EQ(pdf_child_beside(program), child.string());
}

// A page view starts brindlemarsh-pdf-pages where it stands beside brindlemarsh-pdf, of this
// release; else what the runner names.
TEST(PdfRunner, PageViewsStartThePagesChildBesideTheTextChild) {
    const std::filesystem::path built = pdf_pages_child_for(BRIND_PDF_CHILD);
    EXPECT_EQ(built, std::filesystem::path(BRIND_PDF_CHILD).parent_path() / k_pdf_pages_child_program);
    EXPECT_EQ(pdf_child_to_start(built.string()), built.string());

    TempDir dir("brind-pdf-install");
    const auto child = dir.path() / k_pdf_child_program;
    const auto pages = dir.path() / k_pdf_pages_child_program;
    const std::string this_release = "#!/bin/sh\necho " + std::string(pdf_child_version()) + "\n";
    std::ofstream(child) << this_release;
    std::filesystem::permissions(child, std::filesystem::perms::owner_all);
    EXPECT_EQ(pdf_pages_child_for(child.string()), child.string()) << "missing";
    std::ofstream(pages) << this_release;
    std::filesystem::permissions(pages, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(pdf_pages_child_for(child.string()), child.string()) << "not executable";
    std::filesystem::permissions(pages, std::filesystem::perms::owner_all);
    EXPECT_EQ(pdf_pages_child_for(child.string()), pages.string());
    EXPECT_EQ(pdf_child_to_start(pages.string()), pages.string());
    std::filesystem::remove(pages);
    std::ofstream(pages) << "#!/bin/sh\necho 0.0.1-older\n";
    std::filesystem::permissions(pages, std::filesystem::perms::owner_all);
    EXPECT_EQ(pdf_child_to_start(pdf_pages_child_for(child.string())), "/proc/self/exe") << "another release";
    // The program itself and the tests' scripted children start as they are.
    EXPECT_EQ(pdf_pages_child_for("/proc/self/exe"), "/proc/self/exe");
    const auto scripted = dir.path() / "child-0.sh";
    EXPECT_EQ(pdf_pages_child_for(scripted.string()), scripted.string());
}

// The child reads its standard input to the end or to the limit, whether it is a pipe (the
// parent's) or a file, and keeps every byte it read in order.
TEST(PdfChildInput, ReadsToTheEndOrTheLimit) {
    std::string pattern(k_pdf_input_limit + 100, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + i / 65536);
    const std::string_view wanted = std::string_view(pattern).substr(0, k_pdf_input_limit);
    for (const std::size_t size : {std::size_t(0), std::size_t(5), std::size_t(300'000), k_pdf_input_limit,
                                   pattern.size()}) {
        const std::string_view sent = std::string_view(pattern).substr(0, size);
        const std::string_view kept = sent.substr(0, std::min(size, wanted.size()));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // What the reader leaves past the limit fits in the pipe, so the writer always ends.
        std::thread writer([&] {
            for (std::size_t done = 0; done < sent.size();) {
                const ssize_t n = ::write(fds[1], sent.data() + done, sent.size() - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            ::close(fds[1]);
        });
        const std::string from_pipe = read_pdf_child_input(fds[0]);
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(from_pipe.size(), kept.size()) << "pipe of " << size;
        EXPECT_TRUE(from_pipe == kept) << "pipe of " << size;

        TempDir dir("brind-pdf-input");
        const auto path = dir.path() / "in.pdf";
        std::ofstream(path, std::ios::binary) << sent;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string from_file = read_pdf_child_input(fd);
        ::close(fd);
        EXPECT_EQ(from_file.size(), kept.size()) << "file of " << size;
        EXPECT_TRUE(from_file == kept) << "file of " << size;
    }
}

}  // namespace
}  // namespace brind::docs
