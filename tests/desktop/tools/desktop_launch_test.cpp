// desktop_launch with recording stand-ins on PATH (xdg-open, a program that writes down its
// arguments) and fixture menu entries under XDG_DATA_DIRS: which address, path, program or
// entry is started and how, the scores, the entries never chosen, Exec lines taken apart
// without a shell; and on a server of its own the already-open test, late windows and a stop.
#include "desktop/tools/desktop_launch.hpp"
#include "desktop/windows/launch_entries.hpp"
#include "desktop/x_fixture.hpp"

#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace desktop_launch_cases {

namespace desktop = brind::desktop;
namespace fs = std::filesystem;
using brind::testing::eventually;
using brind::testing::TempDir;
using brind::testing::UseDisplay;
using brind::testing::XClient;
using namespace std::chrono_literals;

void dl_write(const fs::path& file, const std::string& body, bool executable = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << body;
    if (executable) ::chmod(file.c_str(), 0755);
}

std::string dl_read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of stand-ins on PATH (before the system's), menu folders of the case's own, a home.
class DlRig {
public:
    DlRig() {
        for (const char* name : {"xdg-open", "recorder"})
            dl_write(bin() / name,
                     "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" + log(name).string() +
                         "'\necho end >> '" + log(name).string() + "'\n",
                     true);
        dl_write(bin() / "nowin", "#!/bin/sh\nexit 0\n", true);
        dl_write(bin() / "latewin", "#!/bin/sh\nsleep 0.3\nexec '" + brind::testing::k_desktop_window +
                                        "' --title 'Late window'\n",
                 true);
        fs::create_directories(home());
        env_.set("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
        env_.set("HOME", home().c_str());
        env_.set("XDG_DATA_HOME", (root() / "home-data").c_str());
        env_.set("XDG_DATA_DIRS", ((root() / "data1").string() + ":" + (root() / "data2").string()).c_str());
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path bin() const { return root() / "bin"; }
    fs::path home() const { return root() / "home"; }
    fs::path log(const std::string& program) const { return root() / (program + ".log"); }
    void entry(const std::string& data, const std::string& file, const std::string& body) {
        dl_write(root() / data / "applications" / file, body);
    }
    // What a stand-in was started with, once it has finished writing; empty when it never ran.
    std::string record(const std::string& program, std::chrono::milliseconds limit = 20s) {
        if (!eventually([&] { return dl_read(log(program)).find("end\n") != std::string::npos; }, limit)) return {};
        return dl_read(log(program));
    }
    bool ran(const std::string& program) { return fs::exists(log(program)); }
    void forget(const std::string& program) { fs::remove(log(program)); }

private:
    TempDir dir_{"brind-launch"};
    brind::testing::ScopedEnv env_;
};

brind::Result<nlohmann::json> dl_launch(const nlohmann::json& args, const brind::tools::ToolContext& ctx = {}) {
    return desktop::desktop_launch(desktop::DesktopEnv{}, ctx, args);
}

std::string dl_error(const brind::Result<nlohmann::json>& r) { return r ? std::string("(succeeded)") : r.error().message(); }

class DesktopLaunch : public ::testing::Test {
protected:
    UseDisplay no_display_{""};
    DlRig rig_;
};

TEST_F(DesktopLaunch, ATargetIsRequired) {
    for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"target", "   "}},
                                       nlohmann::json{{"target", 7}}})
        EXPECT_EQ(dl_error(dl_launch(args)), desktop::k_launch_missing_target_text) << args.dump();
}

TEST_F(DesktopLaunch, WebMailAndFileAddressesGoToXdgOpenAndOthersAreRefused) {
    for (const char* address :
         {"https://example.org/a?b=c", "HTTP://example.org", "file:///tmp/x.txt", "mailto:ana@example.org", "MailTo:a@b.c?subject=hi"}) {
        rig_.forget("xdg-open");
        auto out = dl_launch({{"target", std::string("  ") + address + " "}, {"wait", false}});
        ASSERT_TRUE(out.has_value()) << dl_error(out);
        EXPECT_EQ((*out)["did"], std::string("asked the system to open \"") + address + "\"");
        EXPECT_FALSE(out->contains("note"));
        EXPECT_EQ(rig_.record("xdg-open"), std::string("[") + address + "]\nend\n");
    }
    rig_.forget("xdg-open");
    for (const char* address : {"slack://open?team=x", "vscode://file/etc/passwd", "ftp://host/", "://nothing"})
        EXPECT_EQ(dl_error(dl_launch({{"target", address}, {"wait", false}})), desktop::k_launch_schemes_text)
            << address;
    EXPECT_FALSE(rig_.ran("xdg-open"));
}

