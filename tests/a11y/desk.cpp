#include "a11y/desk.hpp"

#include <gtest/gtest.h>

#include "a11y/xcb_facts.hpp"
#include "fixtures/eventually.hpp"
#include "platform/dbus.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace a11y_test {

namespace {

namespace process = brind::process;

// Reads one line from `fd` within `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

bool on_path(const std::string& program) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

struct Started {
    Desk desk;
    std::vector<std::unique_ptr<process::Child>> children;
};

std::unique_ptr<process::Child> spawn_quiet(std::vector<std::string> argv, bool pipe_out) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    o.out = pipe_out ? process::SpawnOptions::Stdio::pipe : process::SpawnOptions::Stdio::null;
    o.err = process::SpawnOptions::Stdio::null;
    o.kill_on_parent_death = true;
    o.end_at_exit = true;
    auto child = process::spawn(std::move(o));
    return child ? std::move(*child) : nullptr;
}

void start_desk(Started& s) {
    Desk& d = s.desk;
    for (const char* p : {"Xvfb", "openbox", "dbus-daemon"})
        if (!on_path(p)) {
            d.failure = std::string(p) + " is not installed";
            return;
        }
    if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
        d.failure = "at-spi2-core is not installed";
        return;
    }
    auto x = spawn_quiet({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                         true);
    if (!x) return void(d.failure = "Xvfb did not start");
    process::UniqueFd x_out = x->take_stdout();
    auto number = read_line(x_out.get(), std::chrono::seconds(30));
    s.children.push_back(std::move(x));
    if (!number || number->empty()) return void(d.failure = "Xvfb gave no display number");
    d.display = ":" + *number;
    setenv("DISPLAY", d.display.c_str(), 1);

    char dir_template[] = "/tmp/brind-a11y-XXXXXX";
    if (!mkdtemp(dir_template)) return void(d.failure = "no scratch folder");
    const std::string dir = dir_template;
    // The bus's folder goes with the test program: every run would otherwise leave one behind.
    static std::string scratch;
    scratch = dir;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    {
        std::ofstream conf(dir + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir="
             << dir
             << "</listen><standard_session_servicedirs/><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    auto bus = spawn_quiet({"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf", "--print-address=1"}, true);
    if (!bus) return void(d.failure = "dbus-daemon did not start");
    process::UniqueFd bus_out = bus->take_stdout();
    auto address = read_line(bus_out.get(), std::chrono::seconds(30));
    s.children.push_back(std::move(bus));
    if (!address || address->empty()) return void(d.failure = "dbus-daemon gave no address");
    d.bus_address = *address;
    setenv("DBUS_SESSION_BUS_ADDRESS", d.bus_address.c_str(), 1);
    // GTK's bridge would look for the accessibility bus of another desktop on the root window.
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");

    auto wm = spawn_quiet({"openbox", "--sm-disable"}, false);
    if (!wm) return void(d.failure = "openbox did not start");
    s.children.push_back(std::move(wm));

    // The peers' bridges only start when the desktop says accessibility is on.
    auto session = brind::dbus::Connection::open_address(d.bus_address);
    if (!session) return void(d.failure = "the private bus cannot be reached");
    auto m = brind::dbus::Message::method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
    brind::dbus::Writer w(m);
    w.string("org.a11y.Status").string("IsEnabled").open_variant("b").boolean(true).close();
    if (!(*session)->call(m, w, std::chrono::seconds(30)))
        return void(d.failure = "the accessibility bus service did not start");
    if (!brind::testing::eventually(
            [] { return brind::a11y::connect_accessibility_bus().has_value(); }, std::chrono::seconds(30)))
        d.failure = "the accessibility bus does not answer";
}

}  // namespace

const Desk& desk() {
    static Started* started = [] {
        auto* s = new Started;
        start_desk(*s);
        return s;
    }();
    return started->desk;
}

std::unique_ptr<Peer> Peer::start(std::vector<std::string> argv, std::string& failure) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    o.err = process::SpawnOptions::Stdio::null;
    o.kill_on_parent_death = true;
    o.end_at_exit = true;
    auto child = process::spawn(std::move(o));
    if (!child) {
        failure = child.error().long_form();
        return nullptr;
    }
    std::unique_ptr<Peer> peer(new Peer);
    peer->child_ = std::move(*child);
    peer->out_ = peer->child_->take_stdout();
    auto ready = peer->wait_line("\"ready\"", std::chrono::seconds(30));
    if (!ready) {
        failure = "the peer never said it was ready";
        return nullptr;
    }
    auto number_after = [&](const std::string& key) -> std::uint32_t {
        auto at = ready->find("\"" + key + "\":");
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(ready->c_str() + at + key.size() + 3, nullptr, 10));
    };
    peer->ready_ = *ready;
    peer->window_ = number_after("ready");
    peer->pid_ = number_after("pid");
    return peer;
}

