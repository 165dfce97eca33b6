// The pane's own actions in a real page: the reading and its limits and withheld secrets, the
// off-limits rule, a drag's events, and uploads into a real file input, with the files' bytes
// read back by the page.
#include "pane/action_fixture.hpp"
#include "pane/actions/page_target.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace brind::testing {
namespace {

const std::string k_form_page = std::string(R"HTML(<!doctype html><title>form</title>
<style>body { margin: 0; } .at { position: absolute; margin: 0; border: 0; padding: 0; }</style>
<button id=btn class=at style="left:10px;top:10px;width:100px;height:40px">Press me</button>
<input id=field class=at style="left:10px;top:60px;width:200px;height:24px" value="plain words">
<input id=pw type=password name=pw class=at style="left:10px;top:100px;width:200px;height:24px">
<input id=card name=card autocomplete="billing cc-number" class=at style="left:10px;top:140px;width:200px;height:24px">
<input id=otp autocomplete=one-time-code class=at style="left:10px;top:180px;width:200px;height:24px">
<input id=files1 type=file multiple class=at style="left:300px;top:10px;width:200px;height:24px">
<input id=files2 type=file class=at style="left:300px;top:60px;width:200px;height:24px">
<div id=many></div>
<script>
  document.getElementById('pw').value = 'hunter2-secret';
  document.getElementById('card').value = '4111111111111111';
  document.getElementById('otp').value = '938271';
  const many = document.getElementById('many');
  for (let i = 0; i < 300; i++) many.appendChild(document.createElement('button')).textContent = 'b' + i;
  window.changes = 0;
  document.getElementById('files1').addEventListener('change', () => window.changes++);
  console.error('a page fault');
</script>
)HTML") + k_event_log_script;

struct FormPages {
    LocalHttpServer server;
    FormPages() {
        serve_page(server, "/form", k_form_page);
        serve_page(server, "/checkout/cart", k_form_page);
        server.start();
    }
};

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// The resident memory of this process, in kB.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(PaneRead, ListsWithinItsLimitAndWithholdsSecrets) {
    FormPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/form")));
        const std::pair<json, std::size_t> limits[] = {
            {json{{"max", 5}}, 10}, {json{{"max", "250"}}, 250}, {json::object(), 120}};
        for (const auto& [args, want] : limits) {
            auto read = act(f, "read", args);
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ((*read)["elements"].size(), want) << args.dump();
        }
        auto read = act(f, "read");
        ASSERT_TRUE(read) << read.error().message();
        const std::string all = read->dump();
        for (const char* secret : {"hunter2-secret", "4111111111111111", "938271"})
            EXPECT_EQ(all.find(secret), std::string::npos) << secret << " reached the reading";
        const json& elements = (*read)["elements"];
        EXPECT_EQ(elements[1], (json{{"selector", "#field"}, {"tag", "input[text]"}, {"label", ""}, {"visible", true},
                                     {"x", 110}, {"y", 72}, {"value", "plain words"}}));
        EXPECT_EQ(elements[2]["tag"], "input[password]");
        EXPECT_EQ(elements[2]["name"], "pw");
        EXPECT_EQ(elements[5]["note"], "attach files with browser_upload");
        EXPECT_EQ((*read)["url"], pages.server.url("/form"));
        EXPECT_EQ((*read)["path"], "");
        EXPECT_EQ((*read)["pageErrors"].size(), 1u);
        EXPECT_EQ((*read)["pageErrorsNote"],
                  "Errors this page raised since it loaded - fix them, then reload with browser_open and read again.");
        EXPECT_EQ((*read)["hint"], pane::k_read_hint);
        EXPECT_TRUE((*read)["viewport"]["width"].is_number());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneBrowserAction, OffLimitsPagesAndDrags) {
    FormPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/checkout/cart")));
        pane::PaneEnv env = f.env();
        env.off_limits_domain = "127.0.0.1";
        for (const char* action : {"click", "type", "press", "drag", "upload"}) {
            auto refused = pane::pane_browser_action(env, "s1", action, {{"selector", "#btn"}, {"text", "x"}});
            ASSERT_FALSE(refused) << action;
            EXPECT_EQ(refused.error().message(), pane::off_limits_text("127.0.0.1")) << action;
        }
        EXPECT_EQ(take_log(f, {"mousemove", "mousedown", "keydown"}), json::array());
        EXPECT_TRUE(pane::pane_browser_action(env, "s1", "hover", {{"selector", "#btn"}}));
        EXPECT_TRUE(pane::pane_browser_action(env, "s1", "scroll", {{"dy", 10}}));

        take_log(f);
        auto dragged = act(f, "drag", {{"selector", "#btn"}, {"toX", 200.4}, {"toY", 300.5}});
        ASSERT_TRUE(dragged) << dragged.error().message();
        EXPECT_EQ(*dragged, (json{{"dragged", "button \"Press me\""}, {"to", {{"x", 200}, {"y", 301}}}}));
        json log = take_log(f, {"mousemove", "mousedown", "mouseup"});
        ASSERT_EQ(log.size(), 9u) << log.dump();
        const double xs[] = {60, 60, 83.4, 106.8, 130.2, 153.6, 177, 200.4, 200.4};
        for (std::size_t i = 0; i < 9; ++i) {
            const char* type = i == 1 ? "mousedown" : i == 8 ? "mouseup" : "mousemove";
            EXPECT_EQ(log[i]["t"], type) << i;
            EXPECT_NEAR(log[i]["x"].get<double>(), xs[i], 1.0) << i;  // the page may keep whole pixels
            EXPECT_EQ(log[i]["bs"], i >= 1 && i <= 7 ? 1 : 0) << i;
        }

        auto no_end = act(f, "drag", {{"selector", "#btn"}, {"toX", 5}});
        ASSERT_FALSE(no_end);
        EXPECT_EQ(no_end.error().message(), pane::k_drag_needs_end_text);
        auto no_start = act(f, "drag", {{"selector", "#nothing"}, {"toX", 5}, {"toY", 5}});
        ASSERT_FALSE(no_start);
        EXPECT_EQ(no_start.error().message(), pane::k_nothing_matched_text);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

struct UploadFiles {
    std::filesystem::path dir;
    explicit UploadFiles(const std::filesystem::path& base) : dir(base / "up") { std::filesystem::create_directory(dir); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
};

TEST(PaneUpload, PutsFilesIntoARealInputWhoseBytesThePageReadsBack) {
    FormPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/form")));
        UploadFiles up(f.data_dir);
        std::string binary;
        for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) & 0xff);
        auto a = up.write("notes.md", "hello upload\n");
        auto b = up.write("blob.PNG", binary);

        auto not_file = act(f, "upload", {{"files", {a.string()}}, {"selector", "#field"}});
        ASSERT_FALSE(not_file);
        EXPECT_EQ(not_file.error().message(), "#field is not a file input");

        auto done = act(f, "upload", {{"files", {a.string(), b.string()}}});
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(*done, (json{{"attached", {"notes.md", "blob.PNG"}},
                               {"into", "the page's first file input (it holds 2)"},
                               {"fileInputs", 2}}));
        // The page's own reading of the files it was given.
        f.page_js("window.digests = null; Promise.all(Array.from(document.getElementById('files1').files).map("
                  "  async (file) => [file.name, file.type, Array.from(new Uint8Array(await crypto.subtle.digest("
                  "    'SHA-256', await file.arrayBuffer())), (x) => x.toString(16).padStart(2, '0')).join('')]))"
                  ".then((list) => { window.digests = { list, changes: window.changes }; },"
                  "      (e) => { window.digests = String(e); }); 0");
        json digests;
        ASSERT_TRUE(eventually([&] { return !(digests = f.page_js("window.digests")).is_null(); }));
        EXPECT_EQ(digests, (json{{"list", {{"notes.md", "text/plain", sha256_hex("hello upload\n")},
                                           {"blob.PNG", "image/png", sha256_hex(binary)}}},
                                 {"changes", 1}}));

        // A click on the second input makes it the one the next upload fills.
        auto clicked = act(f, "click", {{"selector", "#files2"}});
        ASSERT_TRUE(clicked) << clicked.error().message();
        auto into_clicked = act(f, "upload", {{"files", {a.string()}}});
        ASSERT_TRUE(into_clicked) << into_clicked.error().message();
        EXPECT_EQ(into_clicked->value("into", ""), "the upload control the click aimed at");
        EXPECT_EQ(f.page_js("document.getElementById('files2').files.length"), 1);

    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneUpload, RefusesWhatItMustNotReadBeforeThePageSeesAByte) {
    FormPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/form")));
        UploadFiles up(f.data_dir);
        auto a = up.write("notes.md", "hello upload\n");
        auto big1 = up.write("big1.bin", std::string(12 * 1024 * 1024, 'x'));
        auto big2 = up.write("big2.bin", std::string(12 * 1024 * 1024, 'y'));
        auto too_big = act(f, "upload", {{"files", {big1.string(), big2.string()}}, {"selector", "#files1"}});
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().message(), pane::k_upload_too_large_text);
        EXPECT_EQ(f.page_js("document.getElementById('files1').files.length"), 0);

        const auto huge = up.dir / "huge.bin";
        {
            int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, 30LL * 1024 * 1024 * 1024), 0);
            ::close(fd);
        }
        const long before_kb = resident_kb();
        auto sparse = act(f, "upload", {{"files", {huge.string()}}});
        ASSERT_FALSE(sparse);
        EXPECT_EQ(sparse.error().message(), pane::k_upload_too_large_text);
        EXPECT_LT(resident_kb() - before_kb, 64 * 1024);

        ASSERT_EQ(::mkfifo((up.dir / "fifo").c_str(), 0600), 0);
        auto fifo = act(f, "upload", {{"files", {a.string(), (up.dir / "fifo").string()}}});
        ASSERT_FALSE(fifo);
        EXPECT_EQ(fifo.error().message(), "there is no file at " + (up.dir / "fifo").string());
        auto none = act(f, "upload", {{"files", json::array()}});
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), pane::k_upload_needs_path_text);
        EXPECT_EQ(f.page_js("document.getElementById('files1').files.length"), 0);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
