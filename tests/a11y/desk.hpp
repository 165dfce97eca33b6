#pragma once
// The desktop the accessibility tests run on: an X server and window manager of their own and a
// private session bus whose accessibility service starts on demand, shared by every case of the
// executable; and the peers (a real GTK window, the crafted application) started on it.

#include "a11y/atspi.hpp"
#include "a11y/walk.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace a11y_test {

struct Desk {
    std::string display;      // ":N"
    std::string bus_address;  // the private session bus
    std::string failure;      // why the desk could not start (the cases skip with it)
};

// Started on first use and kept for the life of the process; DISPLAY and
// DBUS_SESSION_BUS_ADDRESS point at it from then on.
const Desk& desk();

// Skips the current case when the desk is not there.
#define A11Y_NEED_DESK()                                                    \
    do {                                                                    \
        if (!::a11y_test::desk().failure.empty())                           \
            GTEST_SKIP() << "no test desktop: " << ::a11y_test::desk().failure; \
    } while (0)

// A peer program that prints JSON lines; its first line holds "ready" (the X window id) and
// "pid". It is killed with its group when dropped.
class Peer {
public:
    static std::unique_ptr<Peer> start(std::vector<std::string> argv, std::string& failure);
    ~Peer();

    std::uint32_t window() const { return window_; }
    std::uint32_t pid() const { return pid_; }
    const std::string& ready_line() const { return ready_; }
    // Waits for a line holding `needle`; the line, or nothing after `limit`.
    std::optional<std::string> wait_line(const std::string& needle,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every line read so far.
    const std::string& seen() const { return seen_; }

private:
    std::unique_ptr<brind::process::Child> child_;
    brind::process::UniqueFd out_;
    std::string seen_;
    std::size_t consumed_ = 0;
    std::string ready_;
    std::uint32_t window_ = 0;
    std::uint32_t pid_ = 0;
};

// The accessible application of process `pid`, once it is listed on the bus with at least one
// top-level object named `frame_name`.
bool wait_for_application(std::uint32_t pid, const std::string& frame_name,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// A suite's peer: the GTK test window titled `title` (with `extra` arguments), started on the
// desk and listed on the bus; nothing, with `failure` set, when either did not happen.
std::unique_ptr<Peer> start_listed_window(const std::string& title, std::vector<std::string> extra,
                                          std::string& failure);

// The bus name of the accessible application of process `pid`; empty when it is not listed.
std::string application_bus_name(const brind::a11y::AtspiConnection& connection, std::uint32_t pid);
// A call of the crafted application's own interface: Reset(), Release(), or Count(member,
// path prefix), whose answer is given (0 for the others).
std::uint32_t crafted_call(const brind::a11y::AtspiConnection& connection, const std::string& bus_name,
                           std::string_view member, std::string_view counted = {}, std::string_view prefix = {});

// Facts of the test desk with the test process as "this process".
brind::a11y::DesktopFacts desk_facts();

// Open descriptors of this process.
std::size_t open_descriptor_count();

// The program paths CMake passes in.
std::string a11y_window_path();
std::string crafted_app_path();

}  // namespace a11y_test
