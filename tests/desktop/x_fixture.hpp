#pragma once
// X servers of the desktop tests' own: an Xvfb on a free display (it names the display itself
// through -displayfd), a window manager on it (openbox, or the tiny one in tests/programs),
// xtrace as a proxy display where a case must see what was or was not sent, the test window
// program as a client, and a raw connection for setting properties by hand.

#include "desktop/control/full_control.hpp"
#include "desktop/display/screen_capture.hpp"
#include "desktop/display/x11.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::testing {

inline const std::string k_desktop_window = std::string(BRIND_BINARY_DIR) + "/tests/programs/desktop_window";
inline const std::string k_tiny_wm = std::string(BRIND_BINARY_DIR) + "/tests/programs/tiny_wm";
inline const std::vector<std::string> k_no_wm{};

// A raw connection of the test's own, for reading and writing properties by hand.
class RawX {
public:
    explicit RawX(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~RawX() { xcb_disconnect(c_); }
    RawX(const RawX&) = delete;
    RawX& operator=(const RawX&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    xcb_connection_t* get() const { return c_; }
    std::uint32_t root() const { return root_; }
    std::uint32_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        const std::uint32_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }
    // An unmapped window of this connection.
    std::uint32_t create_window(int x = 10, int y = 10, int width = 100, int height = 80) {
        const std::uint32_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // A place the user chose (USPosition, USSize): a window manager keeps it.
        const std::uint32_t hints[18] = {1 | 2 | 4 | 8, std::uint32_t(x), std::uint32_t(y), std::uint32_t(width),
                                         std::uint32_t(height)};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        sync();
        return w;
    }
    void set(std::uint32_t window, const char* property, std::uint32_t type, std::uint8_t format, const void* data,
             std::uint32_t count) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(property), type, format, count, data);
        sync();
    }
    void set_u32s(std::uint32_t window, const char* property, const std::vector<std::uint32_t>& values,
                  std::uint32_t type = XCB_ATOM_CARDINAL) {
        set(window, property, type, 32, values.data(), values.size());
    }
    void set_text(std::uint32_t window, const char* property, std::string_view text) {
        set(window, property, atom("UTF8_STRING"), 8, text.data(), text.size());
    }
    std::vector<std::uint32_t> u32s(std::uint32_t window, const char* property) {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
        std::vector<std::uint32_t> out;
        if (r && r->format == 32) {
            auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(r));
            out.assign(v, v + r->value_len);
        }
        std::free(r);
        return out;
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_ = nullptr;
    std::uint32_t root_ = 0;
};

