#pragma once
// The real shell under a real X server for the GUI tests of the commands: a private home
// folder, window "main" with the loop on the test's thread and the scenario on a worker, and
// GTK's own chooser dialogs found among the toplevels and driven with xdotool the way a user
// does (Ctrl+L, a typed path, Enter or Escape). Include it last: GDK's X11 header defines
// macros (None, Status) that clash with other headers.

#include "commands/dispatcher.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdkx.h>

namespace brind::testing::gui {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using commands::Dispatcher;

inline constexpr auto k_wait = 60s;

// A private home folder, set before GTK starts, so the dialogs open somewhere known and
// GTK's own files (recently used) stay out of the real one. It holds no visible files but
// those the open dialog test puts there; the other tests work in folders beside it.
inline const fs::path& test_root() {
    // Never destroyed, so the clean-up at exit can still read it.
    static const fs::path* root = [] {
        char tmpl[] = "/tmp/brind-pickers-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) std::abort();
        fs::create_directories(fs::path(made) / "home");
        ::setenv("HOME", (fs::path(made) / "home").c_str(), 1);
        ::unsetenv("GTK_USE_PORTAL");  // GTK's own dialog, not a portal's
        auto* path = new fs::path(made);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(test_root(), ec);
        });
        return path;
    }();
    return *root;
}
inline fs::path test_home() { return test_root() / "home"; }

// A fresh folder beside the home folder for one test's files.
inline fs::path scratch(const std::string& name) {
    fs::path dir = test_root() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Builds the real shell with window "main", runs the loop here and `scenario` on a worker.
// False without a display.
inline bool with_shell(const std::function<void(shell::App&)>& scenario) {
    test_root();
    if (!std::getenv("DISPLAY")) return false;
    shell::Builder b;
    b.config.identifier = "com.tessevarn.brindlemarsh.pickertest";
    b.config.product_name = "Brindlemarsh";
    b.config.version = "1.0.0";
    b.config.csp = shell::default_csp();
    b.config.windows.push_back({.label = "main", .title = "Brindlemarsh Pickers", .url = "about:blank", .visible = true});
    b.args = {"test_pickers"};
    b.non_unique = true;
    b.command_handler = [](shell::Invocation&&) { return false; };
    auto built = shell::build(std::move(b));
    EXPECT_TRUE(built) << built.error().long_form();
    if (!built) return true;
    std::unique_ptr<shell::App> app = std::move(*built);
    std::thread worker;
    app->run([&](shell::App&, shell::RunEvent event) {
        if (event == shell::RunEvent::ready)
            worker = std::thread([&] {
                scenario(*app);
                app->exit(0);
            });
    });
    if (worker.joinable()) worker.join();
    return true;
}

// What a shown chooser dialog looks like to the user.
struct Dialog {
    unsigned long xid = 0;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string folder;  // the folder it shows
    std::string name;    // the proposed name (save dialogs)
    bool multiple = false, modal = false, parented_on_main = false;
};

// The mapped chooser dialog titled `title`, waited for.
// `other_than`: a dialog answered just before, which may still be mapped while it goes.
inline std::optional<Dialog> wait_for_dialog(shell::App& app, const std::string& title,
                                             unsigned long other_than = 0) {
    auto end = std::chrono::steady_clock::now() + k_wait;
    while (std::chrono::steady_clock::now() < end) {
        std::optional<Dialog> found;
        shell::run_on_main_and_wait(
            [&] {
                GList* list = gtk_window_list_toplevels();
                for (GList* l = list; l && !found; l = l->next) {
                    GtkWindow* w = GTK_WINDOW(l->data);
                    const char* t = gtk_window_get_title(w);
                    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w)) ||
                        title != (t ? t : ""))
                        continue;
                    GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
                    Dialog d;
                    d.xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
                    if (other_than && d.xid == other_than) continue;
                    d.action = gtk_file_chooser_get_action(fc);
                    if (gchar* folder = gtk_file_chooser_get_current_folder(fc)) {
                        d.folder = folder;
                        g_free(folder);
                    }
                    if (d.action == GTK_FILE_CHOOSER_ACTION_SAVE)
                        if (gchar* name = gtk_file_chooser_get_current_name(fc)) {
                            d.name = name;
                            g_free(name);
                        }
                    d.multiple = gtk_file_chooser_get_select_multiple(fc);
                    d.modal = gtk_window_get_modal(w);
                    d.parented_on_main = gtk_window_get_transient_for(w) == app.gtk_window_of("main");
                    found = d;
                }
                g_list_free(list);
            },
            k_wait);
        // GTK settles the shown folder once the dialog has loaded it.
        if (found && !found->folder.empty()) return found;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// The X window of the mapped message dialog GTK asks "replace?" with, waited for.