TEST_F(DesktopLaunch, PathsUnderHomeAndTheWorkspaceOpenWithXdgOpen) {
    dl_write(rig_.home() / "notes.txt", "x");
    auto home = dl_launch({{"target", "~/notes.txt"}, {"wait", false}});
    ASSERT_TRUE(home.has_value()) << dl_error(home);
    EXPECT_EQ(rig_.record("xdg-open"), "[" + (rig_.home() / "notes.txt").string() + "]\nend\n");

    rig_.forget("xdg-open");
    const TempDir workspace("brind-launch-ws");
    dl_write(workspace.path() / "docs" / "report.pdf", "%PDF");
    brind::tools::ToolContext ctx;
    ctx.workspace_root = workspace.path();
    auto relative = dl_launch({{"target", "docs/report.pdf"}, {"wait", false}}, ctx);
    ASSERT_TRUE(relative.has_value()) << dl_error(relative);
    EXPECT_EQ(rig_.record("xdg-open"), "[" + (workspace.path() / "docs" / "report.pdf").string() + "]\nend\n");
}

TEST_F(DesktopLaunch, ProgramsOnPathStartWithoutArgumentsAndCommandLinesAreRefused) {
    auto started = dl_launch({{"target", "recorder"}, {"waitMs", 0}});
    ASSERT_TRUE(started.has_value()) << dl_error(started);
    EXPECT_EQ((*started)["did"], "asked the system to open \"recorder\"");
    EXPECT_EQ(rig_.record("recorder"), "end\n");

    // A bare word is the program even where the project has a file of that name; a path
    // with a slash is the file.
    rig_.forget("recorder");
    const TempDir workspace("brind-launch-ws");
    dl_write(workspace.path() / "recorder", "notes");
    brind::tools::ToolContext ctx;
    ctx.workspace_root = workspace.path();
    ASSERT_TRUE(dl_launch({{"target", "recorder"}, {"waitMs", 0}}, ctx));
    EXPECT_EQ(rig_.record("recorder"), "end\n");
    EXPECT_FALSE(rig_.ran("xdg-open"));
    ASSERT_TRUE(dl_launch({{"target", "./recorder"}, {"waitMs", 0}}, ctx));
    EXPECT_EQ(rig_.record("xdg-open"), "[" + (workspace.path() / "./recorder").string() + "]\nend\n");

    rig_.forget("recorder");
    EXPECT_EQ(dl_error(dl_launch({{"target", "recorder --help"}})), desktop::k_launch_command_line_text);
    EXPECT_EQ(dl_error(dl_launch({{"target", "no-such-thing-here"}})),
              "nothing called \"no-such-thing-here\" was found to open: no program by that name, no app in the menu, "
              "and no such file. Check the name, or give the full path.");
    EXPECT_FALSE(rig_.ran("recorder"));
}

TEST_F(DesktopLaunch, MenuEntriesAreScoredAndTheHiddenOnesNeverChosen) {
    rig_.entry("data1", "gnome-calculator.desktop", "[Desktop Entry]\nName=Gnome Calc\nExec=recorder stem\nType=Application\n");
    rig_.entry("data1", "supercalc.desktop", "[Desktop Entry]\nName=Supercalculators\nExec=recorder inside\n");
    // Entries that would score best but are never chosen.
    rig_.entry("data1", "calculator.desktop", "[Desktop Entry]\nName=Calculator\nNoDisplay=true\nExec=recorder nodisplay\n");
    rig_.entry("data1", "calc-hidden.desktop", "[Desktop Entry]\nName=Calculator\nHidden=true\nExec=recorder hidden\n");
    rig_.entry("data1", "calc-link.desktop", "[Desktop Entry]\nName=Calculator\nType=Link\nExec=recorder link\n");
    rig_.entry("data1", "calc-notes.txt", "[Desktop Entry]\nName=Calculator\nExec=recorder wrong-extension\n");
    // Another group's keys do not count.
    rig_.entry("data2", "calc-main.desktop",
               "[Desktop Entry]\nName=Calculator\nExec=recorder named\n[Desktop Action Hide]\nNoDisplay=true\nName=x\n");

    auto out = dl_launch({{"target", "calculator"}, {"wait", false}});
    ASSERT_TRUE(out.has_value()) << dl_error(out);
    EXPECT_EQ(rig_.record("recorder"), "[named]\nend\n");

    const desktop::MenuEntry stem{"", "gnome-calculator", "gnome calc", ""};
    const desktop::MenuEntry word{"", "x", "gnome calculator", ""};
    const desktop::MenuEntry inside{"", "supercalc", "supercalculators", ""};
    const desktop::MenuEntry exact{"", "calculator", "", ""};
    EXPECT_EQ(desktop::menu_entry_score(exact, "calculator"), 3);
    EXPECT_EQ(desktop::menu_entry_score(stem, "calculator"), 2);
    EXPECT_EQ(desktop::menu_entry_score(word, "calculator"), 2);
    EXPECT_EQ(desktop::menu_entry_score(inside, "calculator"), 1);
    EXPECT_EQ(desktop::menu_entry_score(inside, "gimp"), 0);
}

