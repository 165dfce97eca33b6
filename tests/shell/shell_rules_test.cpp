// The shell's plain rules: start-at-login entries, asset paths and MIME types, the web
// processes' painting.
#include "shell/detail.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brind::shell;

namespace {

// What a desktop reads back from an Exec line: string unescaping by the key file, then the
// quoting rules (which g_shell_parse_argv covers for these characters), then %% -> %.
std::vector<std::string> parse_exec(const std::string& exec) {
    std::string file = "[Desktop Entry]\nExec=" + exec + "\n";
    GKeyFile* kf = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(kf, file.c_str(), file.size(), G_KEY_FILE_NONE, nullptr));
    gchar* value = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    g_key_file_unref(kf);
    std::string unescaped = value ? value : "";
    g_free(value);
    std::string text;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        text += unescaped[i];
        if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    }
    gchar** argv = nullptr;
    std::vector<std::string> out;
    if (g_shell_parse_argv(text.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.push_back(*a);
        g_strfreev(argv);
    }
    return out;
}

struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(ShellAutostart, ExecValueQuotesAndEscapesAsTheEntryFormatWants) {
    struct Case {
        std::vector<std::string> argv;
        std::string exec;
    };
    const Case cases[] = {
        {{"/usr/bin/brindlemarsh", "--tray"}, "/usr/bin/brindlemarsh --tray"},
        {{"/opt/My App/bm", "--tray"}, "\"/opt/My App/bm\" --tray"},
        {{"/a$b"}, "\"/a\\\\$b\""},
        {{"/a\\b"}, "\"/a\\\\\\\\b\""},
        {{"/say \"hi\""}, "\"/say \\\\\"hi\\\\\"\""},
        {{"/100%/bm"}, "/100%%/bm"},
        {{"/bm", ""}, "/bm \"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::desktop_exec_value(c.argv), c.exec);
        EXPECT_EQ(parse_exec(c.exec), c.argv) << c.exec;
    }
}

TEST(ShellAutostart, EntryIsWrittenFoundAndRemoved) {
    fs::path home = fs::temp_directory_path() / ("brind-autostart-" + std::to_string(getpid()));
    fs::remove_all(home);
    ScopedEnv xdg("XDG_CONFIG_HOME", home.string());
    std::string path = detail::autostart_entry_path("com.tessevarn.brindlemarsh");
    EXPECT_EQ(path, (home / "autostart" / "com.tessevarn.brindlemarsh.desktop").string());
    EXPECT_FALSE(detail::autostart_entry_enabled(path));

    std::vector<std::string> argv{"/opt/Brind Marsh/brindlemarsh", "--tray"};
    ASSERT_TRUE(detail::write_autostart_entry(path, "Brindlemarsh", argv));
    EXPECT_TRUE(detail::autostart_entry_enabled(path));
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_value(kf, "Desktop Entry", "Exec", nullptr);
    gchar* type = g_key_file_get_string(kf, "Desktop Entry", "Type", nullptr);
    EXPECT_EQ(parse_exec(exec), argv);
    EXPECT_STREQ(type, "Application");
    g_free(exec);
    g_free(type);
    g_key_file_unref(kf);

    // A desktop that switches the entry off marks it hidden.
    { std::ofstream(path, std::ios::app) << "Hidden=true\n"; }
    EXPECT_FALSE(detail::autostart_entry_enabled(path));

    ASSERT_TRUE(detail::remove_autostart_entry(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(detail::remove_autostart_entry(path)) << "removing a missing entry is not an error";
    fs::remove_all(home);
}

TEST(ShellAutostart, RelativeConfigHomeIsIgnored) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(detail::autostart_entry_path("x.y"), "/home/someone/.config/autostart/x.y.desktop");
}

TEST(ShellScheme, AssetPathsStayInsideTheBundle) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/index.html", "/com/tessevarn/brindlemarsh/web/index.html"},
        {"/", "/com/tessevarn/brindlemarsh/web/index.html"},
        {"", "/com/tessevarn/brindlemarsh/web/index.html"},
        {"/img/logo.svg", "/com/tessevarn/brindlemarsh/web/img/logo.svg"},
        {"/../etc/passwd", std::nullopt},
        {"/a/./b.js", std::nullopt},
        {"/a//b.js", std::nullopt},
        {"/dir/", std::nullopt},
        {"/a\\b.js", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(detail::asset_resource_path(in), out) << in;
}

TEST(ShellScheme, MimeTypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html"},     {"app.js", "text/javascript"}, {"x/style.CSS", "text/css"},
        {"data.json", "application/json"}, {"logo.svg", "image/svg+xml"}, {"font.woff2", "font/woff2"},
        {"noext", "application/octet-stream"}, {"dir.v1/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(detail::mime_type_for(path), type) << path;
}

TEST(ShellScheme, PageUris) {
    EXPECT_EQ(detail::page_uri("index.html"), "brind://app/index.html");
    EXPECT_EQ(detail::page_uri("/overlay.html"), "brind://app/overlay.html");
    EXPECT_EQ(detail::page_uri(""), "brind://app/index.html");
    EXPECT_EQ(detail::page_uri("http://127.0.0.1:5173/"), "http://127.0.0.1:5173/");
    EXPECT_EQ(detail::page_uri("about:blank"), "about:blank");
}

TEST(ShellPainting, CpuPaintingAndNoCompositingOnlyWhereNoRenderNodeReachesAGpu) {
    const fs::path root = fs::temp_directory_path() / ("brind-dri-" + std::to_string(getpid()));
    fs::remove_all(root);
    const char* k_name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    struct Case {
        std::vector<std::string> entries;  // files in the folder
        bool folder;
        bool gpu;
    } cases[] = {
        {{}, false, false},                            // no /dev/dri at all (a container, a CI machine)
        {{"card0"}, true, false},                      // a display card without a render node
        {{"card0", "renderD128"}, true, true},
        {{"by-path", "renderD129"}, true, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        if (c.folder) fs::create_directories(root);
        for (const auto& e : c.entries) std::ofstream(root / e).put('\n');
        EXPECT_EQ(detail::has_gpu_render_node(root), c.gpu) << c.entries.size();
        // Without a GPU the page is not composited; an overlay always is.
        EXPECT_EQ(detail::page_uncomposited(false, root), !c.gpu) << c.entries.size();
        EXPECT_FALSE(detail::page_uncomposited(true, root)) << c.entries.size();
        {
            ScopedEnv cleared(k_name, "");
            unsetenv(k_name);
            detail::choose_web_painting(root);
            const char* chosen = std::getenv(k_name);
            EXPECT_EQ(chosen ? std::string(chosen) : "unset", c.gpu ? "unset" : "1") << c.entries.size();
        }
        // What the user chose stays, either way.
        ScopedEnv chosen(k_name, "0");
        detail::choose_web_painting(root);
        EXPECT_STREQ(std::getenv(k_name), "0");
    }
    fs::remove_all(root);
}

TEST(ShellFileScope, RangeHeadersAgainstAFileOfAThousandBytes) {
    using R = detail::RangeAnswer;
    struct Case {
        std::string header;
        std::uint64_t size;
        R answer;
    };
    const Case cases[] = {
        {"", 1000, {R::whole}},
        {"bytes=0-99", 1000, {R::part, 0, 99}},
        {"bytes=900-", 1000, {R::part, 900, 999}},
        {"bytes=990-5000", 1000, {R::part, 990, 999}},  // cut at the end
        {"bytes=-10", 1000, {R::part, 990, 999}},
        {"bytes=-5000", 1000, {R::part, 0, 999}},
        {"bytes=999-999", 1000, {R::part, 999, 999}},
        {"bytes=1000-", 1000, {R::unsatisfiable}},
        {"bytes=-0", 1000, {R::unsatisfiable}},
        {"bytes=0-", 0, {R::unsatisfiable}},
        {"bytes=5-2", 1000, {R::whole}},  // not a range: ignored
        {"bytes=0-1,5-6", 1000, {R::whole}},
        {"items=0-1", 1000, {R::whole}},
        {"bytes=x-1", 1000, {R::whole}},
        {"bytes=99999999999999999999-", 1000, {R::whole}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_byte_range(c.header, c.size), c.answer) << c.header;
}
