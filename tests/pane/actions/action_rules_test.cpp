// The rules of the agent's pane actions that are decided before anything reaches the page: key
// combinations as the exact events sent, the off-limits pages, the arguments of click, type,
// press and scroll, the upload's file checks and the MIME types the page is told.
#include "docs/attachments.hpp"
#include "pane/actions/browser_action.hpp"
#include "pane/actions/key_combo.hpp"
#include "pane/actions/page_actions.hpp"
#include "pane/actions/page_target.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brind::pane {
namespace {

using nlohmann::json;

json key_ev(const char* type, const char* key, const char* code, int vk, int mods, const char* typed = nullptr) {
    json e{{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}, {"nativeVirtualKeyCode", vk},
           {"modifiers", mods}};
    if (typed) e["text"] = typed;
    return e;
}

// The main key alone: down (with its text when it types one) and up.
std::vector<json> plain_key(const char* key, const char* code, int vk, const char* typed = nullptr) {
    return {key_ev("rawKeyDown", key, code, vk, 0, typed), key_ev("keyUp", key, code, vk, 0)};
}

TEST(KeyCombos, SplitIntoModifiersAndAKey) {
    const std::pair<const char*, KeyCombo> cases[] = {
        {" ctrl+shift+a ", {k_mod_control | k_mod_shift, "a"}},
        {"Cmd+K", {k_mod_meta, "K"}},
        {"option + x", {k_mod_alt, " x"}},
        {"ctrl++", {k_mod_control, "+"}},
        {"++", {0, "+"}},
        {"+", {0, "+"}},
        {"ctrl+", {0, "ctrl+"}},
        {"hyper+a", {0, "hyper+a"}},
        {"ctrl++a", {0, "ctrl++a"}},  // an empty piece makes it one key
        {"Enter", {0, "Enter"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_key_combo(text), want) << text;
}

TEST(KeyCombos, BecomeTheExactKeyEvents) {
    const std::vector<json> ctrl_shift_a = {
        key_ev("rawKeyDown", "Control", "ControlLeft", 17, 2), key_ev("rawKeyDown", "Shift", "ShiftLeft", 16, 10),
        key_ev("rawKeyDown", "A", "KeyA", 65, 10),             key_ev("keyUp", "A", "KeyA", 65, 10),
        key_ev("keyUp", "Shift", "ShiftLeft", 16, 2),          key_ev("keyUp", "Control", "ControlLeft", 17, 0)};
    const std::vector<json> shift_a = {
        key_ev("rawKeyDown", "Shift", "ShiftLeft", 16, 8), key_ev("rawKeyDown", "A", "KeyA", 65, 8, "A"),
        key_ev("keyUp", "A", "KeyA", 65, 8), key_ev("keyUp", "Shift", "ShiftLeft", 16, 0)};
    const std::vector<json> ctrl_plus = {
        key_ev("rawKeyDown", "Control", "ControlLeft", 17, 2), key_ev("rawKeyDown", "+", "Equal", 187, 2),
        key_ev("keyUp", "+", "Equal", 187, 2), key_ev("keyUp", "Control", "ControlLeft", 17, 0)};
    const std::vector<json> meta_k = {
        key_ev("rawKeyDown", "Meta", "MetaLeft", 91, 4), key_ev("rawKeyDown", "k", "KeyK", 75, 4),
        key_ev("keyUp", "k", "KeyK", 75, 4), key_ev("keyUp", "Meta", "MetaLeft", 91, 0)};
    const std::vector<json> all_four = {
        key_ev("rawKeyDown", "Alt", "AltLeft", 18, 1),        key_ev("rawKeyDown", "Control", "ControlLeft", 17, 3),
        key_ev("rawKeyDown", "Meta", "MetaLeft", 91, 7),      key_ev("rawKeyDown", "Shift", "ShiftLeft", 16, 15),
        key_ev("rawKeyDown", "Tab", "Tab", 9, 15),            key_ev("keyUp", "Tab", "Tab", 9, 15),
        key_ev("keyUp", "Shift", "ShiftLeft", 16, 7),         key_ev("keyUp", "Meta", "MetaLeft", 91, 3),
        key_ev("keyUp", "Control", "ControlLeft", 17, 1),     key_ev("keyUp", "Alt", "AltLeft", 18, 0)};
    const std::pair<const char*, std::vector<json>> cases[] = {
        {"Enter", plain_key("Enter", "Enter", 13)},
        {"return", plain_key("Enter", "Enter", 13)},
        {"esc", plain_key("Escape", "Escape", 27)},
        {"ctrl+shift+a", ctrl_shift_a},
        {"shift+a", shift_a},
        {"a", plain_key("a", "KeyA", 65, "a")},
        {"7", plain_key("7", "Digit7", 55, "7")},
        {"PGDN", plain_key("PageDown", "PageDown", 34)},
        {"pagedn", plain_key("PageDown", "PageDown", 34)},
        {"PageDown", plain_key("PageDown", "PageDown", 34)},
        {"arrowleft", plain_key("ArrowLeft", "ArrowLeft", 37)},
        {"SPACEBAR", plain_key(" ", "Space", 32, " ")},
        {"space", plain_key(" ", "Space", 32, " ")},
        {"f5", plain_key("F5", "F5", 116)},
        {"F5", plain_key("F5", "F5", 116)},
        {"f012", plain_key("F12", "F12", 123)},
        {"F13", plain_key("F13", "F13", 0)},
        {"ctrl++", ctrl_plus},
        {"+", plain_key("+", "Equal", 187, "+")},
        {"?", plain_key("?", "Slash", 191, "?")},
        {"(", plain_key("(", "Digit9", 57, "(")},
        {"cmd+k", meta_k},
        {"win+k", meta_k},
        {"alt+ctrl+cmd+shift+tab", all_four},
        {"hyper+a", plain_key("hyper+a", "hyper+a", 0)},
        {"ctrl+", plain_key("ctrl+", "ctrl+", 0)},
        {"\xc3\xa9", plain_key("\xc3\xa9", "", 0, "\xc3\xa9")},
    };
    for (const auto& [text, want] : cases) {
        std::vector<json> got = key_combo_events(text);
        EXPECT_EQ(json(got), json(want)) << text;
    }
}

TEST(OffLimitsPages, OnlyTheShopsOrderingPayingAndAccountPages) {
    const std::pair<const char*, bool> cases[] = {
        {"https://quorvane.com./Checkout", true},
        {"  https://shop.quorvane.com/login?next=/ ", true},
        {"https://QUORVANE.com/admin-app/x", true},
        {"https://quorvane.com/api", true},
        {"https://quorvane.com:8443/vip/", true},
        {"https://quorvane.com/%63heckout", true},  // escaped and doubled slashes name the same page
        {"https://quorvane.com//checkout", true},
        {"https://quorvane.com/checkout;x", true},
        {"https://quorvane.com/checkout;jsessionid=1/cart", true},
        {"https://quorvane.com/check;out", false},
        {"https://quorvane.com///%41PI/x", true},
        {"https://quorvane.com/", false},
        {"https://quorvane.com/blog", false},
        {"https://quorvane.com/blog/checkout", false},
        {"https://quorvane.com/checkouts", false},
        {"https://notquorvane.com/checkout", false},
        {"https://quorvane.com.evil.example/checkout", false},
        {"quorvane.com/checkout", false},  // no URL
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(is_off_limits_page(url, k_off_limits_domain), want) << url;
    EXPECT_EQ(off_limits_text(k_off_limits_domain),
              "Ordering, paying and account pages on quorvane.com are off limits to the AI. Tell the user to do this "
              "themselves, or to use /boost in the chat.");
}

TEST(ActionArguments, AreDecidedBeforeThePage) {
    const std::pair<json, std::optional<std::string>> buttons[] = {
        {json::object(), "left"}, {json{{"button", " RIGHT "}}, "right"}, {json{{"button", "Middle"}}, "middle"},
        {json{{"button", 2}}, "left"}, {json{{"button", "  "}}, "left"}, {json{{"button", " Back "}}, std::nullopt},
    };
    for (const auto& [args, want] : buttons) {
        auto got = click_button(args);
        if (want) {
            EXPECT_EQ(got.value_or("?"), *want) << args.dump();
        } else {
            ASSERT_FALSE(got) << args.dump();
            EXPECT_EQ(got.error().message(), "browser_click takes button left, right or middle, not back");
        }
    }

    const std::pair<json, std::uint64_t> clicks[] = {
        {json::object(), 1}, {json{{"clicks", 0}}, 1}, {json{{"clicks", 7}}, 3}, {json{{"clicks", "2"}}, 2},
        {json{{"clicks", -1}}, 1}, {json{{"clicks", 2.6}}, 3}, {json{{"clicks", "x"}}, 1},
    };
    for (const auto& [args, want] : clicks) EXPECT_EQ(click_count(args), want) << args.dump();

    EXPECT_EQ(text_to_type(json{{"text", "   "}}).value_or("?"), "   ");
    for (const json& args : {json{{"text", ""}}, json::object(), json{{"text", 5}}}) {
        auto got = text_to_type(args);
        ASSERT_FALSE(got) << args.dump();
        EXPECT_EQ(got.error().message(), k_type_needs_text);
    }
    EXPECT_TRUE(submit_after_typing(json{{"submit", "yes"}}));
    EXPECT_FALSE(submit_after_typing(json{{"submit", "maybe"}}));
    EXPECT_FALSE(submit_after_typing(json::object()));

    EXPECT_EQ(key_to_press(json{{"key", " ctrl+a "}}).value_or("?"), "ctrl+a");
    for (const json& args : {json{{"key", " "}}, json{{"key", 13}}, json::object()}) {
        auto got = key_to_press(args);
        ASSERT_FALSE(got) << args.dump();
        EXPECT_EQ(got.error().message(), k_press_needs_key);
    }

    const std::pair<json, double> wheels[] = {
        {json::object(), 400}, {json{{"dy", "abc"}}, 400}, {json{{"dy", -300}}, -300}, {json{{"dy", " 120 "}}, 120},
    };
    for (const auto& [args, want] : wheels) EXPECT_EQ(wheel_dy(args), want) << args.dump();

    const std::pair<json, int> limits[] = {
        {json::object(), 120}, {json{{"max", 5}}, 10}, {json{{"max", "250"}}, 250}, {json{{"max", 1e9}}, 400},
        {json{{"max", 33.9}}, 33}, {json{{"max", "lots"}}, 120},
    };
    for (const auto& [args, want] : limits) EXPECT_EQ(read_element_limit(args), want) << args.dump();

    EXPECT_EQ(whole_number(-12.9), -12);
    EXPECT_EQ(whole_number(std::nan("")), 0);
    EXPECT_EQ(whole_number(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(ActionArguments, TargetsAndTheirLookup) {
    EXPECT_TRUE(has_selector_or_name(json{{"selector", " #a "}}));
    EXPECT_TRUE(has_selector_or_name(json{{"name", "q"}}));
    EXPECT_FALSE(has_selector_or_name(json{{"selector", "  "}, {"name", 3}}));
    EXPECT_EQ(element_target_from_args(json{{"text", " Save "}, {"selector", " #s "}}),
              (json{{"text", "Save"}, {"selector", "#s"}}));
    EXPECT_EQ(element_target_from_args(json{{"text", " "}, {"x", 3}}), std::nullopt);

    // Typing's text is what to type, never a target; x and y pass as they are.
    EXPECT_EQ(lookup_args(json{{"text", "hello"}, {"x", 5}, {"y", "6"}}, false),
              (json{{"selector", nullptr}, {"name", nullptr}, {"text", nullptr}, {"x", 5}, {"y", "6"},
                    {"forScroll", false}}));
    EXPECT_EQ(lookup_args(json{{"text", "Save"}, {"forScroll", "true"}}, true),
              (json{{"selector", nullptr}, {"name", nullptr}, {"text", "Save"}, {"x", nullptr}, {"y", nullptr},
                    {"forScroll", false}}));

    PageTarget t{.selector = "#go", .label = "Go on", .tag = "button"};
    EXPECT_EQ(describe_target(t), "button \"Go on\"");
    t.label.clear();
    EXPECT_EQ(describe_target(t), "button");

    auto missing = parse_page_target(json{{"selector", "#x"}, {"x", "1"}, {"y", 2}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), k_nothing_matched_text);
    auto page_said = parse_page_target(json{{"error", "\"[[\" is not a valid CSS selector"}});
    ASSERT_FALSE(page_said);
    EXPECT_EQ(page_said.error().message(), "\"[[\" is not a valid CSS selector");
    auto found = parse_page_target(json{{"x", 3}, {"y", 4.5}, {"tag", "point"}, {"editable", "yes"}, {"label", 7}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->x, 3.0);
    EXPECT_EQ(found->y, 4.5);
    EXPECT_EQ(found->tag, "point");
    EXPECT_EQ(found->label, "");
    EXPECT_FALSE(found->editable);
}

TEST(UploadTypes, OneTableByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.gif", "image/gif"},
        {"a.webp", "image/webp"}, {"a.bmp", "image/bmp"}, {"a.svg", "image/svg+xml"}, {"a.ico", "image/x-icon"},
        {"a.avif", "image/avif"}, {"a.mp4", "video/mp4"}, {"a.webm", "video/webm"}, {"clip.MOV", "video/quicktime"},
        {"a.mkv", "video/x-matroska"}, {"a.avi", "video/x-msvideo"}, {"a.mp3", "audio/mpeg"}, {"a.wav", "audio/wav"},
        {"a.ogg", "audio/ogg"}, {"a.m4a", "audio/mp4"}, {"a.flac", "audio/flac"}, {"a.pdf", "application/pdf"},
        {"a.doc", "application/msword"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.xls", "application/vnd.ms-excel"},
        {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a.ppt", "application/vnd.ms-powerpoint"},
        {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"a.csv", "text/csv"}, {"a.txt", "text/plain"}, {"a.log", "text/plain"}, {"report.Md", "text/plain"},
        {"a.json", "application/json"}, {"a.zip", "application/zip"}, {"README", "application/octet-stream"},
        {"png", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"},
        {".png", "application/octet-stream"},
    };
    for (auto [path, want] : cases) EXPECT_EQ(docs::mime_for_extension(path), want) << path;
}

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/brind-upload-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path file(const std::string& name, std::size_t bytes, char fill = 'x') const {
        auto p = path / name;
        std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
        return p;
    }
};

TEST(UploadFiles, AreCheckedWholeBeforeAnyByteIsRead) {
    ScratchDir dir;
    auto a = dir.file("a.txt", 5, 'a');
    auto b = dir.file("b.png", 3, 'b');
    std::filesystem::create_symlink(b, dir.path / "link.png");

    EXPECT_EQ(upload_paths(json{{"files", {"/x", 3, nullptr, "/y"}}}).value_or(std::vector<std::filesystem::path>{}),
              (std::vector<std::filesystem::path>{"/x", "/y"}));
    for (const json& args : {json::object(), json{{"files", "/x"}}, json{{"files", {1, 2}}}}) {
        auto got = upload_paths(args);
        ASSERT_FALSE(got) << args.dump();
        EXPECT_EQ(got.error().message(), k_upload_needs_path_text);
    }

    ASSERT_TRUE(check_upload_files({a, dir.path / "link.png"}));
    auto files = read_upload_files({a, dir.path / "link.png"});
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].name, "a.txt");
    EXPECT_EQ((*files)[0].type, "text/plain");
    EXPECT_EQ((*files)[0].bytes, "aaaaa");
    EXPECT_EQ((*files)[1].name, "link.png");
    EXPECT_EQ((*files)[1].type, "image/png");
    EXPECT_EQ((*files)[1].bytes, "bbb");

    // Not a file: a folder, a missing path, a dangling link, a FIFO (which a read would wait on).
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path / "gone", dir.path / "dangling");
    for (const auto& p : {dir.path, dir.path / "missing", dir.path / "dangling", dir.path / "fifo"}) {
        auto checked = check_upload_files({a, p});
        ASSERT_FALSE(checked) << p;
        EXPECT_EQ(checked.error().message(), std::string(k_no_file_prefix) + p.string());
        auto read = read_upload_files({p});
        ASSERT_FALSE(read) << p;
        EXPECT_EQ(read.error().message(), std::string(k_no_file_prefix) + p.string());
    }

    // The sum is what counts, and the limit itself still fits.
    EXPECT_TRUE(check_upload_files({a, b}, 8));
    auto over = check_upload_files({a, b}, 7);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), k_upload_too_large_text);
    // A file that grew past the limit after the check stops there.
    auto grown = read_upload_files({a, b}, 7);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), k_upload_too_large_text);

    if (::geteuid() != 0) {
        ::chmod(a.c_str(), 0);
        auto denied = read_upload_files({a});
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().message(), "could not read " + a.string() + ": Permission denied");
    }
}

// The sizes are judged from the file system alone: inotify on the folder sees every open of a
// file in it, and none may happen, whatever the outcome. The big files are sparse.
TEST(UploadFiles, TheLimitIsJudgedWithoutOpeningAFile) {
    ScratchDir dir;
    constexpr std::uint64_t MB = 1024 * 1024;
    const auto sparse = [&](const std::string& name, std::uint64_t size) {
        const auto p = dir.file(name, 0);
        std::filesystem::resize_file(p, size);
        return p;
    };
    const auto twelve_a = sparse("a.bin", 12 * MB), twelve_b = sparse("b.bin", 12 * MB);
    const auto twenty = sparse("twenty.bin", 20 * MB), over = sparse("over.bin", 20 * MB + 1);
    const auto huge = sparse("huge.bin", 30ull << 30);
    const auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::filesystem::path> paths;
        std::string error;  // empty: accepted
    } cases[] = {
        {{twelve_a, twelve_b}, std::string(k_upload_too_large_text)},
        {{twenty}, ""},
        {{over}, std::string(k_upload_too_large_text)},
        {{huge}, std::string(k_upload_too_large_text)},
        {{fifo}, std::string(k_no_file_prefix) + fifo.string()},
    };
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path.c_str(), IN_OPEN | IN_ACCESS), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.front().filename().string());
        const auto checked = check_upload_files(c.paths);
        EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
        alignas(inotify_event) char events[4096];
        EXPECT_LE(::read(watch, events, sizeof events), 0) << "a file was opened";
    }
    ::close(watch);
}

}  // namespace
}  // namespace brind::pane