inline unsigned long wait_for_confirmation() {
    auto end = std::chrono::steady_clock::now() + k_wait;
    while (std::chrono::steady_clock::now() < end) {
        unsigned long xid = 0;
        shell::run_on_main_and_wait(
            [&] {
                GList* list = gtk_window_list_toplevels();
                for (GList* l = list; l && !xid; l = l->next)
                    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                        xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(l->data)));
                g_list_free(list);
            },
            k_wait);
        if (xid) return xid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// Chooses `path` in the shown chooser titled `title` and accepts it through GTK itself, which
// asks no "replace?" question. For a name that the folder already holds: typed, it opens the
// name completion's list, which may take the Enter that should have accepted it.
inline void choose_existing_path(const std::string& title, const fs::path& path) {
    bool done = false;
    shell::run_on_main_and_wait(
        [&] {
            GList* list = gtk_window_list_toplevels();
            for (GList* l = list; l && !done; l = l->next) {
                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data)) ||
                    title != (t ? t : ""))
                    continue;
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(l->data), path.parent_path().c_str());
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(l->data), path.filename().c_str());
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
                done = true;
            }
            g_list_free(list);
        },
        k_wait);
    EXPECT_TRUE(done) << "no dialog " << title;
}

// Focuses the X window and runs the xdotool actions on it.
inline void xdotool(unsigned long xid, std::vector<std::string> actions) {
    std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", std::to_string(xid)};
    argv.insert(argv.end(), actions.begin(), actions.end());
    auto out = process::run({.argv = argv}, k_wait, nullptr);
    ASSERT_TRUE(out) << out.error().long_form();
    EXPECT_TRUE(out->status.success()) << out->err;
}

// Types `path` into the dialog's location bar and accepts it.
inline void type_path(unsigned long xid, const std::string& path) {
    // "type" takes every argument after it as text, so Enter goes in a second call.
    // Ctrl+A: a save dialog's name field starts with the proposed name, partly selected.
    xdotool(xid, {"key", "ctrl+l", "ctrl+a", "type", "--delay", "5", path});
    xdotool(xid, {"key", "Return"});
}
inline void cancel(unsigned long xid) { xdotool(xid, {"key", "Escape"}); }


// Starts a command; the future settles with {"ok": bool, "value": ...}.
inline std::future<json> invoke(Dispatcher& d, const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell::Invocation call{name, std::move(args), "main", shell::Reply([promise](shell::ReplyOutcome o) {
                               promise->set_value(json{{"ok", o.ok}, {"value", json::parse(o.value.dump())}});
                           })};
    d.dispatch_invoke(std::move(call));
    return future;
}

inline json settle(std::future<json>& f) {
    if (f.wait_for(k_wait) != std::future_status::ready) return "no answer";
    return f.get();
}

// Runs `job` on a thread of its own; the future never blocks in its destructor, so a failed
// check does not hang on a dialog that nobody will answer.
template <typename F>
auto start(F job) -> std::future<decltype(job())> {
    auto promise = std::make_shared<std::promise<decltype(job())>>();
    auto future = promise->get_future();
    std::thread([promise, job = std::move(job)] { promise->set_value(job()); }).detach();
    return future;
}

inline json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }


}  // namespace brind::testing::gui

#define RUN_WITH_SHELL(...) \
    if (!::brind::testing::gui::with_shell(__VA_ARGS__)) GTEST_SKIP() << "no display (run under xvfb-run)"
