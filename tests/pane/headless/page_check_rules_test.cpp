// The page check's reading rules: the links of a page's source that name missing files, the
// uncaught errors of a console log as Chromium writes it, and the dumped document that shows
// nothing.
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "pane/headless/page_check.hpp"
#include "pane/headless/page_check_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brind::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(PageCheckLinks, QuotedSrcAndHrefInDocumentOrder) {
    struct Case {
        const char* html;
        Strings values;
    } cases[] = {
        {R"(<img src="a.png"><link href='b.css'>)", {"a.png", "b.css"}},
        {"<img\tsrc = \"a.png\">", {"a.png"}},
        {R"(<img SRC="Big.PNG">)", {"Big.PNG"}},           // names in any case, values as written
        {R"(<img src=a.png>)", {}},                         // unquoted: not checked
        {R"(<img data-src="a.png" srcset="b.png 2x">)", {}},  // only whole attribute names
        {R"(src="first" <a href="x)", {"first"}},           // an unclosed value ends the scan
        {R"(<a href="it's.html">)", {"it's.html"}},        // the other quote is part of the value
    };
    for (const auto& c : cases) EXPECT_EQ(pane::linked_values(c.html), c.values) << c.html;
}

TEST(PageCheckLinks, OnlyMissingLocalFilesAreReportedOnce) {
    TempDir dir;
    put_file(dir.path() / "my picture.png", "png");
    put_file(dir.path() / "café.css", "css");
    fs::create_directories(dir.path() / "sub");
    put_file(dir.path() / "sub" / "app.js", "js");
    const std::string html = R"(<html><head>
<link href="missing.css"><link href="missing.css?v=2">
<img src="my%20picture.png?size=2"> <img src="your%20picture.png?size=2">
<link href="caf%C3%A9.css"> <script src="/sub/app.js"></script> <script src="sub/gone.js#x"></script>
<a href="#top"> <a href="?q=1"> <a href="https://example.com/x.html"> <a href="HTTP://example.com/">
<img src="data:image/png;base64,AAAA"> <a href="mailto:a@b"> <a href="javascript:void 0">
<img src="{{ picture }}"> <img src="${name}.png"> <a href="docs/"> <img src=unquoted.png>
<img src="//cdn.example/x.png"> <img src="blob:xyz"> <a href="tel:123"> <a href="about:blank">
</head></html>)";
    EXPECT_EQ(pane::missing_local_links(html, dir.path()),
              (Strings{"missing.css", "your%20picture.png", "sub/gone.js"}));
}

TEST(PageCheckConsole, UncaughtErrorsWithTheirSourceFile) {
    const std::string log =
        "[1:1:1217/080114.553092:INFO:CONSOLE:1] \"plain\", source: file:///p/index.html (1)\n"
        "[1:1:1217/080114.561295:INFO:CONSOLE:1] \"Uncaught TypeError: x is not a function\", source: "
        "file:///p/app.js (12)\r\n"
        "[1:1:1217/080114.561296:INFO:CONSOLE:1] \"Uncaught TypeError: x is not a function\", source: "
        "file:///p/app.js (12)\n"
        "[1:1:1217/080114.6:INFO:CONSOLE:3] \"Uncaught Error: from an extension\", source: "
        "chrome-extension://abc/bg.js (3)\n"
        "[1:1:1217/080114.6:INFO:CONSOLE:3] \"Uncaught Error: no source\"\n"
        "[1:1:1217/080114.6:INFO:CONSOLE:3] \"Uncaught Error: windows\", source: C:\\p\\w.js (4) \n"
        "[1:1:1217/080114.6:INFO:CONSOLE:3] \"Failed to load resource: net::ERR_FILE_NOT_FOUND\", source: x\n"
        "[1:1:1217/080114.6:ERROR:gpu.cc:3] \"Uncaught but not a console line\"\n"
        "CONSOLE line without the marker Uncaught\n";
    EXPECT_EQ(pane::uncaught_console_errors(log),
              // Without a source the message runs to the end of the line, its closing quote included.
              (Strings{"Uncaught TypeError: x is not a function (app.js (12))", "Uncaught Error: no source\"",
                       "Uncaught Error: windows (w.js (4))"}));
}

TEST(PageCheckConsole, AtMostEightDistinctErrorsEachCut) {
    std::string log;
    for (int i = 0; i < 10; ++i)
        log += "[1:1:0:INFO:CONSOLE:1] \"Uncaught Error: number " + std::to_string(i) + "\", source: a.js (1)\n";
    const auto errors = pane::uncaught_console_errors(log);
    ASSERT_EQ(errors.size(), pane::k_max_page_errors);
    EXPECT_EQ(errors.back(), "Uncaught Error: number 7 (a.js (1))");

    const std::string long_message = "Uncaught " + std::string(300, 'e');
    const auto cut = pane::uncaught_console_errors("[x:CONSOLE:1] \"" + long_message + "\", source: b.js (2)\n");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], long_message.substr(0, 200) + " (b.js (2))");
}

TEST(PageCheckDocument, BlankOnlyWhenNothingShows) {
    struct Case {
        const char* document;
        bool blank;
    } cases[] = {
        {"<html><head><title>t</title></head><body><script>let a = '<b>x</b>';</script><div></div></body></html>",
         true},
        {"<html><head><title>Has a title</title></head><body>\n  <div> </div>\n</body></html>", true},
        {"<html><body><style>p { color: red }</style><p>Hello</p></body></html>", false},
        {"<html><body><div></div></body></html><CANVAS></canvas>", false},  // a canvas anywhere
        {"<html><body><img src=x></body></html>", false},
        {"<html><body><model-viewer></model-viewer></body></html>", false},
        {"", false},          // nothing dumped: nothing to judge
        {"   \n", false},
        {"just text, no body", false},
        {"<html><body><div", true},  // a tag that never closes ends the text
        {"<html><body class='x'><script>never closed", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pane::document_renders_blank(c.document), c.blank) << c.document;
}

TEST(PageCheckPage, TheFirstWrittenPageElseTheProjectsPage) {
    TempDir dir;
    const fs::path root = dir.path();
    put_file(root / "index.html", "<p>home</p>");
    put_file(root / "other.HTML", "<p>other</p>");
    put_file(root / "app.js", "");
    put_file(root / "notes.md", "");
    fs::create_directories(root / "gone.html");  // a folder now
    struct Case {
        std::vector<fs::path> written;
        std::optional<fs::path> page;
    } cases[] = {
        {{root / "app.js"}, root / "index.html"},
        {{root / "notes.md"}, std::nullopt},
        {{root / "other.HTML"}, root / "other.HTML"},
        {{root / "gone.html", root / "other.HTML"}, root / "other.HTML"},
        {{root / "notes.md", root / "style.CSS"}, root / "index.html"},
        {{root / ".."}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pane::page_to_check(root, c.written), c.page);
}

TEST(PageCheckPage, BrowserArgumentsInTheirOrder) {
    EXPECT_EQ(pane::page_check_browser_arguments("/usr/bin/chromium", "/run/x/p", "file:///a%20b/index.html"),
              (Strings{"/usr/bin/chromium", "--headless=new", "--disable-gpu", "--no-first-run",
                       "--no-default-browser-check", "--disable-extensions", "--mute-audio",
                       "--user-data-dir=/run/x/p", "--enable-logging=stderr", "--v=0", "--virtual-time-budget=4000",
                       "--dump-dom", "file:///a%20b/index.html"}));
}

}  // namespace
}  // namespace brind::testing
