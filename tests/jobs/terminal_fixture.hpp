#pragma once
// What the terminal tests share: a fresh terminal table, a scratch HOME with a fixture
// `devin` (a script of the shell under test that prints its arguments and answers lines),
// a fixed login PATH, and a recording of the events the page would get.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "jobs/terminal_programs.hpp"
#include "jobs/terminal_sessions.hpp"

namespace brind::jobs::testing_support {

// Shared with the reader threads, which may outlive the test that started them.
class RecordedEvents : public std::enable_shared_from_this<RecordedEvents> {
public:
    TerminalEvents sink() {
        return [self = shared_from_this()](const std::string& event, const std::string& payload) {
            std::lock_guard lock(self->mutex_);
            self->events_.emplace_back(event, payload);
        };
    }
    // The text of every term-data of terminal `id`, in order.
    std::string screen(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [event, payload] : events_) {
            if (event != "term-data") continue;
            const auto data = nlohmann::json::parse(payload);
            if (data["id"] == id) out += data["data"].get<std::string>();
        }
        return out;
    }
    std::vector<std::string> pieces(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [event, payload] : events_) {
            if (event != "term-data") continue;
            const auto data = nlohmann::json::parse(payload);
            if (data["id"] == id) out.push_back(data["data"].get<std::string>());
        }
        return out;
    }
    int exits(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [event, payload] : events_) n += event == "term-exit" && payload == std::to_string(id);
        return n;
    }
    bool shows(std::uint32_t id, std::string_view piece) const {
        return brind::testing::eventually([&] { return screen(id).find(piece) != std::string::npos; });
    }
    bool exited(std::uint32_t id) const {
        return brind::testing::eventually([&] { return exits(id) > 0; });
    }
    std::vector<std::pair<std::string, std::string>> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
}

// A devin that prints its arguments, its folder and its pid, then answers lines: "size"
// prints the terminal size, "exit" ends it, anything else comes back as "got:{line}".
inline std::string answering_devin(const std::string& shell) {
    return "#!" + shell +
           "\n"
           "echo \"args:$#\"; for a in \"$@\"; do echo \"arg:$a\"; done\n"
           "echo \"cwd:$(pwd)\"; echo \"pid:$$\"; echo ready\n"
           "while read -r line; do\n"
           "  case \"$line\" in size) stty size ;; exit) exit 0 ;; *) echo \"got:$line\" ;; esac\n"
           "done\n";
}

class TerminalTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().c_str());
        env_.set("NVM_DIR", nullptr);
        env_.set("NPM_CONFIG_PREFIX", nullptr);
        set_login_shell_path_for_tests("/usr/bin:/bin");
        reset_terminals_for_tests();
        install_devin(answering_devin(GetParam()));
    }
    void TearDown() override { reset_terminals_for_tests(); }

    void install_devin(const std::string& body) { write_script(home_.path() / ".local" / "bin" / "devin", body); }

    Result<std::uint32_t> open(commands::TermOpenRequest request) {
        return commands::open_terminal(*host_, request, 1'700'000'000'123ULL);
    }
    std::uint32_t open_devin(std::uint16_t cols = 80, std::uint16_t rows = 24) {
        auto id = open({.kind = "devin", .cols = cols, .rows = rows});
        EXPECT_TRUE(id) << id.error().long_form();
        if (id) {
            EXPECT_TRUE(events_.shows(*id, "ready"));
        }
        return id ? *id : 0;
    }
    pid_t pid_of(std::uint32_t id) {
        const std::string s = events_.screen(id);
        return std::stoi(s.substr(s.find("pid:") + 4));
    }

    brind::testing::ScopedEnv env_;
    brind::testing::TempDir home_{"brind-term-home"};
    std::shared_ptr<RecordedEvents> recorded_ = std::make_shared<RecordedEvents>();
    RecordedEvents& events_ = *recorded_;
    std::shared_ptr<commands::TerminalHost> host_ = make_terminal_host(recorded_->sink());
};

}  // namespace brind::jobs::testing_support
