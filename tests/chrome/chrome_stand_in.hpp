#pragma once
// A stand-in for the extension behind the real listener: it connects to chrome.sock as the
// native host does, says the hello with this start's token and the development origin, and
// answers every request from a script. The tool tests call the real tools against it.

#include "chrome/chrome_tools.hpp"
#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/listener.hpp"
#include "chrome/requests.hpp"

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chrome/link_harness.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::chrome_test {

// What the extension answers: a result, or an error text.
inline json ok_answer(json result) { return json{{"ok", true}, {"result", std::move(result)}}; }
inline json error_answer(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

// The answer to one request (its action and arguments); none: the request stays unanswered.
using ExtensionScript = std::function<std::optional<json>(const std::string& action, const json& args)>;

class ChromeStandIn {
public:
    explicit ChromeStandIn(ExtensionScript script = {}) : script_(std::move(script)) {
        chrome::reset_chrome_link_state_for_tests();
        chrome::chrome_tab_urls().reset_for_tests();
        listener_ = chrome::serve_chrome_socket({data_, {}, chrome::built_in_extension_ids()});
        EXPECT_TRUE(brind::testing::eventually([&] { return std::filesystem::exists(data_ / chrome::k_token_file); }));
    }
    ~ChromeStandIn() {
        disconnect();
        if (listener_) listener_->stop();
        chrome::reset_chrome_link_state_for_tests();
        chrome::chrome_tab_urls().reset_for_tests();
    }

    // Connects as the host does and waits until the link is up.
    void connect() {
        fd_ = connect_to(data_ / chrome::k_socket_file);
        ASSERT_TRUE(fd_);
        const std::string token = *brind::files::read_file(data_ / chrome::k_token_file);
        ASSERT_TRUE(chrome::write_frame_bytes(fd_.get(), chrome::encode_frame(hello(token, dev_origin()))));
        auto answer = chrome::read_frame(fd_.get(), 4096, std::chrono::steady_clock::now() + k_frame_wait);
        ASSERT_TRUE(std::holds_alternative<std::string>(answer));
        ASSERT_EQ(std::get<std::string>(answer), R"({"hello":"ok"})");
        reader_ = std::thread([this] { serve(); });
        ASSERT_TRUE(brind::testing::eventually([] { return chrome::chrome_link_connected(); }));
    }

    void disconnect() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        fd_.reset();
    }

    void set_script(ExtensionScript script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // Every request so far: {action, args, id, session}.
    std::vector<json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const json& r : requests()) out.push_back(r.value("action", ""));
        return out;
    }
    void forget_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // A call context in a project of its own, for chat `session`.
    tools::ToolContext context(std::string session = "chat-1") const {
        tools::ToolContext ctx;
        ctx.workspace_root = project_;
        ctx.session_id = std::move(session);
        ctx.stop = runtime::make_cancel_token();
        return ctx;
    }
    const std::filesystem::path& project() const { return project_; }

private:
    void serve() {
        for (;;) {
            auto read = chrome::read_frame(fd_.get(), chrome::k_max_frame_bytes);
            auto* body = std::get_if<std::string>(&read);
            if (!body) return;
            const json request = json::parse(*body);
            ExtensionScript script;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                script = script_;
            }
            if (!script) continue;
            auto answer = script(request.value("action", ""), request.value("args", json::object()));
            if (!answer) continue;
            (*answer)["id"] = request["id"];
            (void)chrome::write_frame_bytes(fd_.get(), chrome::encode_frame(answer->dump()));
        }
    }

    brind::testing::TempDir scratch_{"brind-chrome-tools"};
    std::filesystem::path data_ = scratch_.path() / "data";
    std::filesystem::path project_ = [this] {
        auto p = scratch_.path() / "project";
        std::filesystem::create_directories(p);
        return p;
    }();
    std::shared_ptr<chrome::ChromeListener> listener_;
    process::UniqueFd fd_;
    std::thread reader_;
    std::mutex mutex_;
    ExtensionScript script_;
    std::vector<json> requests_;
};

}  // namespace brind::chrome_test