TEST_F(DesktopLaunch, AnExecLineIsTakenApartWithoutAShell) {
    const fs::path marker = rig_.root() / "marker";
    rig_.entry("data1", "quoting.desktop",
               "[Desktop Entry]\nName=Quoting Tool\nExec=recorder \"two words\" $(touch " + marker.string() +
                   ") %U --level=%%50 \"say \\\"hi\\\"\" ; touch " + marker.string() + " %f\n");
    // Several words whose first is no program: a menu name.
    auto out = dl_launch({{"target", "Quoting Tool"}, {"wait", false}});
    ASSERT_TRUE(out.has_value()) << dl_error(out);
    EXPECT_EQ(rig_.record("recorder"), "[two words]\n[$(touch]\n[" + marker.string() +
                                           ")]\n[--level=%50]\n[say \"hi\"]\n[;]\n[touch]\n[" + marker.string() +
                                           "]\nend\n");
    EXPECT_FALSE(fs::exists(marker));

    struct ExecCase {
        std::string exec;
        std::vector<std::string> argv;
    };
    const std::vector<ExecCase> cases = {
        {"gedit %U", {"gedit"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog \"a\\sb\" c\\sd", {"prog", "a b", "c", "d"}},
        {"prog a\\\\\\\\b", {"prog", "a\\b"}},
        {"prog \"\\$HOME \\`x\\`\"", {"prog", "$HOME `x`"}},
        {"prog 100%% %i%c%k", {"prog", "100%"}},
        {"  prog\targ  ", {"prog", "arg"}},
    };
    for (const auto& c : cases) {
        auto argv = desktop::parse_exec_line(c.exec);
        ASSERT_TRUE(argv.has_value()) << c.exec << ": " << argv.error().message();
        EXPECT_EQ(*argv, c.argv) << c.exec;
    }
    EXPECT_FALSE(desktop::parse_exec_line("prog \"open").has_value());
    EXPECT_FALSE(desktop::parse_exec_line("%U %f").has_value());
    EXPECT_FALSE(desktop::parse_exec_line("").has_value());
}

TEST_F(DesktopLaunch, TheWaitBudgetAndItsTexts) {
    auto waited = dl_launch({{"target", "nowin"}, {"waitMs", 200}});
    ASSERT_TRUE(waited.has_value()) << dl_error(waited);
    EXPECT_EQ((*waited)["did"], "asked the system to open \"nowin\"; no new window appeared in 200 ms");
    EXPECT_EQ((*waited)["note"],
              "it may still be starting. desktop_windows or desktop_wait with window will show it when it arrives.");
    auto no_wait = dl_launch({{"target", "nowin"}, {"waitMs", 0}, {"wait", true}});
    ASSERT_TRUE(no_wait.has_value()) << dl_error(no_wait);
    EXPECT_EQ((*no_wait)["did"], "asked the system to open \"nowin\"");
    EXPECT_FALSE(no_wait->contains("note"));
}

TEST_F(DesktopLaunch, StemsOfTargets) {
    for (const auto& [target, stem] : std::vector<std::pair<std::string, std::string>>{
             {"gimp", "gimp"}, {"/usr/bin/gimp", "gimp"}, {"~/docs/report.pdf", "report"}, {".bashrc", ".bashrc"},
             {"a.tar.gz", "a.tar"}, {"folder/", "folder/"}, {"..", ".."}})
        EXPECT_EQ(desktop::launch_target_stem(target), stem) << target;
    desktop::UserWindow w;
    w.app_name = "Code";
    w.title = "barcode scanner";
    EXPECT_TRUE(desktop::window_is_launch_target(w, "code"));
    w.app_name = "codium";
    EXPECT_TRUE(desktop::window_is_launch_target(w, "code") == false);
    EXPECT_TRUE(desktop::window_is_launch_target(w, "cod"));
    w.app_name = "scanner";
    EXPECT_FALSE(desktop::window_is_launch_target(w, "code"));
    w.title = "Code";
    EXPECT_TRUE(desktop::window_is_launch_target(w, "code"));
}

// The cases that watch real windows.
class DesktopLaunchWindows : public brind::testing::OnSharedXServer<DesktopLaunchWindows> {
protected:
    void SetUp() override {
        OnSharedXServer::SetUp();
        use_ = std::make_unique<UseDisplay>(display());
    }
    void TearDown() override { use_.reset(); }

    std::unique_ptr<UseDisplay> use_;
    DlRig rig_;
};

TEST_F(DesktopLaunchWindows, AWindowThatMapsLateIsFoundWithinWaitMs) {
    auto out = dl_launch({{"target", "latewin"}, {"waitMs", 6000}});
    ASSERT_TRUE(out.has_value()) << dl_error(out);
    const std::string did = (*out)["did"];
    EXPECT_TRUE(did.starts_with("opened \"latewin\"; its window \"Late window\" is now open")) << did;
    ASSERT_TRUE(out->contains("window"));
    EXPECT_EQ((*out)["window"]["title"], "Late window");
    EXPECT_EQ((*out)["window"]["maximize"].get<bool>(), did.ends_with(" and filling its screen"));
    EXPECT_TRUE(out->contains("note"));
}

TEST_F(DesktopLaunchWindows, AStopDuringTheWaitAnswersCancelled) {
    brind::tools::ToolContext ctx;
    ctx.stop = brind::runtime::make_cancel_token();
    std::thread stopper([stop = ctx.stop] {
        std::this_thread::sleep_for(300ms);
        stop->raise();
    });
    const auto asked = std::chrono::steady_clock::now();
    auto out = dl_launch({{"target", "nowin"}, {"waitMs", 6000}}, ctx);
    const auto waited = std::chrono::steady_clock::now() - asked;
    stopper.join();
    EXPECT_EQ(dl_error(out), "cancelled");
    EXPECT_LT(waited, 5s);
}

TEST_F(DesktopLaunchWindows, AnOpenWindowCountsOnlyByItsAppOrWholeTitle) {
    rig_.entry("data1", "code.desktop", "[Desktop Entry]\nName=Code\nExec=recorder code-started\n");
    XClient scanner(display(), {"--title", "barcode scanner"});
    ASSERT_TRUE(eventually([&] { return desktop::window_record_by_id(scanner.window()).has_value(); }));
    auto started = dl_launch({{"target", "code"}, {"wait", false}});
    ASSERT_TRUE(started.has_value()) << dl_error(started);
    EXPECT_EQ((*started)["did"], "asked the system to open \"code\"");
    EXPECT_EQ(rig_.record("recorder"), "[code-started]\nend\n");

    rig_.forget("recorder");
    XClient code(display(), {"--title", "code"});
    ASSERT_TRUE(eventually([&] { return desktop::window_record_by_id(code.window()).has_value(); }));
    auto raised = dl_launch({{"target", "code"}, {"maximize", false}});
    ASSERT_TRUE(raised.has_value()) << dl_error(raised);
    EXPECT_EQ((*raised)["did"], "\"code\" was already open; brought its window \"code\" to the front");
    EXPECT_EQ((*raised)["window"]["title"], "code");
    // The application name counts when it begins with the stem: the windows are desktop_window's.
    auto by_app = dl_launch({{"target", "/some/where/desktop_win.sh"}, {"maximize", false}});
    ASSERT_TRUE(by_app.has_value()) << dl_error(by_app);
    EXPECT_TRUE((*by_app)["did"].get<std::string>().find("was already open") != std::string::npos);
    EXPECT_FALSE(rig_.ran("recorder"));

    // newWindow starts a copy even so.
    auto fresh = dl_launch({{"target", "code"}, {"newWindow", true}, {"wait", false}});
    ASSERT_TRUE(fresh.has_value()) << dl_error(fresh);
    EXPECT_EQ(rig_.record("recorder"), "[code-started]\nend\n");
}

}  // namespace desktop_launch_cases
