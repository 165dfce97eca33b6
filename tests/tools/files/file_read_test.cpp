#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tools/files/file_read.hpp"
#include "tools/files/file_tool_fixture.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using brind::testing::FileWorkspace;

constexpr std::size_t k_cap = k_read_cap_bytes;

TEST(ReadTextCapped, CutsAtTheCapAndRepairsUtf8) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        bool truncated;
    } cases[] = {
        {"empty", "", "", false},
        {"exactly the cap", std::string(k_cap, 'a'), std::string(k_cap, 'a'), false},
        {"one byte over", std::string(k_cap + 1, 'a'), std::string(k_cap, 'a'), true},
        {"character cut by the cap", std::string(k_cap - 1, 'a') + euro, std::string(k_cap - 1, 'a') + "\uFFFD", true},
        {"invalid bytes in the middle", "ab\xFF\xFE" "cd", "ab\uFFFD\uFFFD" "cd", false},
    };
    FileWorkspace ws;
    for (const Case& c : cases) {
        auto got = read_text_capped(ws.put("f", c.bytes));
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_EQ(got->truncated, c.truncated) << c.name;
    }
}

TEST(ReadTextCapped, ErrorsNameTheOperation) {
    FileWorkspace ws;
    std::filesystem::create_directory(ws.at("folder"));
    auto folder = read_text_capped(ws.at("folder"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "read " + ws.at("folder").string());
    auto missing = read_text_capped(ws.at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + ws.at("missing").string());
}

// A pipe with no writer and a device that never ends both fail at once, for the whole read,
// the paged read and the tool. A read that blocks is freed by a writer after the wait.
TEST(ReadTextCapped, PipesAndDevicesFailAtOnce) {
    FileWorkspace ws;
    const std::filesystem::path fifo = ws.at("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& p : {fifo, std::filesystem::path("/dev/zero")}) {
        for (int way = 0; way < 3; ++way) {
            std::atomic<bool> done{false};
            std::optional<std::string> error;  // none: the read succeeded
            auto note = [&](const auto& got) {
                if (!got) error = got.error().message();
            };
            std::thread reader([&] {
                if (way == 0) note(read_text_capped(p));
                if (way == 1) note(read_line_page(p, 1, 5));
                if (way == 2) {
                    ToolContext ctx = ws.context();
                    ctx.unrestricted_paths = true;
                    note(tool_read_file(ctx, json{{"path", p.string()}, {"limit", 2}}));
                }
                done = true;
            });
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done && p == fifo) {
                int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
            }
            reader.join();
            ASSERT_TRUE(done) << p << " way " << way;
            EXPECT_EQ(error, "open " + p.string()) << p << " way " << way;
        }
    }
}

