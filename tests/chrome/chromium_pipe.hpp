#pragma once
// The real Chromium (with the product's extension loaded, or none), observed through the
// DevTools protocol over --remote-debugging-pipe: commands go to the browser's descriptor 3 and
// its answers and events come back on descriptor 4, each message a JSON text ended by a NUL
// byte. No TCP port is opened. Events met while waiting for an answer are kept for `events`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brind::chrome_test {

class ChromiumPipe {
public:
    // Starts `browser` (a script that ends in exec of Chromium) in a process group of its own;
    // an empty `extension` loads none. `headed` shows its windows on the DISPLAY it inherits,
    // as a user's browser runs.
    ChromiumPipe(const std::filesystem::path& browser, const std::filesystem::path& profile,
                 const std::filesystem::path& extension, const std::vector<std::string>& extra = {}, bool headed = false) {
        int to_browser[2], from_browser[2];
        if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {browser.string(),
                                          headed ? "--ozone-platform=x11" : "--headless=new",
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-gpu",
                                          "--disable-features=DisableLoadExtensionCommandLineSwitch",
                                          "--remote-debugging-pipe",
                                          "--user-data-dir=" + profile.string()};
        if (!extension.empty()) args.push_back("--load-extension=" + extension.string());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("about:blank");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Lift both ends above 4 first: a pipe end that already is 3 or 4 would keep its
            // close-on-exec flag through dup2 onto itself, or be overwritten by the other one.
            const int commands = ::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
            const int answers = ::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
            ::dup2(commands, 3);
            ::dup2(answers, 4);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        out_ = to_browser[1];
        in_ = from_browser[0];
    }
    ~ChromiumPipe() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    ChromiumPipe(const ChromiumPipe&) = delete;
    ChromiumPipe& operator=(const ChromiumPipe&) = delete;

    bool started() const { return pid_ > 0 && in_ >= 0; }

    // Sends one command and waits for its answer (its `result`, or the error object).
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        const std::string& session = {}, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const int id = ++next_id_;
        nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        std::string text = message.dump();
        text.push_back('\0');
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
            if (n <= 0) return {{"error", "the pipe is closed"}};
            done += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto next = read_message(deadline)) {
            if (next->value("id", -1) == id) return next->contains("error") ? *next : (*next)["result"];
            if (next->contains("method")) events_.push_back(std::move(*next));
        }
        return {{"error", "no answer to " + method}};
    }

    // The page targets, each with its targetId and url.
    std::vector<nlohmann::json> pages() {
        std::vector<nlohmann::json> out;
        const auto targets = call("Target.getTargets");
        if (!targets.contains("targetInfos")) return out;
        for (const auto& t : targets["targetInfos"])
            if (t.value("type", "") == "page") out.push_back(t);
        return out;
    }

    // The page whose url holds `needle`; none when there is no such page.
    std::optional<nlohmann::json> page_with(const std::string& needle) {
        for (auto& p : pages())
            if (p.value("url", "").find(needle) != std::string::npos) return p;
        return std::nullopt;
    }

    // A flat session on a target, for commands sent to that page.
    std::string attach(const std::string& target_id) {
        const auto attached = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
        return attached.value("sessionId", "");
    }

    // Evaluates `expression` in the page of `session`; the value.
    nlohmann::json evaluate(const std::string& session, const std::string& expression) {
        const auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
        if (!r.contains("result")) return r;
        return r["result"].value("value", nlohmann::json());
    }

    // The events met so far (each with its method, params and sessionId), handed over once.
    std::vector<nlohmann::json> events() { return std::exchange(events_, {}); }

private:
    std::optional<nlohmann::json> read_message(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto end = buffer_.find('\0'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto value = nlohmann::json::parse(text, nullptr, false);
                if (!value.is_discarded()) return value;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int next_id_ = 0;
    std::string buffer_;
    std::vector<nlohmann::json> events_;
};

}  // namespace brind::chrome_test
