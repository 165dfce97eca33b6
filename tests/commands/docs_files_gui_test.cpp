// Files into and out of a chat through the real desktop: pictures pasted from and copied to
// the X clipboard (with Debian's xclip as the other program), the save dialogs driven as a
// user does, and the Wayland clipboard of a weston of the test's own.
#include "commands/dispatcher.hpp"
#include "commands/docs_commands.hpp"
#include "commands/save_as_commands.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

// Last: it brings the X11 headers.
#include "shell_gui_fixture.hpp"

namespace brind::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace brind::testing::gui;

// A small PNG of one colour (0xRRGGBBAA), as gdk-pixbuf writes it.
std::string png_of_colour(guint32 rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 5, 3);
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

std::vector<std::string> xclip_argv(std::vector<std::string> rest) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// What `xclip -o` reads from the clipboard for `target` ("TARGETS" lists the offered types).
std::string clipboard_as(const std::string& target) {
    auto out = process::run({.argv = xclip_argv({"-t", target, "-o"})}, k_wait, nullptr);
    EXPECT_TRUE(out) << out.error().long_form();
    return out && out->status.success() ? out->out : std::string();
}

// Waits until the clipboard offers `type`.
bool clipboard_offers(const std::string& type) {
    auto end = std::chrono::steady_clock::now() + k_wait;
    while (std::chrono::steady_clock::now() < end) {
        if (clipboard_as("TARGETS").find(type + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Puts `file` on the clipboard with xclip, as `type` (text when empty), and waits until it is
// offered there. The xclip that stays to serve it ends when another program takes over.
void offer_with_xclip(const fs::path& file, const std::string& type) {
    auto bytes = files::read_file(file);
    ASSERT_TRUE(bytes);
    process::SpawnOptions o{.argv = xclip_argv(type.empty() ? std::vector<std::string>{"-i"}
                                                            : std::vector<std::string>{"-t", type, "-i"})};
    o.in = process::SpawnOptions::Stdio::pipe;
    o.out = o.err = process::SpawnOptions::Stdio::null;
    auto run = process::run(std::move(o), k_wait, nullptr, process::k_default_max_output_bytes, *bytes);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->status.to_string() : run.error().long_form());
    ASSERT_TRUE(clipboard_offers(type.empty() ? "UTF8_STRING" : type));
}

// Takes the clipboard for this process, so the xclip serving it ends with the test.
void take_clipboard_back() {
    shell::run_on_main_and_wait(
        [] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "done", -1); }, k_wait);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

Dispatcher docs_dispatcher(shell::App& app, std::optional<fs::path> project, fs::path data_dir) {
    Dispatcher d(runtime::spawn,
                 std::make_shared<Services>(Services{.app = &app, .data_dir = std::move(data_dir),
                                                     .state = state::AppState::create(state::Settings{}, project)}));
    register_docs_commands(d);
    return d;
}

TEST(DocsFilesGui, ClipboardPicturesArePastedAsAttachments) {
    const fs::path dir = scratch("paste"), store = dir / "data" / "attachments";
    ASSERT_TRUE(files::write_file_plain(dir / "red.png", png_of_colour(0xff0000ff)));
    ASSERT_TRUE(files::write_file_plain(dir / "blue.png", png_of_colour(0x0000ffff)));
    ASSERT_TRUE(files::write_file_plain(dir / "words.txt", "only words"));
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = docs_dispatcher(app, std::nullopt, dir / "data");
        auto paste = [&d] {
            auto f = invoke(d, "paste_clipboard_image");
            return settle(f);
        };

        offer_with_xclip(dir / "red.png", "image/png");
        json first = paste();
        ASSERT_EQ(first["ok"], true) << first;
        EXPECT_EQ(first["value"]["path"], (store / "image.png").string());
        EXPECT_EQ(first["value"]["mime"], "image/png");
        EXPECT_TRUE(files::read_file(store / "image.png").value_or("").starts_with("\x89PNG\r\n"));
        json again = paste();
        EXPECT_EQ(again["value"]["path"], (store / "image.png").string()) << again;

        offer_with_xclip(dir / "blue.png", "image/png");
        json other = paste();
        EXPECT_EQ(other["value"]["path"], (store / "image 2.png").string()) << other;

        offer_with_xclip(dir / "words.txt", "");
        EXPECT_EQ(paste(), ok(nullptr));

        take_clipboard_back();
    });
}

