// The full-control commands through the dispatcher with a scratch data folder, on X11, with no
// X server and on the Wayland branch, and the hidden pointer with xtrace counting the requests.

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "desktop/control/desktop_commands.hpp"
#include "desktop/control/desktop_env.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/display/wayland_control.hpp"
#include "desktop/x_fixture.hpp"
#include "fixtures/command_call.hpp"
#include "portal/remote_control.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using brind::testing::eventually;
using brind::testing::TempDir;
using brind::testing::UseDisplay;
using brind::testing::XServer;
using brind::testing::XTrace;
namespace desktop = brind::desktop;
namespace state = brind::state;
using nlohmann::json;

// The commands over a state loaded from a scratch data folder, as a start of the program
// would load it.
class FullControlHarness {
public:
    FullControlHarness() { start(); }
    // A new start: the state comes from the file again.
    void start() {
        auto settings = state::load_settings_file(data_);
        state_ = state::AppState::create(std::move(settings), std::nullopt);
        services_ = std::make_shared<brind::commands::Services>();
        services_->data_dir = data_;
        services_->state = state_;
        dispatcher_ = std::make_unique<brind::commands::Dispatcher>([](std::function<void()> task) { task(); }, services_);
        desktop::register_desktop_commands(*dispatcher_);
    }
    // The reply as JSON text ("error: ..." for a failure).
    std::string call(const std::string& name) {
        auto outcome = brind::testing::call_command(*dispatcher_, name);
        if (!outcome.ok) return "error: " + outcome.value.get<std::string>();
        return outcome.value.dump();
    }
    state::Settings settings() const { return state_->settings->snapshot(); }
    const std::filesystem::path& data() const { return data_; }

private:
    TempDir dir_{"brind-full-control"};
    std::filesystem::path data_ = dir_.path();
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<brind::commands::Services> services_;
    std::unique_ptr<brind::commands::Dispatcher> dispatcher_;
};

constexpr const char* k_no_server_text = "the X display could not be reached for computer control (Connection)";
const std::string k_wayland_hint(brind::portal::k_absent_session_hint);

TEST(FullControl, StatusOnX11AndWithoutAServer) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    {
        UseDisplay use(server.display());
        FullControlHarness h;
        EXPECT_EQ(h.call("full_control_status"),
                  R"({"elevated":false,"enabled":false,"missing":null,"prompted":false,"ready":true,"sign":null,"stopKey":null})");
    }
    UseDisplay use(":999");
    FullControlHarness h;
    EXPECT_EQ(h.call("full_control_status"), std::string(R"({"elevated":false,"enabled":false,"missing":")") +
                                                 k_no_server_text + R"(","prompted":false,"ready":false,"sign":null,"stopKey":null})");
    EXPECT_EQ(h.call("full_control_enable"), std::string(R"({"message":")") + k_no_server_text + R"(","status":"error"})");
    EXPECT_FALSE(h.settings().full_control);
    EXPECT_FALSE(h.settings().control_prompted);
    EXPECT_FALSE(std::filesystem::exists(h.data() / "settings.json"));
}

TEST(FullControl, EnableAndDisableSurviveARestart) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    FullControlHarness h;
    EXPECT_EQ(h.call("full_control_enable"), R"({"message":"Full potential is on. Press Esc to stop the AI at once.","status":"on"})");
    h.start();
    EXPECT_TRUE(h.settings().full_control);
    EXPECT_TRUE(h.settings().control_prompted);
    EXPECT_EQ(h.call("full_control_status"),
              R"({"elevated":false,"enabled":true,"missing":null,"prompted":true,"ready":true,"sign":null,"stopKey":null})");
    // On X11 disable changes the flag and nothing else: no file of the portals is touched.
    const auto token = h.data() / brind::portal::k_remote_token_file;
    brind::files::write_file_plain(token, "t");
    EXPECT_EQ(h.call("full_control_disable"), R"({"status":"off","taskRemoved":false})");
    EXPECT_TRUE(std::filesystem::exists(token));
    h.start();
    EXPECT_FALSE(h.settings().full_control);
    EXPECT_TRUE(h.settings().control_prompted);
}

TEST(FullControl, AFailedSaveChangesNothing) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    FullControlHarness h;
    // settings.json is a folder: no write can replace it.
    std::filesystem::create_directory(h.data() / "settings.json");
    const std::string failed = h.call("full_control_enable");
    EXPECT_TRUE(failed.starts_with("error: ")) << failed;
    EXPECT_NE(failed.find("settings.json"), std::string::npos) << failed;
    EXPECT_FALSE(h.settings().full_control);
    EXPECT_FALSE(h.settings().control_prompted);
    EXPECT_TRUE(h.call("full_control_disable").starts_with("error: "));
}

