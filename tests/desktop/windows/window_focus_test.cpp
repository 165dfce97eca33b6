// Raising and maximising windows on openbox and on the tiny window manager that never honours
// an activation request, with xtrace in front where a case must see what was (not) sent; the
// window an action aims at; starting programs.

#include "desktop/windows/user_windows.hpp"
#include "desktop/windows/window_focus.hpp"
#include "desktop/x_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using brind::testing::eventually;
using brind::testing::hex;
using brind::testing::RawX;
using brind::testing::TempDir;
using brind::testing::UseDisplay;
using brind::testing::x_tool;
using brind::testing::XClient;
using brind::testing::XServer;
using brind::testing::XTrace;
namespace desktop = brind::desktop;

bool listed(std::uint32_t window) {
    for (const auto& w : desktop::list_x11_windows())
        if (w.window == window) return true;
    return false;
}

std::optional<std::uint32_t> active() {
    auto x = desktop::x11_connection();
    return x ? desktop::active_window_id(**x) : std::nullopt;
}

// A window server with xtrace in front of it; this process's connection goes through xtrace.
class TracedServer {
public:
    explicit TracedServer(XServer& server) : server_(server), trace_(server.display()), use_(trace_.display()) {}
    bool ready() const { return trace_.ready(); }
    // The count once this process's earlier requests are surely in the log.
    std::size_t count(std::string_view request) {
        (void)active();
        return trace_.count(request);
    }
    XTrace& trace() { return trace_; }

private:
    XServer& server_;
    XTrace trace_;
    UseDisplay use_;
};

class WindowRaise : public brind::testing::OnSharedXServer<WindowRaise> {
protected:
    void SetUp() override {
        OnSharedXServer::SetUp();
        ASSERT_TRUE(traced_.ready());
    }

    TracedServer traced_{*server_};
};

TEST_F(WindowRaise, ALowerWindowComesUpThroughTheWindowManager) {
    XClient lower(display(), {"--title", "lower"});
    ASSERT_TRUE(eventually([&] { return listed(lower.window()); }));
    XClient upper(display(), {"--title", "upper"});
    ASSERT_TRUE(eventually([&] { return active() == upper.window(); }));
    ASSERT_TRUE(desktop::raise_window(lower.window()));
    EXPECT_EQ(active(), lower.window());
    EXPECT_EQ(traced_.count("SendEvent"), 1u);
    EXPECT_EQ(traced_.count("ConfigureWindow"), 0u);
    // Already in front: nothing more is sent.
    ASSERT_TRUE(desktop::raise_window(lower.window()));
    EXPECT_EQ(traced_.count("SendEvent"), 1u);
}

TEST_F(WindowRaise, GoneAndFrozenWindowsAreLeftAlone) {
    RawX raw(display());
    const std::uint32_t gone = raw.create_window();
    xcb_destroy_window(raw.get(), gone);
    raw.sync();
    auto raised = desktop::raise_window(gone);
    ASSERT_FALSE(raised);
    EXPECT_EQ(raised.error().message(), desktop::k_window_gone_text);
    EXPECT_FALSE(desktop::maximize_window(gone));
    EXPECT_FALSE(desktop::window_is_maximized(gone));

    // Nothing about the frozen window below may send anything.
    const std::size_t sent_before = traced_.count("SendEvent");
    XClient frozen(display(), {"--title", "frozen"});
    ASSERT_TRUE(eventually([&] { return listed(frozen.window()); }));
    x_tool(display(), {"xdotool", "windowminimize", hex(frozen.window())});
    frozen.stop();
    ASSERT_TRUE(eventually([&] { return desktop::window_not_responding(frozen.window()); }));
    raised = desktop::raise_window(frozen.window());
    ASSERT_FALSE(raised);
    EXPECT_EQ(raised.error().message(), desktop::k_not_responding_text);
    EXPECT_FALSE(desktop::maximize_window(frozen.window()));
    desktop::restore_hidden_window(frozen.window());
    EXPECT_EQ(traced_.count("SendEvent"), sent_before);
    EXPECT_EQ(traced_.count("ConfigureWindow"), 0u);
    EXPECT_EQ(traced_.count("SetInputFocus"), 0u);
    frozen.resume();
}

TEST_F(WindowRaise, AMinimisedWindowComesBackMaximised) {
    XClient small(display(), {"--title", "small"});
    ASSERT_TRUE(eventually([&] { return listed(small.window()); }));
    x_tool(display(), {"xdotool", "windowminimize", hex(small.window())});
    ASSERT_TRUE(eventually([&] {
        auto w = desktop::window_record_by_id(small.window());
        return w && w->minimized;
    }));
    EXPECT_TRUE(desktop::maximize_window(small.window()));
    auto w = desktop::window_record_by_id(small.window());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->maximized);
    EXPECT_TRUE(desktop::window_is_maximized(small.window()));
}