TEST(DocsFilesGui, APasteGivesUpOnABusyMainLoopAndStoresNothingLater) {
    const fs::path dir = scratch("busy-paste"), store = dir / "data" / "attachments";
    ASSERT_TRUE(files::write_file_plain(dir / "green.png", png_of_colour(0x00ff00ff)));
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = docs_dispatcher(app, std::nullopt, dir / "data");
        offer_with_xclip(dir / "green.png", "image/png");
        // The loop is held from here until the paste has given up.
        std::promise<void> holding, release;
        std::shared_future<void> released = release.get_future().share();
        shell::run_on_main([&holding, released] {
            holding.set_value();
            released.wait_for(k_wait);
        });
        holding.get_future().wait();
        auto f = invoke(d, "paste_clipboard_image");
        EXPECT_EQ(settle(f), (json{{"ok", false}, {"value", "the clipboard did not answer"}}));
        release.set_value();
        // The late request was made before this one, so it has been answered when this is.
        shell::run_on_main_and_wait(
            [] {
                if (GdkPixbuf* p = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)))
                    g_object_unref(p);
            },
            k_wait);
        EXPECT_EQ(names_in(store), std::set<std::string>{});
        take_clipboard_back();
    });
}

TEST(DocsFilesGui, TextsAreSavedWhereTheUserChooses) {
    const fs::path project = scratch("text-project"), out = scratch("saved-texts");
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = docs_dispatcher(app, project, scratch("text-data"));

        // An empty text makes an empty file; the dialog proposes the suggestion's last name.
        auto f = invoke(d, "save_text_as", {{"text", ""}, {"suggestedName", "reports/summary.md"}, {"title", "Keep it"}});
        auto dialog = wait_for_dialog(app, "Keep it");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->name, "summary.md");
        type_path(dialog->xid, (out / "summary.md").string());
        EXPECT_EQ(settle(f), ok((out / "summary.md").string()));
        EXPECT_EQ(files::read_file(out / "summary.md").value_or("?"), "");

        // Cancelled: null, and nothing written.
        f = invoke(d, "save_text_as", {{"text", "x"}, {"suggestedName", "never.md"}, {"title", "Cancel text"}});
        dialog = wait_for_dialog(app, "Cancel text");
        ASSERT_TRUE(dialog);
        cancel(dialog->xid);
        EXPECT_EQ(settle(f), ok(nullptr));
        EXPECT_EQ(names_in(out), (std::set<std::string>{"summary.md"}));
        EXPECT_EQ(names_in(test_home()).count("never.md"), 0u);
    });
}

TEST(DocsFilesGui, PicturesAreSavedByteForByte) {
    const fs::path project = scratch("picture-project"), out = scratch("saved-pictures");
    const fs::path shot = project / "shot.png";
    const std::string picture = png_of_colour(0x336699ff);
    ASSERT_TRUE(files::write_file_plain(shot, picture));
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = docs_dispatcher(app, project, scratch("picture-data"));

        // A PNG under a .jpg name is copied unchanged; the dialog proposes the source's name.
        auto f = invoke(d, "save_image_as", {{"source", shot.string()}});
        auto dialog = wait_for_dialog(app, "Save image");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->name, "shot.png");
        type_path(dialog->xid, (out / "photo.jpg").string());
        EXPECT_EQ(settle(f), ok((out / "photo.jpg").string()));
        EXPECT_EQ(files::read_file(out / "photo.jpg").value_or("?"), picture);

        // The source itself chosen as the target keeps its bytes. The dialog answered last may
        // still be on its way out: look past it.
        unsigned long answered = dialog->xid;
        f = invoke(d, "save_image_as", {{"source", shot.string()}, {"suggestedName", "  copy.png "}});
        dialog = wait_for_dialog(app, "Save image", answered);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->name, "copy.png");
        choose_existing_path("Save image", shot);
        EXPECT_EQ(settle(f), ok(shot.string()));
        EXPECT_EQ(files::read_file(shot).value_or("?"), picture);

        // Cancelled: null, and nothing written.
        answered = dialog->xid;
        f = invoke(d, "save_image_as", {{"source", shot.string()}, {"suggestedName", nullptr}});
        dialog = wait_for_dialog(app, "Save image", answered);
        ASSERT_TRUE(dialog);
        cancel(dialog->xid);
        EXPECT_EQ(settle(f), ok(nullptr));
        EXPECT_EQ(names_in(out), (std::set<std::string>{"photo.jpg"}));
        EXPECT_EQ(names_in(test_home()).count("shot.png"), 0u);
    });
}

