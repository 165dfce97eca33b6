#pragma once
// The peers of the synthetic-input cases: the input recorder window (its JSON lines gathered
// by a reader thread), the keys the server holds down and the buttons it holds pressed
// (python3-xlib), the keyboard map as xmodmap prints it, and a clock whose sleeps a case can
// hook to act at an exact point of an input sequence.

#include "desktop/display/synthetic_input.hpp"
#include "platform/clock.hpp"
#include "desktop/x_fixture.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <thread>

namespace brind::testing {

inline const std::string k_input_recorder = std::string(BRIND_BINARY_DIR) + "/tests/programs/input_recorder";

class InputRecorder {
public:
    explicit InputRecorder(const std::string& display, std::vector<std::string> args = {}) {
        process::SpawnOptions o;
        // Ahead of the builds beside it where it may be (as root): a client descheduled for
        // longer than the spare keycodes stay bound reads them cleared.
        o.argv = {"nice", "-n", "-10", k_input_recorder};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env_set = {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"GTK_A11Y", "none"}, {"NO_AT_BRIDGE", "1"}};
        o.in = o.out = process::SpawnOptions::Stdio::pipe;
        o.err = process::SpawnOptions::Stdio::null;
        o.kill_on_parent_death = true;
        auto child = process::spawn(std::move(o));
        if (!child) return;
        child_ = std::move(*child);
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        const std::string id = read_line(out_.get());
        if (!id.empty()) window_ = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
        reader_ = std::thread([this] {
            // Read in large pieces: a reader that takes a byte at a time fills the pipe, and
            // the recorder then stalls behind the keys it is sent.
            std::string pending;
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
                if (n <= 0) return;
                pending.append(chunk, static_cast<std::size_t>(n));
                std::size_t start = 0;
                for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                    take(std::string_view(pending).substr(start, end - start));
                pending.erase(0, start);
            }
        });
    }
    ~InputRecorder() {
        if (child_) {
            child_->kill_group();
            (void)child_->wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    std::uint32_t window() const { return window_; }
    std::size_t mark() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The events from `from` on, of one type ("key", "button", "motion") or all.
    std::vector<nlohmann::json> events(std::size_t from = 0, std::string_view type = {}) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (std::size_t i = from; i < events_.size(); ++i)
            if (type.empty() || events_[i].value("type", "") == type) out.push_back(events_[i]);
        return out;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_text(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return eventually([&] { return text() == expected; }, limit);
    }
    // Empties the entry and waits until it reports so.
    bool clear() {
        static constexpr char k_clear[] = "clear\n";
        if (::write(in_.get(), k_clear, sizeof k_clear - 1) < 0) return false;
        return wait_text("");
    }

private:
    void take(std::string_view line) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard lock(mutex_);
        if (event.is_object() && event.value("type", "") == "text")
            text_ = event.value("text", "");
        else
            events_.push_back(std::move(event));
    }

    std::unique_ptr<process::Child> child_;
    process::UniqueFd in_, out_;
    std::uint32_t window_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<nlohmann::json> events_;
    std::string text_ = "\x01";  // nothing reported yet
};

// A suite whose cases share one server (with openbox), this process's connection to it and
// one recorder window: Suite::recorder_geometry() places the window.
template <class Suite>
class OnRecorderDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new XServer();
        use_ = new UseDisplay(server_->display());
        recorder_ = new InputRecorder(server_->display(), {"--geometry", Suite::recorder_geometry()});
    }
    static void TearDownTestSuite() {
        delete recorder_;
        delete use_;
        delete server_;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->ready());
        ASSERT_NE(recorder_->window(), 0u);
    }
    static const std::string& display() { return server_->display(); }
    static InputRecorder& recorder() { return *recorder_; }

    inline static XServer* server_ = nullptr;
    inline static UseDisplay* use_ = nullptr;
    inline static InputRecorder* recorder_ = nullptr;
};

// The keycodes the server holds down, and whether any pointer button is pressed.
inline std::string keys_down(const std::string& display) {
    return x_tool(display, {"/usr/bin/python3", "-c",
                            "from Xlib.display import Display\n"
                            "d = Display()\n"
                            "m = d.query_keymap()\n"
                            "print(' '.join(str(i * 8 + b) for i, v in enumerate(m) for b in range(8) if v >> b & 1))\n"});
}
inline std::string buttons_down(const std::string& display) {
    return x_tool(display, {"/usr/bin/python3", "-c",
                            "from Xlib.display import Display\n"
                            "d = Display()\n"
                            "p = d.screen().root.query_pointer()\n"
                            "print(p.mask & 0x1f00)\n"});
}
inline std::string key_map(const std::string& display) { return x_tool(display, {"xmodmap", "-pke"}); }
inline void xmodmap(const std::string& display, const std::string& expression) {
    (void)x_tool(display, {"xmodmap", "-e", expression});
}

// A system clock whose sleeps first tell the case how long they are.
class HookedClock : public runtime::Clock {
public:
    std::function<void(std::chrono::milliseconds)> on_sleep;
    bool sleep_for(std::chrono::milliseconds duration, const runtime::CancelFlag* cancel) const override {
        if (on_sleep) on_sleep(duration);
        return Clock::sleep_for(duration, cancel);
    }
};

class UseClock {
public:
    explicit UseClock(const runtime::Clock& clock) { runtime::set_clock_for_tests(&clock); }
    ~UseClock() { runtime::set_clock_for_tests(nullptr); }
};

}  // namespace brind::testing