TEST(FullControl, WaylandAnswersWithoutTheXServer) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    UseDisplay use(trace.display());
    use.env().set("WAYLAND_DISPLAY", "wayland-0");
    FullControlHarness h;
    use.env().set("XDG_DATA_HOME", h.data().c_str());
    // This build gives no control on Wayland, and says why at once; the portal answers below
    // are those of a build that can see the desktop.
    const std::string capture_status =
        std::string(R"({"elevated":false,"enabled":false,"missing":")") + std::string(desktop::k_wayland_capture_note) +
        R"(","prompted":false,"ready":false,"sign":")" + std::string(desktop::k_remote_control_sign) +
        R"(","stopKey":"Shift+Esc"})";
    EXPECT_EQ(h.call("full_control_status"), capture_status);
    EXPECT_EQ(h.call("full_control_enable"),
              R"({"message":")" + std::string(desktop::k_wayland_capture_note) + R"(","status":"error"})");
    EXPECT_FALSE(h.settings().full_control);
    desktop::detail::assume_wayland_capture_for_tests(true);
    struct Back {
        ~Back() { desktop::detail::assume_wayland_capture_for_tests(false); }
    } back;
    EXPECT_EQ(h.call("full_control_status"),
              std::string(R"({"elevated":false,"enabled":false,"missing":")") + k_wayland_hint +
                  R"(","prompted":false,"ready":false,"sign":")" + std::string(desktop::k_remote_control_sign) +
                  R"(","stopKey":"Shift+Esc"})");
    // The set-up finds no desktop portal offering a stop key on this bus.
    EXPECT_EQ(h.call("full_control_enable"),
              R"({"message":")" + std::string(brind::portal::k_no_global_shortcuts_text) + R"(","status":"error"})");
    EXPECT_EQ(desktop::cursor_position(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
    desktop::hide_real_cursor(h.data());
    EXPECT_FALSE(std::filesystem::exists(h.data() / desktop::k_cursor_marker_file));
    // Disable ends the sessions and deletes the token even when the save fails.
    const auto token = brind::portal::restore_token_path();
    std::filesystem::create_directories(token.parent_path());
    brind::files::write_file_plain(token, "t");
    std::filesystem::create_directory(h.data() / "settings.json");
    EXPECT_TRUE(h.call("full_control_disable").starts_with("error: "));
    EXPECT_FALSE(std::filesystem::exists(token));
    // Not one connection of ours reached the X server.
    EXPECT_EQ(trace.log(), "");
}

class HiddenPointer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ready(false));
        ASSERT_TRUE(trace_.ready());
    }
    // Counts once this process's earlier requests are surely in the log.
    std::size_t count(std::string_view request) {
        (void)desktop::cursor_position();
        return trace_.count(request);
    }
    std::filesystem::path marker() const { return dir_.path() / desktop::k_cursor_marker_file; }

    XServer server_{brind::testing::k_no_wm};
    XTrace trace_{server_.display()};
    TempDir dir_{"brind-pointer"};
};

TEST_F(HiddenPointer, OneHideAndOneShowPerHiddenPeriod) {
    UseDisplay use(trace_.display());
    desktop::hide_real_cursor(dir_.path());
    desktop::hide_real_cursor(dir_.path());
    EXPECT_EQ(count("HideCursor"), 1u);
    EXPECT_EQ(brind::files::read_file(marker()).value_or(""), "hidden");
    struct stat st{};
    ASSERT_EQ(::stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    desktop::restore_hidden_cursor(dir_.path());
    desktop::restore_hidden_cursor(dir_.path());
    EXPECT_EQ(count("ShowCursor"), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    // The end of computer use shows the pointer and lowers the flag.
    desktop::hide_real_cursor(dir_.path());
    brind::tools::computer_use_active = true;
    desktop::restore_after_computer_use(desktop::DesktopEnv{nullptr, dir_.path(), nullptr, nullptr});
    EXPECT_FALSE(brind::tools::computer_use_active.load());
    EXPECT_EQ(count("HideCursor"), 2u);
    EXPECT_EQ(count("ShowCursor"), 2u);
}

TEST_F(HiddenPointer, AMarkerLeftByAKilledProcessIsShownAgainAtTheNextStart) {
    {
        // A process that hid the pointer and was killed before it could show it.
        UseDisplay child_display(server_.display());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            desktop::hide_real_cursor(dir_.path());
            ::raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_TRUE(std::filesystem::exists(marker()));
    UseDisplay use(trace_.display());
    desktop::restore_hidden_cursor(dir_.path());
    EXPECT_EQ(count("ShowCursor"), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    desktop::restore_hidden_cursor(dir_.path());
    EXPECT_EQ(count("ShowCursor"), 1u);
}

TEST(HiddenPointerWithoutXfixes, TheMarkerGoesAndNothingIsSent) {
    XServer server(brind::testing::k_no_wm, {"-extension", "XFIXES"});
    ASSERT_TRUE(server.ready(false));
    XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    UseDisplay use(trace.display());
    TempDir dir;
    desktop::hide_real_cursor(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / desktop::k_cursor_marker_file));
    brind::files::write_file_plain(dir.path() / desktop::k_cursor_marker_file, "hidden");
    desktop::restore_hidden_cursor(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / desktop::k_cursor_marker_file));
    (void)desktop::cursor_position();
    EXPECT_EQ(trace.count("HideCursor"), 0u);
    EXPECT_EQ(trace.count("ShowCursor"), 0u);
}

TEST(PointerPosition, ReadsWhereThePointerIs) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    brind::testing::x_tool(server.display(), {"xdotool", "mousemove", "123", "45"});
    EXPECT_TRUE(eventually([] { return desktop::cursor_position() == std::pair<std::int32_t, std::int32_t>{123, 45}; }));
    UseDisplay none(":999");
    EXPECT_EQ(desktop::cursor_position(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
}

}  // namespace
