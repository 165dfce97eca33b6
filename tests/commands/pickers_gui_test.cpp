// The native choosers in the real shell under a real X server. Without a desktop portal the
// native chooser falls back to GTK's own dialog, which the tests drive as a user does
// (shell_gui_fixture.hpp). The main thread runs the event loop; each scenario runs on a
// worker thread.
#include "commands/dispatcher.hpp"
#include "commands/docs_commands.hpp"
#include "commands/pickers.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "docs/spreadsheet_writer.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <algorithm>
#include <mutex>
#include <thread>

#include <sys/resource.h>

// Last: it brings the X11 headers, whose macros (None, Status) clash with the ones above.
#include "shell_gui_fixture.hpp"

using namespace brind;
using namespace brind::commands;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace brind::testing::gui;

namespace {

// Cancels every shown chooser at once, whatever order they were stacked in.
void cancel_every_chooser() {
    shell::run_on_main_and_wait(
        [] {
            GList* list = gtk_window_list_toplevels();
            for (GList* l = list; l; l = l->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
            g_list_free(list);
        },
        k_wait);
}

// How many files the open dialog titled "Attach files" has selected.
std::size_t selected_count() {
    std::size_t count = 0;
    shell::run_on_main_and_wait(
        [&] {
            GList* list = gtk_window_list_toplevels();
            for (GList* l = list; l; l = l->next) {
                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !t || std::string_view(t) != "Attach files") continue;
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(l->data));
                count = g_slist_length(names);
                g_slist_free_full(names, g_free);
            }
            g_list_free(list);
        },
        k_wait);
    return count;
}

// Selects every file the open dialog shows with Ctrl+A, once its listing has all `files`,
// and accepts them.
void select_every_file(unsigned long xid, std::size_t files) {
    auto end = std::chrono::steady_clock::now() + k_wait;
    // The listing fills in the background: select again until it has every file.
    while (std::chrono::steady_clock::now() < end) {
        xdotool(xid, {"key", "ctrl+a"});
        auto round = std::chrono::steady_clock::now() + 2s;
        while (selected_count() < files && std::chrono::steady_clock::now() < round) std::this_thread::sleep_for(20ms);
        if (selected_count() >= files) break;
    }
    xdotool(xid, {"key", "Return"});
}

// A dispatcher with the picker commands, answering on the worker pool as in the program;
// its choosers belong to `app`, as set-up hands them the application.
Dispatcher picker_dispatcher(shell::App& app, std::shared_ptr<state::AppState> state = nullptr) {
    Dispatcher d(runtime::spawn, std::make_shared<Services>(Services{.app = &app, .state = std::move(state)}));
    register_picker_handlers(d);
    return d;
}

}  // namespace

TEST(PickersGui, FolderChooserOpensWhereAskedAndAnswersTheChosenFolder) {
    const fs::path dir = scratch("folders");
    const fs::path start = dir / "start", target = dir / "target", file = dir / "plain.txt";
    fs::create_directories(start);
    fs::create_directories(target);
    ASSERT_TRUE(files::write_file_plain(file, "x"));
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = picker_dispatcher(app);
        auto picked = invoke(d, "pick_folder", {{"title", "Where to"}, {"start", start.string()}});
        auto dialog = wait_for_dialog(app, "Where to");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_EQ(dialog->folder, start.string());
        EXPECT_TRUE(dialog->modal);
        EXPECT_TRUE(dialog->parented_on_main);
        type_path(dialog->xid, target.string());
        EXPECT_EQ(settle(picked), ok(target.string()));

        // A start that names no folder opens in the home folder; the title falls back only
        // when it is missing, and a cancelled chooser answers null.
        struct Case {
            json title, start;
            std::string shown;
        } cases[] = {
            {nullptr, nullptr, "Choose a folder"},
            {"", "", ""},
            {"Missing start", (dir / "nope").string(), "Missing start"},
            {"File start", file.string(), "File start"},
        };
        for (const auto& c : cases) {
            json args = json::object();
            if (!c.title.is_null()) args["title"] = c.title;
            if (!c.start.is_null()) args["start"] = c.start;
            auto f = invoke(d, "pick_folder", args);
            auto shown = wait_for_dialog(app, c.shown);
            ASSERT_TRUE(shown) << c.shown;
            EXPECT_EQ(shown->folder, test_home().string()) << c.shown;
            cancel(shown->xid);
            EXPECT_EQ(settle(f), ok(nullptr)) << c.shown;
        }
    });
}