TEST(DocsFilesGui, PicturesAreCopiedToTheXClipboardWithTheirType) {
    const fs::path project = scratch("copy-project");
    const std::string png = png_of_colour(0x123456ff), webp = "RIFF\x10\0\0\0WEBPVP8 fake";
    ASSERT_TRUE(files::write_file_plain(project / "Photo.PNG", png));
    ASSERT_TRUE(files::write_file_plain(project / "photo.webp", webp));
    brind::testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", nullptr);
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = docs_dispatcher(app, project, scratch("copy-data"));
        const std::pair<const char*, std::string> cases[] = {{"Photo.PNG", "image/png"}, {"photo.webp", "image/jpeg"}};
        for (const auto& [name, type] : cases) {
            auto f = invoke(d, "copy_image_to_clipboard", {{"path", (project / name).string()}});
            EXPECT_EQ(settle(f), ok(nullptr)) << name;
            ASSERT_TRUE(clipboard_offers(type)) << name;
            const std::string targets = clipboard_as("TARGETS");
            EXPECT_EQ(targets.find(type == "image/png" ? "image/jpeg" : "image/png"), std::string::npos) << targets;
            EXPECT_EQ(clipboard_as(type), files::read_file(project / name).value_or("?")) << name;
        }
        take_clipboard_back();
    });
}

// A weston of the test's own, with a clipboard that wl-copy and wl-paste reach.
class Weston {
public:
    // Headless first; a compositor without a seat has no clipboard, and then one in a window
    // of the test's X display. Empty, with the reason, when neither serves a clipboard.
    static std::unique_ptr<Weston> start(std::string& why) {
        for (const char* backend : {"headless-backend.so", "x11-backend.so"}) {
            auto w = std::unique_ptr<Weston>(new Weston());
            if (w->launch(backend, why)) return w;
        }
        return nullptr;
    }
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
    }

private:
    Weston() = default;
    bool launch(const char* backend, std::string& why) {
        socket_ = std::string("brind-") + backend;
        process::SpawnOptions o{.argv = {"weston", std::string("--backend=") + backend, "--socket=" + socket_,
                                         "--idle-time=0"},
                                .env_set = {{"XDG_RUNTIME_DIR", runtime_.path().string()}},
                                .env_remove = {"WAYLAND_DISPLAY"}};
        o.out = o.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(std::move(o));
        if (!child) {
            why += child.error().long_form() + "; ";
            return false;
        }
        child_ = std::move(*child);
        auto end = std::chrono::steady_clock::now() + k_wait;
        while (!fs::exists(runtime_.path() / socket_)) {
            auto ended = child_->try_wait();
            if (!ended || *ended || std::chrono::steady_clock::now() > end) {
                why += std::string(backend) + ": weston did not start; ";
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        // The probe: a text there and back.
        auto copy = process::run({.argv = {"wl-copy", "probe"}, .env_set = env()}, k_wait, nullptr);
        auto paste = process::run({.argv = {"wl-paste", "--no-newline"}, .env_set = env()}, k_wait, nullptr);
        if (copy && paste && paste->out == "probe") return true;
        why += std::string(backend) + ": " + (paste ? paste->err : paste.error().long_form()) + "; ";
        return false;
    }

    brind::testing::TempDir runtime_{"brind-wayland"};  // 0700, as a runtime folder must be
    std::string socket_;
    std::unique_ptr<process::Child> child_;  // ended with its group when the test ends
};

TEST(DocsFilesGui, PicturesAreCopiedToTheWaylandClipboard) {
    std::string why;
    auto weston = Weston::start(why);
    if (!weston) GTEST_SKIP() << "no Wayland clipboard to copy to: " << why;
    brind::testing::TempDir tmp;
    const fs::path picture = tmp.path() / "Photo.PNG";
    ASSERT_TRUE(files::write_file_plain(picture, png_of_colour(0x654321ff)));
    auto copied = copy_image_file(picture, {.wayland = true, .env_set = weston->env()});
    ASSERT_TRUE(copied) << copied.error().long_form();
    auto types = process::run({.argv = {"wl-paste", "--list-types"}, .env_set = weston->env()}, k_wait, nullptr);
    ASSERT_TRUE(types);
    EXPECT_EQ(types->out, "image/png\n");
    auto pasted = process::run({.argv = {"wl-paste", "--type", "image/png"}, .env_set = weston->env()}, k_wait, nullptr);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->out, files::read_file(picture).value_or("?"));
}

}  // namespace
}  // namespace brind::commands
