#pragma once
// A session bus of the test's own for a program the test starts.
#include "app/page_session.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace brind::page_testing {

// A session bus of the test's own, without service activation, so that no real keyring
// starts on it and the test decides who answers as the secret service.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
        const auto config = dir / "bus.conf";
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=" + socket_.string() + "</listen>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        brind::process::SpawnOptions opts;
        opts.argv = {"dbus-daemon", "--nofork", "--config-file=" + config.string()};
        auto child = brind::process::spawn(opts);
        if (child) daemon_ = std::move(*child);
        WebDriver::wait_until([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(20));
    }
    ~PrivateBus() {
        if (daemon_) brind::process::kill_process_group(*daemon_);
    }
    std::string address() const { return "unix:path=" + socket_.string(); }
    bool up() const { return daemon_ && std::filesystem::exists(socket_); }

private:
    std::filesystem::path socket_;
    std::unique_ptr<brind::process::Child> daemon_;
};

}  // namespace brind::page_testing