TEST(PickersGui, TwoChoosersAtOnceEachAnswerTheirOwnCaller) {
    const fs::path dir = scratch("pair");
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = picker_dispatcher(app);
        auto first = invoke(d, "pick_folder", {{"title", "First"}, {"start", dir.string()}});
        auto one = wait_for_dialog(app, "First");
        auto second = start([&app] { return pick_save_path(&app, "x", "second.txt", "Second"); });
        auto two = wait_for_dialog(app, "Second");
        ASSERT_TRUE(one && two);
        // Both are modal, so only the newer one takes input until it is answered.
        cancel(two->xid);
        ASSERT_EQ(second.wait_for(k_wait), std::future_status::ready);
        auto saved = second.get();
        ASSERT_TRUE(saved) << saved.error().long_form();
        EXPECT_EQ(*saved, std::nullopt);
        EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
        type_path(one->xid, dir.string());
        EXPECT_EQ(settle(first), ok(dir.string()));
        EXPECT_FALSE(fs::exists(test_home() / "second.txt"));
    });
}

// The page's heartbeat arguments, for a stand-in handler.
struct BeatArgs {
    std::optional<std::string> chat;
    std::optional<std::string> project;
    std::optional<nlohmann::json> stats;
    static constexpr auto fields = std::tuple{field("chat", &BeatArgs::chat), field("project", &BeatArgs::project),
                                              field("stats", &BeatArgs::stats)};
};

TEST(PickersGui, OpenChoosersLeaveTheCommandWorkersFree) {
    const fs::path dir = scratch("many");
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = picker_dispatcher(app);
        // An asynchronous command served by the same pool, like the page's heartbeat.
        d.registrar("app").add<BeatArgs>("ui_beat", [](const CommandContext&, const BeatArgs&) -> Result<nlohmann::ordered_json> {
            return "beat";
        });
        // One dialog more than the pool has workers, all waiting for the user at once.
        const std::size_t count = runtime::worker_count() + 1;
        std::vector<std::future<json>> pickers;
        for (std::size_t i = 0; i < count; ++i)
            pickers.push_back(invoke(d, "pick_folder", {{"title", "Open " + std::to_string(i)}, {"start", dir.string()}}));
        for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(wait_for_dialog(app, "Open " + std::to_string(i))) << i;
        auto beat = invoke(d, "ui_beat");
        EXPECT_EQ(settle(beat), ok("beat"));
        for (auto& picker : pickers) EXPECT_EQ(picker.wait_for(0s), std::future_status::timeout);
        cancel_every_chooser();
        for (auto& picker : pickers) EXPECT_EQ(settle(picker), ok(nullptr));
    });
}

TEST(PickersGui, WaitingOnTheMainThreadIsRefused) {
    RUN_WITH_SHELL([&](shell::App& app) {
        std::optional<Result<ChooserAnswer>> answer;
        shell::run_on_main_and_wait([&] { answer = run_native_chooser(&app, ChooserMode::open(), "Never shown"); },
                                    k_wait);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().message(), "the file chooser cannot wait on the main thread");
    });
}