Peer::~Peer() {
    if (child_) process::kill_process_group(*child_);
}

std::optional<std::string> Peer::wait_line(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (;;) {
            auto nl = seen_.find('\n', consumed_);
            if (nl == std::string::npos) break;
            std::string line = seen_.substr(consumed_, nl - consumed_);
            consumed_ = nl + 1;
            if (line.find(needle) != std::string::npos) return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_.get(), buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        seen_.append(buf, static_cast<std::size_t>(n));
    }
}

std::unique_ptr<Peer> start_listed_window(const std::string& title, std::vector<std::string> extra,
                                          std::string& failure) {
    std::vector<std::string> argv{a11y_window_path(), "--title", title};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = Peer::start(std::move(argv), failure);
    if (peer && !wait_for_application(peer->pid(), title)) {
        failure = "the peer never joined the bus";
        peer.reset();
    }
    return peer;
}

bool wait_for_application(std::uint32_t pid, const std::string& frame_name, std::chrono::milliseconds limit) {
    auto conn = brind::a11y::connect_accessibility_bus();
    if (!conn) return false;
    const brind::a11y::AccessibleRef root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    return brind::testing::eventually(
        [&] {
            for (const auto& app : brind::a11y::atspi_children(*conn, root)) {
                auto m = brind::dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID");
                brind::dbus::Writer w(m);
                w.string(app.bus_name);
                auto reply = conn->raw().call(m, w, std::chrono::seconds(2));
                if (!reply) continue;
                brind::dbus::Reader r(*reply);
                auto p = r.uint32();
                if (!p || *p != pid) continue;
                for (const auto& top : brind::a11y::atspi_children(*conn, app))
                    if (brind::a11y::atspi_name(*conn, top) == frame_name) return true;
            }
            return false;
        },
        limit);
}

std::string application_bus_name(const brind::a11y::AtspiConnection& c, std::uint32_t pid) {
    const brind::a11y::AccessibleRef root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    for (const auto& app : brind::a11y::atspi_children(c, root)) {
        auto reply = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", [&](brind::dbus::Writer& w) { w.string(app.bus_name); });
        if (!reply) continue;
        brind::dbus::Reader r(*reply);
        auto app_pid = r.uint32();
        if (app_pid && *app_pid == pid) return app.bus_name;
    }
    return {};
}

std::uint32_t crafted_call(const brind::a11y::AtspiConnection& c, const std::string& bus_name, std::string_view member,
                           std::string_view counted, std::string_view prefix) {
    auto m = brind::dbus::Message::method_call(bus_name, "/org/brind/crafted", "org.brind.Crafted", member);
    brind::dbus::Writer w(m);
    const bool counting = member == "Count";
    if (counting) w.string(counted).string(prefix);
    auto r = c.raw().call(m, w, std::chrono::seconds(5));
    EXPECT_TRUE(r.has_value()) << member;
    if (!r || !counting) return 0;
    brind::dbus::Reader rd(*r);
    return rd.uint32().value_or(0);
}

brind::a11y::DesktopFacts desk_facts() { return xcb_desktop_facts(static_cast<std::uint32_t>(getpid())); }

std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string a11y_window_path() { return BRIND_A11Y_WINDOW; }
std::string crafted_app_path() { return BRIND_SOURCE_DIR + "/tests/a11y/crafted_app.py"; }

}  // namespace a11y_test
