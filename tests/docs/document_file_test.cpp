// Loading a document under the 50 MB cap, choosing how its bytes become text, and telling the
// residue of a scanned picture from real PDF text.

#include "docs/document_file.hpp"

#include "pdf_fixtures.hpp"

#include "platform/files.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

// Its own namespace: the tests are built in unity batches.
namespace brind::docs::document_file_test {

using brind::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path k_office = BRIND_OFFICE_FIXTURES;
const char* k_too_big = "That file is over 50 MB, too big to read.";
const char* k_binary = "That looks like a program or other binary file, not something to read.";

void sized_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

std::string outcome(const Result<std::string>& r) { return r ? "<" + std::to_string(r->size()) + " bytes>" : r.error().message(); }

std::string outcome(const Result<DocumentText>& r) { return r ? r->kind + ":" + r->text : r.error().message(); }

std::string file_bytes(const fs::path& path) {
    auto b = files::read_file(path);
    EXPECT_TRUE(b) << path;
    return b.value_or("");
}

}  // namespace

TEST(LoadDocumentFile, SizesKindsAndErrors) {
    TempDir dir("brind-load");
    sized_file(dir.path() / "exact.bin", 52'428'800);
    sized_file(dir.path() / "over.bin", 52'428'801);
    sized_file(dir.path() / "sparse.bin", 2LL << 30);  // judged by its size, never read
    ASSERT_EQ(::mkfifo((dir.path() / "x.txt").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "exact.bin", dir.path() / "link.bin");
    struct Case {
        const char* name;
        std::string want;
    };
    const Case cases[] = {
        {"exact.bin", "<52428800 bytes>"},
        {"link.bin", "<52428800 bytes>"},
        {"over.bin", k_too_big},
        {"sparse.bin", k_too_big},
        {"x.txt", "That isn't a file."},
        {"folder", "That isn't a file."},
        {"missing.txt", "I couldn't read that file (" + os_error_text(ENOENT) + ")."},
    };
    for (const auto& c : cases) {
        // A FIFO with no writer must answer at once rather than wait for one.
        auto read = std::async(std::launch::async, [&] { return load_document_file(dir.path() / c.name); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
        EXPECT_EQ(outcome(read.get()), c.want) << c.name;
    }
}

TEST(DetectDocumentType, SignaturesBeforeNames) {
    const std::string docx = file_bytes(k_office / "runs.docx");
    const std::string pdf = brind::testing::pdf_fixture_bytes("text-1.pdf");
    const auto runner = brind::testing::real_pdf_child();
    // A ZIP named .pdf goes to the Office reader; "%PDF-" named .txt is a PDF; a .pdf whose
    // signature sits after some leading bytes is still sent to the PDF reader.
    EXPECT_EQ(detect_document_type(docx, "pdf", runner)->kind, "docx");
    auto as_txt = detect_document_type(pdf, "txt", runner);
    ASSERT_TRUE(as_txt) << outcome(as_txt);
    EXPECT_EQ(as_txt->kind, "pdf");
    EXPECT_NE(as_txt->text.find("Page 1 of 1"), std::string::npos);
    auto shifted = detect_document_type("junk\n" + pdf, "pdf", runner);
    ASSERT_TRUE(shifted) << outcome(shifted);
    EXPECT_EQ(shifted->kind, "pdf");
    EXPECT_EQ(outcome(detect_document_type("junk\n" + pdf, "txt", runner)).substr(0, 5), "text:");
}

TEST(DetectDocumentType, OldOfficeFilesAndText) {
    std::string ole = "\xD0\xCF\x11\xE0";
    if (fs::exists(k_office / "lo/features.doc")) ole = file_bytes(k_office / "lo/features.doc");
    std::string zero_late(8'192, 'a');
    zero_late += std::string("\0b", 2);
    std::string zero_early(8'191, 'a');
    zero_early += std::string("\0", 1);
    struct Case {
        const char* what;
        std::string bytes;
        const char* extension;
        std::string want;
    };
    const Case cases[] = {
        {"OLE named docx", ole, "docx", "This document is password-protected, so I can't read it."},
        {"OLE named doc", ole, "doc",
         "Old .doc, .xls and .ppt files can't be read; save it as .docx, .xlsx or .pptx first."},
        {"OLE named bin", ole, "bin", k_binary},
        {"UTF-16 LE, odd length", std::string("\xFF\xFE" "h\0i\0\x3D\xD8!", 9), "txt", "text:hi\xEF\xBF\xBD"},
        {"UTF-16 BE with a pair", std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), "", "text:h\xF0\x9F\x98\x80"},
        {"UTF-16 without a mark", std::string("h\0i\0", 4), "txt", k_binary},
        {"zero at 8,192", zero_late, "txt", "text:" + std::string(8'192, 'a') + std::string("\0b", 2)},
        {"zero at 8,191", zero_early, "txt", k_binary},
        {"UTF-8 mark and a bad byte", "\xEF\xBB\xBFok\xFF", "md", "text:ok\xEF\xBF\xBD"},
        {"empty", "", "", "text:"},
        {"three bytes", "PK\x03", "docx", "text:PK\x03"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(detect_document_type(c.bytes, c.extension)), c.want) << c.what;
}

TEST(LooksScannedPdf, ResidueAndRealText) {
    struct Case {
        const char* text;
        bool scanned;
    };
    const Case cases[] = {
        {"", true},
        {"\n  \n\r\n", true},
        {"Page 1 of 3\npage 2 of 3\r\nPAGE 3  of  3", true},
        {"Page 3\n12\n\xE2\x80\x93 7 \xE2\x80\x93\nScanned with CamScanner\n***", true},
        {"Page 1 of 3\nInvoice 2024", false},
        {"Page three", false},
        {"page 2 of x", false},
        {"page 1 of 2 of 3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_scanned_pdf(c.text), c.scanned) << c.text;
}

}  // namespace brind::docs::document_file_test