// Xvfb on a display it picks, with a window manager unless `wm` is empty. The extra
// arguments go to Xvfb ("-extension", "XFIXES"...).
class XServer {
public:
    explicit XServer(std::vector<std::string> wm = {"openbox", "--sm-disable"}, std::vector<std::string> extra = {},
                     std::string screen = "1280x800x24")
        : xvfb_(std::move(screen), extra), display_(xvfb_.display()) {
        if (display_.empty()) return;
        if (wm.empty()) return;
        process::SpawnOptions w;
        w.argv = std::move(wm);
        w.env_set = {{"DISPLAY", display_}, {"HOME", home_.path().string()}};
        w.out = w.err = process::SpawnOptions::Stdio::null;
        w.kill_on_parent_death = true;
        auto manager = process::spawn(std::move(w));
        if (!manager) return;
        wm_ = std::move(*manager);
        RawX raw(display_);
        wm_ready_ = raw.ok() && eventually([&] { return !raw.u32s(raw.root(), "_NET_SUPPORTING_WM_CHECK").empty(); }) &&
                    manages_new_windows(raw);
    }
    ~XServer() { wm_.reset(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ready(bool with_wm = true) const { return !display_.empty() && (!with_wm || wm_ready_); }
    const std::string& display() const { return display_; }
    // Ends the server at once (a crash, for the cases that read after it).
    void kill_server() { xvfb_.kill(); }

private:
    // A window manager sets its check property early in its start: a window mapped before it
    // takes over the map requests, and after it looked at the windows already there, is never
    // managed. A probe window that it lists shows that it has taken over; the probe goes again.
    static bool manages_new_windows(RawX& raw) {
        const auto listed = [&raw](std::uint32_t w) {
            const auto all = raw.u32s(raw.root(), "_NET_CLIENT_LIST");
            return std::find(all.begin(), all.end(), w) != all.end();
        };
        std::uint32_t probe = 0;
        const bool managed = eventually(
            [&] {
                if (probe) xcb_destroy_window(raw.get(), probe);
                probe = raw.create_window(0, 0, 10, 10);
                xcb_map_window(raw.get(), probe);
                raw.sync();
                return eventually([&] { return listed(probe); }, std::chrono::seconds(2));
            },
            std::chrono::seconds(30));
        xcb_destroy_window(raw.get(), probe);
        raw.sync();
        return managed && eventually([&] { return !listed(probe); });
    }

    TempDir home_{"brind-desktop-home"};
    PrivateXvfb xvfb_;
    std::string display_;
    std::unique_ptr<process::Child> wm_;
    bool wm_ready_ = false;
};

// A suite whose cases share one server: Suite::window_manager() names its window manager
// (openbox unless the suite says otherwise; empty for none).
template <class Suite>
class OnSharedXServer : public ::testing::Test {
public:
    static std::vector<std::string> window_manager() { return {"openbox", "--sm-disable"}; }

protected:
    static void SetUpTestSuite() { server_ = new XServer(Suite::window_manager()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ready(!Suite::window_manager().empty())); }
    // The window manager lets go of the case's windows before the next case starts. The X
    // server gives a closed client's ids to the next client, and a window manager that lags
    // behind would unmanage its old window by that id: reparent the next case's window of
    // the same id to the root, move it where the old one was and unmap it.
    void TearDown() override {
        if (Suite::window_manager().empty() || !server_) return;
        RawX raw(server_->display());
        if (!raw.ok()) return;
        EXPECT_TRUE(eventually([&] { return raw.u32s(raw.root(), "_NET_CLIENT_LIST").empty(); }, std::chrono::seconds(20)))
            << "the window manager still lists a window of this case";
    }
    static XServer& server() { return *server_; }
    static const std::string& display() { return server_->display(); }

    inline static XServer* server_ = nullptr;
};

// xtrace in front of a real display: clients of the fake display it offers are logged.
class XTrace {
public:
    explicit XTrace(const std::string& real) {
        for (int n = 300 + (::getpid() % 300); n < 1000; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            fake_ = ":" + std::to_string(n);
            socket_ = "/tmp/.X11-unix/X" + std::to_string(n);
            break;
        }
        process::SpawnOptions o;
        o.argv = {"xtrace", "-n", "-k", "-d", real, "-D", fake_, "-o", (log_.path() / "trace").string()};
        o.out = o.err = process::SpawnOptions::Stdio::null;
        o.kill_on_parent_death = true;
        auto child = process::spawn(std::move(o));
        if (!child) return;
        child_ = std::move(*child);
        ready_ = eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(20));
    }
    ~XTrace() {
        child_.reset();
        std::error_code ec;
        std::filesystem::remove(socket_, ec);
    }
    bool ready() const { return ready_; }
    const std::string& display() const { return fake_; }
    // The log so far.
    std::string log() const { return files::read_file(log_.path() / "trace").value_or(""); }
    // How many logged requests name `request` ("HideCursor", "SendEvent"...). The log of a
    // request that was just sent may lag: count after a round trip of one's own.
    std::size_t count(std::string_view request) const {
        const std::string text = log();
        std::size_t n = 0;
        for (std::size_t at = text.find(request); at != std::string::npos; at = text.find(request, at + 1)) ++n;
        return n;
    }
    // How many synthetic events (XTEST FakeInput) were logged: xtrace names no XTEST request,
    // so FakeInput shows as "XTEST-Request(<major>,2)".
    std::size_t fake_inputs() const {
        const std::string text = log();
        std::size_t n = 0;
        for (std::size_t at = text.find("XTEST-Request("); at != std::string::npos;
             at = text.find("XTEST-Request(", at + 1)) {
            const std::size_t close = text.find(')', at);
            if (close != std::string::npos && text.compare(close - 2, 2, ",2") == 0) ++n;
        }
        return n;
    }

private:
    TempDir log_{"brind-xtrace"};
    std::unique_ptr<process::Child> child_;
    std::string fake_, socket_;
    bool ready_ = false;
};

// The test window program on a display; its window id once it printed it.
class XClient {
public:
    XClient(const std::string& display, std::vector<std::string> args, std::string program = k_desktop_window) {
        process::SpawnOptions o;
        o.argv = {std::move(program)};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env_set = {{"DISPLAY", display}};
        o.out = process::SpawnOptions::Stdio::pipe;
        o.err = process::SpawnOptions::Stdio::null;
        o.kill_on_parent_death = true;
        auto child = process::spawn(std::move(o));
        if (!child) return;
        child_ = std::move(*child);
        out_ = child_->take_stdout();
        const std::string id = read_line(out_.get());
        if (!id.empty()) window_ = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
    }
    std::uint32_t window() const { return window_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // SIGSTOP takes effect after kill() returns: the stop waits until the process shows as
    // stopped, so a check right after it never sees a window still running.
    void stop() {
        ::kill(pid(), SIGSTOP);
        EXPECT_TRUE(brind::testing::eventually([&] {
            const std::string stat = files::read_file("/proc/" + std::to_string(pid()) + "/stat").value_or("");
            const auto close = stat.rfind(')');
            return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
        }));
    }
    void resume() { ::kill(pid(), SIGCONT); }
    void kill() {
        if (child_) {
            resume();
            child_->kill_group();
            (void)child_->wait();
        }
    }

private:
    std::unique_ptr<process::Child> child_;
    process::UniqueFd out_;
    std::uint32_t window_ = 0;
};

// A window id as the X tools write it.
inline std::string hex(std::uint32_t window) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", window);
    return id;
}

// The standard output of an X tool (xprop, xwininfo, wmctrl, xdotool) run on `display`.
inline std::string x_tool(const std::string& display, std::vector<std::string> argv) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = {{"DISPLAY", display}};
    auto out = process::run(std::move(o), std::chrono::seconds(30), nullptr);
    return out ? out->out : std::string();
}

// Points this process's shared connection at `display` (opened afresh on next use) in an X11
// session, and forgets a pointer this process hid on the display before.
class UseDisplay {
public:
    explicit UseDisplay(const std::string& display) {
        env_.set("DISPLAY", display.empty() ? nullptr : display.c_str());
        env_.set("WAYLAND_DISPLAY", nullptr);
        env_.set("XDG_SESSION_TYPE", "x11");
        desktop::detail::reset_x11_connection_for_tests();
        desktop::detail::reset_cursor_state_for_tests();
        desktop::detail::reset_capture_for_tests();
    }
    ~UseDisplay() {
        desktop::detail::reset_x11_connection_for_tests();
        desktop::detail::reset_cursor_state_for_tests();
        desktop::detail::reset_capture_for_tests();
    }
    ScopedEnv& env() { return env_; }

private:
    ScopedEnv env_;
};

// The shared connection, failing the test when it does not open.
inline const desktop::X11Connection& shared_x() {
    auto x = desktop::x11_connection();
    EXPECT_TRUE(x) << (x ? "" : x.error().message());
    static desktop::X11Connection none;
    return x ? **x : none;
}

}  // namespace brind::testing