TEST_F(WindowRaise, TheTargetIsTheNamedWindowOrTheOneInFront) {
    XClient editor(display(), {"--title", "Notes - Editor"});
    ASSERT_TRUE(eventually([&] { return listed(editor.window()); }));
    XClient viewer(display(), {"--title", "Picture Viewer"});
    ASSERT_TRUE(eventually([&] { return active() == viewer.window(); }));
    // Our own window in front: the target is the topmost user window that is not minimised.
    RawX raw(display());
    const std::uint32_t own = raw.create_window();
    raw.set_u32s(own, "_NET_WM_PID", {desktop::own_pid()});
    raw.set_text(own, "_NET_WM_NAME", "Brindlemarsh");
    xcb_map_window(raw.get(), own);
    raw.sync();
    ASSERT_TRUE(eventually([&] { return active() == own; }));
    auto target = desktop::resolve_window_target(nlohmann::json::object(), false);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->window_id, viewer.window());
    target = desktop::resolve_window_target({{"window", " notes "}}, true);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->window_id, editor.window());
    EXPECT_TRUE(target->active);
    auto refused = desktop::resolve_window_target({{"window", "brindlemarsh"}}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), desktop::k_own_window_text);
    refused = desktop::resolve_window_target({{"window", "spreadsheet"}}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "no open window matches \"spreadsheet\". Call desktop_windows to see what is open, or desktop_launch to "
              "start it.");
}

// The tiny window manager: "follow-focus" lets the focus decide the active window, "deaf"
// ignores both the request and the focus.
class WindowRaiseDirect : public ::testing::TestWithParam<bool> {};

TEST_P(WindowRaiseDirect, TheDirectRaiseWinsOnlyWhereTheFocusCounts) {
    const bool follows_focus = GetParam();
    XServer server({brind::testing::k_tiny_wm, follows_focus ? "follow-focus" : "deaf"});
    ASSERT_TRUE(server.ready());
    TracedServer traced(server);
    ASSERT_TRUE(traced.ready());
    XClient window(server.display(), {"--title", "target"});
    ASSERT_TRUE(eventually([&] { return listed(window.window()); }));
    auto raised = desktop::raise_window(window.window());
    if (follows_focus) {
        EXPECT_TRUE(raised) << raised.error().message();
        EXPECT_EQ(active(), window.window());
    } else {
        ASSERT_FALSE(raised);
        EXPECT_EQ(raised.error().message(), desktop::k_not_in_front_text);
    }
    EXPECT_EQ(traced.count("SendEvent"), 1u);
    EXPECT_EQ(traced.count("ConfigureWindow"), 1u);
    EXPECT_EQ(traced.count("SetInputFocus"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowRaiseDirect, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FollowsFocus" : "Deaf"; });

// Children of this process that are zombies now.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z')
            out.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return out;
}

// The pid of this process's child whose command line holds `marker`.
std::optional<pid_t> child_with(const std::string& marker) {
    DIR* proc = ::opendir("/proc");
    std::optional<pid_t> found;
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream cmdline("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.find(marker) != std::string::npos && pid != ::getpid()) found = pid;
    }
    if (proc) ::closedir(proc);
    return found;
}

TEST(StartProgramReaping, TwoHundredLaunchesLeaveNoZombie) {
    // From four threads at once: a fork of a sanitized test process is slow, and a launch
    // from the tool threads may well meet another one.
    std::atomic<int> started{0};
    std::vector<std::thread> launchers;
    for (int t = 0; t < 4; ++t)
        launchers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (desktop::start_program("true", {})) ++started;
        });
    for (auto& t : launchers) t.join();
    EXPECT_EQ(started.load(), 200);
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST(StartProgram, ChildrenInheritNothing) {
    ASSERT_TRUE(desktop::start_program("sleep", {"29.517"}));
    std::optional<pid_t> child;
    ASSERT_TRUE(eventually([&] { return (child = child_with("29.517")).has_value(); }));
    std::vector<std::string> fds;
    ASSERT_TRUE(eventually([&] {
        fds.clear();
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*child) + "/fd"))
            fds.push_back(e.path().filename().string());
        std::ranges::sort(fds);
        return fds == std::vector<std::string>{"0", "1", "2"};
    })) << fds.size();
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*child) + "/fd/1"), "/dev/null");
    EXPECT_EQ(::getpgid(*child), *child);
    ::kill(*child, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*child)); }));

    auto missing = desktop::start_program("no-such-program-here", {"x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not start no-such-program-here: No such file or directory (os error 2)");
}

TEST(StartProgram, OnlyExecutableNamesAreOnThePath) {
    TempDir dir;
    const auto plain = dir.path() / "plain-file";
    const auto tool = dir.path() / "my-tool";
    std::ofstream(plain) << "x";
    std::ofstream(tool) << "#!/bin/sh\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::filesystem::create_directory(dir.path() / "a-folder");
    brind::testing::ScopedEnv env;
    env.set("PATH", ("/nonexistent::" + dir.path().string()).c_str());
    EXPECT_TRUE(desktop::program_on_path("my-tool"));
    EXPECT_FALSE(desktop::program_on_path("plain-file"));
    EXPECT_FALSE(desktop::program_on_path("a-folder"));
    EXPECT_FALSE(desktop::program_on_path((dir.path() / "my-tool").string()));
    EXPECT_FALSE(desktop::program_on_path("sh"));
    env.set("PATH", nullptr);
    EXPECT_FALSE(desktop::program_on_path("my-tool"));
}

}  // namespace