TEST(PickersGui, OpenChooserAnswersEveryChosenFileInOrder) {
    // The open dialog starts in the home folder, so the files lie there.
    const fs::path dir = test_home();
    for (const char* name : {"a.txt", "b\xff.txt", "c.txt "}) ASSERT_TRUE(files::write_file_plain(dir / name, name));
    // GTK's order, invalid UTF-8 replaced, surrounding white space trimmed.
    const std::vector<std::string> expected{(dir / "a.txt").string(), (dir / "b\uFFFD.txt").string(),
                                            (dir / "c.txt").string()};
    const fs::path project = scratch("project");

    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d = picker_dispatcher(app, state::AppState::create(state::Settings{}, project));
        auto paths = invoke(d, "pick_file_paths");
        auto dialog = wait_for_dialog(app, "Attach files");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->action, GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_EQ(dialog->folder, test_home().string());
        EXPECT_TRUE(dialog->multiple);
        EXPECT_TRUE(dialog->modal);
        EXPECT_TRUE(dialog->parented_on_main);
        select_every_file(dialog->xid, 3);
        EXPECT_EQ(settle(paths), ok(expected));

        auto first = invoke(d, "pick_file_path");
        dialog = wait_for_dialog(app, "Attach files");
        ASSERT_TRUE(dialog);
        select_every_file(dialog->xid, 3);
        EXPECT_EQ(settle(first), ok(expected.front()));

        // Copied into the open project's attachments folder. The name with invalid UTF-8 is
        // read by its real bytes; "c.txt " trimmed names no file, so it is left out.
        auto attached = invoke(d, "pick_files");
        dialog = wait_for_dialog(app, "Attach files");
        ASSERT_TRUE(dialog);
        select_every_file(dialog->xid, 3);
        json got = settle(attached);
        const fs::path store = project / ".brindlemarsh" / "attachments";
        ASSERT_EQ(got["ok"], true) << got;
        ASSERT_EQ(got["value"].size(), 2u) << got;
        EXPECT_EQ(got["value"][0]["path"], (store / "a.txt").string());
        EXPECT_EQ(got["value"][0]["size"], 5);
        EXPECT_EQ(got["value"][1]["name"], "b\uFFFD.txt");
        EXPECT_EQ(files::read_file(store / "b\uFFFD.txt").value_or("?"), "b\xff.txt");

        // Cancelled: the lists are empty, the single path is null.
        const std::pair<const char*, json> cancelled[] = {
            {"pick_file_paths", json::array()}, {"pick_files", json::array()}, {"pick_file_path", nullptr}};
        for (const auto& [name, answer] : cancelled) {
            auto f = invoke(d, name);
            dialog = wait_for_dialog(app, "Attach files");
            ASSERT_TRUE(dialog) << name;
            cancel(dialog->xid);
            EXPECT_EQ(settle(f), ok(answer)) << name;
        }
    });
}