// 300,000 CRLF lines, about 3.5 MB: pages come from anywhere in the file, the count is the
// whole file's, and a page larger than the cap is cut to it.
TEST(ReadLinePage, PagesTheWholeFileBeyondTheCap) {
    FileWorkspace ws;
    std::string bytes;
    for (int i = 0; i < 300'000; ++i) bytes += "line " + std::to_string(i) + "\r\n";
    const auto path = ws.put("big.txt", bytes);

    auto page = read_line_page(path, 250'000, 3);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content, "line 250000\nline 250001\nline 250002");
    EXPECT_FALSE(page->truncated);
    EXPECT_EQ(page->total_lines, 300'000u);

    auto tail = read_line_page(path, 299'999, std::nullopt);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->content, "line 299999");

    auto wide = read_line_page(path, 10, 1'000'000);
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->truncated);
    ASSERT_EQ(wide->content.size(), k_cap);
    std::string expected;
    for (int i = 10; expected.size() < k_cap; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(wide->content, expected.substr(0, k_cap));
    EXPECT_EQ(wide->total_lines, 300'000u);
}

// Lines whose joined form is exactly the cap are whole, also when the "\r" of the last one
// lies past the cap in the file.
TEST(ReadLinePage, ContentOfExactlyTheCapIsNotCut) {
    FileWorkspace ws;
    const std::string line(999, 'x');  // 1,000 bytes with its "\n" in the page
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += line + "\r\n";
    bytes += "after\n";
    auto page = read_line_page(ws.put("f", bytes), 0, 200);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content.size(), k_cap - 1);
    EXPECT_FALSE(page->truncated);
    bytes.clear();
    for (int i = 0; i < 200; ++i) bytes += (i == 0 ? std::string(1000, 'y') : std::string(999, 'y')) + "\r\n";
    page = read_line_page(ws.put("g", bytes), 0, 200);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content.size(), k_cap);
    EXPECT_FALSE(page->truncated);
    EXPECT_EQ(page->total_lines, 200u);
}

TEST(ReadFileTool, ResultsForEachWayOfPaging) {
    FileWorkspace ws;
    ws.put("crlf.txt", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng");
    struct Case {
        json args;
        std::string content;
        std::uint64_t total;
        std::uint64_t offset;
    } cases[] = {
        {{{"path", "crlf.txt"}}, "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng", 7, 0},
        {{{"path", "crlf.txt"}, {"offset", 0}, {"limit", 5}}, "a\nb\nc\nd\ne", 7, 0},
        {{{"path", "crlf.txt"}, {"offset", "5"}}, "f\ng", 7, 5},
        {{{"path", "crlf.txt"}, {"offset", 99}}, "", 7, 99},
        {{{"path", "crlf.txt"}, {"offset", 2}, {"limit", 0}}, "", 7, 2},
    };
    for (const Case& c : cases) {
        auto got = tool_read_file(ws.context(), c.args);
        ASSERT_TRUE(got) << c.args.dump() << ": " << got.error().message();
        EXPECT_EQ(*got, (json{{"ok", true},
                              {"path", ws.at("crlf.txt").string()},
                              {"content", c.content},
                              {"truncated", false},
                              {"totalLines", c.total},
                              {"offset", c.offset}}))
            << c.args.dump();
    }
}

TEST(ReadFileTool, UnpagedReadCountsTheLinesItRead) {
    FileWorkspace ws;
    std::string bytes;
    for (int i = 0; i < 25'000; ++i) bytes += "123456789\n";  // 250,000 bytes
    ws.put("f", bytes);
    auto got = tool_read_file(ws.context(), json{{"path", "f"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["truncated"], true);
    EXPECT_EQ((*got)["totalLines"], 20'000);
    EXPECT_EQ((*got)["content"].get<std::string>().size(), k_cap);
    auto paged = tool_read_file(ws.context(), json{{"path", "f"}, {"offset", 24'999}});
    ASSERT_TRUE(paged);
    EXPECT_EQ((*paged)["totalLines"], 25'000);
    EXPECT_EQ((*paged)["content"], "123456789");
}

// A file that is not text is refused with the tool that reads its kind; text that is not
// UTF-8 is still read, repaired.
TEST(ReadFileTool, RefusesFilesThatAreNotTextNamingTheRightTool) {
    FileWorkspace ws;
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct Case {
        const char* name;
        std::string bytes;
        std::string refusal;  // a piece of it; empty for a read
    } cases[] = {
        {"shot.png", png, "is a picture, not text - look at it with `view_image`"},
        {"photo.JPG", "\xff\xd8\xff\xe0 JFIF", "look at it with `view_image`"},
        {"anim.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "look at it with `view_image`"},
        {"icon.bmp", std::string("BM\x36\0\0\0\0\0", 8), "look at it with `view_image`"},
        {"report.pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", "is a PDF document, not text - read it with `read_document`"},
        {"minutes.docx", std::string("PK\x03\x04\x14\0\0\0", 8), "is an Office document, not plain text - read it with `read_document`"},
        {"blob.bin", std::string("abc\0def", 7), "is a binary file, not text"},
        {"latin1.txt", "caf\xe9\n", ""},
        {"archive.zip.txt", "PK\x03\x04 looks like a zip but is named as text\n", ""},
    };
    for (const Case& c : cases) {
        const auto path = ws.put(c.name, c.bytes);
        auto got = tool_read_file(ws.context(), json{{"path", c.name}});
        if (c.refusal.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_FALSE((*got)["content"].get<std::string>().empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message().starts_with(path.string() + " ")) << got.error().message();
        EXPECT_NE(got.error().message().find(c.refusal), std::string::npos) << c.name << ": " << got.error().message();
        EXPECT_EQ(got.error().message().find("\xEF\xBF\xBD"), std::string::npos) << c.name;
    }
}

TEST(ReadFileTool, RefusesPathsOutsideTheRoot) {
    FileWorkspace ws;
    auto got = tool_read_file(ws.context(), json{{"path", "../etc/passwd"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "path escapes the workspace root");
    EXPECT_EQ(tool_read_file(ws.context(), json::object()).error().message(), "missing string argument 'path'");
}

}  // namespace
}  // namespace brind::tools
