#pragma once
// What the link tests share: a scratch data folder, the program started in host mode as the
// browser would start it, and a stand-in application that speaks the socket's hello itself.

#include "chrome/extension_ids.hpp"
#include "chrome/frames.hpp"
#include "chrome/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace brind::chrome_test {

inline constexpr std::chrono::seconds k_frame_wait{20};

// The data folder the program works out from XDG_DATA_HOME=`xdg`.
inline std::filesystem::path data_folder_of(const std::filesystem::path& xdg) {
    return xdg / "com.tessevarn.brindlemarsh";
}

inline std::string dev_origin() { return chrome::extension_origin(chrome::built_in_extension_ids().front()); }

// The program in host mode, its standard streams in the test's hands.
class HostChild {
public:
    HostChild(const std::filesystem::path& xdg, std::vector<std::string> args = {dev_origin()}) {
        process::SpawnOptions options;
        options.argv = {BRIND_EXE};
        for (auto& a : args) options.argv.push_back(std::move(a));
        options.env_set = {{"XDG_DATA_HOME", xdg.string()}, {"BRIND_CHROME_RECONNECT_MS", "100"}};
        options.in = process::SpawnOptions::Stdio::pipe;
        options.out = process::SpawnOptions::Stdio::pipe;
        options.err = process::SpawnOptions::Stdio::inherit;
        options.kill_on_parent_death = true;
        auto child = process::spawn(std::move(options));
        EXPECT_TRUE(child) << (child ? "" : child.error().long_form());
        if (!child) return;
        child_ = std::move(*child);
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
    }

    void send(std::string_view body) { ASSERT_TRUE(chrome::write_frame_bytes(in_.get(), chrome::encode_frame(body))); }
    void send_raw(std::string_view bytes) { (void)chrome::write_frame_bytes(in_.get(), bytes); }
    void close_stdin() { in_.reset(); }
    void close_stdout() { out_.reset(); }

    // The next frame the host writes for the extension; none when nothing came within `wait`
    // or the stream ended.
    std::optional<std::string> next_frame(std::chrono::milliseconds wait = k_frame_wait) {
        auto read = chrome::read_frame(out_.get(), chrome::k_max_frame_bytes, std::chrono::steady_clock::now() + wait);
        if (auto* body = std::get_if<std::string>(&read)) return std::move(*body);
        return std::nullopt;
    }

    // The exit status, once the host has ended (within a generous limit).
    std::optional<int> exit_code() {
        auto status = child_->wait_until(std::chrono::steady_clock::now() + k_frame_wait, nullptr);
        if (!status || !*status) return std::nullopt;
        return (*status)->code;
    }

    pid_t pid() const { return child_->pid(); }

private:
    std::unique_ptr<process::Child> child_;
    process::UniqueFd in_, out_;
};

// A connected client of a socket path, for the tests that knock on the listener themselves.
inline process::UniqueFd connect_to(const std::filesystem::path& path) {
    process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

inline std::string hello(const std::string& token, const std::string& origin) {
    return chrome::link_json({{"hello", token}, {"origin", origin}});
}

// A stand-in application: it binds the socket and writes the secret as the listener does,
// accepts one host at a time and answers its hello, and then lets the test speak frames.
class StandInApp {
public:
    explicit StandInApp(const std::filesystem::path& data) : data_(data) {
        std::filesystem::create_directories(data);
        token_ = "ab" + std::string(62, '0');
        EXPECT_TRUE(files::write_file_atomically(data / chrome::k_token_file, token_, 0600));
        listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = data / chrome::k_socket_file;
        std::filesystem::remove(path);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_.get(), 8), 0);
    }

    // Accepts the next host and checks its hello; false when none said it right.
    bool accept_host() {
        host_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!host_) return false;
        auto first = chrome::read_frame(host_.get(), 4096, std::chrono::steady_clock::now() + k_frame_wait);
        auto* body = std::get_if<std::string>(&first);
        if (!body || *body != hello(token_, dev_origin())) return false;
        return bool(chrome::write_frame_bytes(host_.get(), chrome::encode_frame(R"({"hello":"ok"})")));
    }

    void send(std::string_view body) { ASSERT_TRUE(chrome::write_frame_bytes(host_.get(), chrome::encode_frame(body))); }
    void send_raw(std::string_view bytes) { ASSERT_TRUE(chrome::write_frame_bytes(host_.get(), bytes)); }
    std::optional<std::string> next_frame() {
        auto read = chrome::read_frame(host_.get(), chrome::k_max_frame_bytes, std::chrono::steady_clock::now() + k_frame_wait);
        if (auto* body = std::get_if<std::string>(&read)) return std::move(*body);
        return std::nullopt;
    }
    void drop_host() { host_.reset(); }

private:
    std::filesystem::path data_;
    std::string token_;
    process::UniqueFd listen_, host_;
};

// The lines the listener wrote to its log.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

}  // namespace brind::chrome_test