TEST(PickersGui, SaveWritesTheWholeFileOrLeavesTheOldOne) {
    const fs::path dir = scratch("save");
    const fs::path fresh = dir / "fresh.md", existing = dir / "existing.md";
    ASSERT_TRUE(files::write_file_plain(existing, "old content"));
    RUN_WITH_SHELL([&](shell::App& app) {
        auto save = [&app](std::string bytes, std::string suggestion, std::string title) {
            return start([=, &app] { return pick_save_path(&app, bytes, suggestion, title); });
        };
        auto result_of = [](auto& f) -> Result<std::optional<std::string>> {
            if (f.wait_for(k_wait) != std::future_status::ready) return fail("no answer");
            return f.get();
        };

        // A new file: the dialog proposes the suggestion's last name in the home folder.
        auto f = save("hello\n", "notes/drafts/report.md", "Save report");
        auto dialog = wait_for_dialog(app, "Save report");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->action, GTK_FILE_CHOOSER_ACTION_SAVE);
        EXPECT_EQ(dialog->folder, test_home().string());
        EXPECT_EQ(dialog->name, "report.md");
        EXPECT_TRUE(dialog->parented_on_main);
        type_path(dialog->xid, fresh.string());
        auto r = result_of(f);
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(*r, fresh.string());
        EXPECT_EQ(files::read_file(fresh).value_or("?"), "hello\n");

        // Over an existing file, once the user confirms the replacement.
        f = save("new content", "", "Replace it");
        dialog = wait_for_dialog(app, "Replace it");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->name, "export.txt");
        type_path(dialog->xid, existing.string());
        unsigned long confirm = wait_for_confirmation();
        ASSERT_NE(confirm, 0u);
        xdotool(confirm, {"key", "alt+r"});
        r = result_of(f);
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(*r, existing.string());
        EXPECT_EQ(files::read_file(existing).value_or("?"), "new content");

        // A write that fails part-way leaves the old file whole, and no stray file beside it.
        // Files may grow only to 64 KiB while the megabyte is written.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        f = save(std::string(1 << 20, 'x'), "existing.md", "Too big");
        dialog = wait_for_dialog(app, "Too big");
        ASSERT_TRUE(dialog);
        rlimit small{64 << 10, old_limit.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        type_path(dialog->xid, existing.string());
        confirm = wait_for_confirmation();
        ASSERT_NE(confirm, 0u);
        xdotool(confirm, {"key", "alt+r"});
        r = result_of(f);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "save " + existing.string());
        EXPECT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(files::read_file(existing).value_or("?"), "new content");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"existing.md", "fresh.md"}));

        // Cancelled: nothing, and no file.
        f = save("unused", "never.md", "Cancel me");
        dialog = wait_for_dialog(app, "Cancel me");
        ASSERT_TRUE(dialog);
        cancel(dialog->xid);
        r = result_of(f);
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(*r, std::nullopt);
        EXPECT_FALSE(fs::exists(test_home() / "never.md"));
    });
}

TEST(PickersGui, OfficeSavesConvertFirstThenWriteWhereTheUserChose) {
    const fs::path dir = scratch("office");
    RUN_WITH_SHELL([&](shell::App& app) {
        Dispatcher d(runtime::spawn, std::make_shared<Services>(Services{.app = &app}));
        register_docs_commands(d);
        const std::string markdown = "# Q3\n| Item | Total |\n|---|---|\n| Tea | =SUM(1,2) |\n";

        // The dialog proposes the suggestion's last name and the workbook lands where chosen.
        auto f = invoke(d, "save_xlsx_as", {{"markdown", markdown}, {"suggestedName", "reports/Q3 summary.xlsx"}});
        auto dialog = wait_for_dialog(app, "Save as Excel spreadsheet");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->name, "Q3 summary.xlsx");
        const fs::path book = dir / "Q3 summary.xlsx";
        type_path(dialog->xid, book.string());
        EXPECT_EQ(settle(f), ok(book.string()));
        EXPECT_EQ(files::read_file(book).value_or("?"), docs::markdown_to_xlsx(markdown).value_or("!"));

        // An empty suggestion proposes "export.txt"; cancelling answers null and writes nothing.
        f = invoke(d, "save_word_as", {{"markdown", ""}, {"suggestedName", ""}});
        dialog = wait_for_dialog(app, "Save as Word document");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->name, "export.txt");
        cancel(dialog->xid);
        EXPECT_EQ(settle(f), ok(nullptr));
        EXPECT_FALSE(fs::exists(test_home() / "export.txt"));

        // A folder nobody may write to, not even root: "save " and the chosen path.
        f = invoke(d, "save_pptx_as", {{"markdown", "# Deck"}, {"suggestedName", "deck.pptx"}});
        dialog = wait_for_dialog(app, "Save as PowerPoint slides");
        ASSERT_TRUE(dialog);
        type_path(dialog->xid, "/proc/deck.pptx");
        EXPECT_EQ(settle(f), (json{{"ok", false}, {"value", "save /proc/deck.pptx"}}));
    });
}
