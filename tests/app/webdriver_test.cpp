// End to end: WebKitWebDriver starts the real program for automation, and the real page
// invokes commands through the real command channel.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace brind;
using nlohmann::json;

namespace {

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class WebDriverSession : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed";
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        home_ = fs::temp_directory_path() / ("brind-wd-" + std::to_string(getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);

        port_ = free_port();
        process::SpawnOptions opts;
        opts.argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)};
        opts.env_set = {{"XDG_DATA_HOME", (home_ / "data").string()},
                        {"XDG_CONFIG_HOME", (home_ / "config").string()},
                        {"XDG_CACHE_HOME", (home_ / "cache").string()},
                        {"ASAN_OPTIONS", "detect_leaks=0"},
                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
        opts.out = process::SpawnOptions::Stdio::Inherit;
        opts.err = process::SpawnOptions::Stdio::Inherit;
        auto child = process::spawn(opts);
        ASSERT_TRUE(child) << child.error().long_form();
        driver_ = std::move(*child);

        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            auto r = client_->Get("/status");
            up = r && r->status == 200;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(up) << "WebKitWebDriver did not come up";

        json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions", {{"binary", BRIND_EXE}, {"args", {"--automation"}}}}}}}}};
        auto r = client_->Post("/session", caps.dump(), "application/json");
        ASSERT_TRUE(r) << "no answer to POST /session";
        ASSERT_EQ(r->status, 200) << r->body;
        session_ = json::parse(r->body)["value"]["sessionId"].get<std::string>();

        // Wait until the page's bridge is there.
        bool ready = false;
        for (int i = 0; i < 300 && !ready; ++i) {
            auto v = execute_sync("return !!(window.__brind && window.__brind.invoke) && document.readyState === 'complete';");
            ready = v.is_boolean() && v.get<bool>();
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(ready) << "the page's command bridge never appeared";
    }

    void TearDown() override {
        if (client_ && !session_.empty()) client_->Delete("/session/" + session_);
        if (driver_) process::kill_process_group(*driver_);
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }

    json execute_sync(const std::string& script) {
        json body = {{"script", script}, {"args", json::array()}};
        auto r = client_->Post("/session/" + session_ + "/execute/sync", body.dump(), "application/json");
        if (!r || r->status != 200) return json();
        return json::parse(r->body)["value"];
    }

    // Invokes a command from the page; answers {"ok": true, "value": ...} or {"ok": false, "error": ...}.
    json invoke(const std::string& name, const json& args) {
        const char* script = R"JS(
            const done = arguments[arguments.length - 1];
            window.__brind.invoke(arguments[0], arguments[1]).then(
                (v) => done({ ok: true, value: v === undefined ? null : v }),
                (e) => done({ ok: false, error: (e instanceof Error) ? e.message : e }));
        )JS";
        json body = {{"script", script}, {"args", {name, args}}};
        auto r = client_->Post("/session/" + session_ + "/execute/async", body.dump(), "application/json");
        if (!r) return {{"transport", "no answer"}};
        if (r->status != 200) return {{"transport", r->body}};
        return json::parse(r->body)["value"];
    }

    fs::path home_;
    int port_ = 0;
    std::unique_ptr<process::Child> driver_;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

}  // namespace

TEST_F(WebDriverSession, PageInvokesCommandsOfTheRealProgram) {
    EXPECT_EQ(invoke("started_in_tray", json::object()), (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(invoke("connectors_cancel_sign_in", json::object()), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("no_such_command", json::object()),
              (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(invoke("open_project", json::object()),
              (json{{"ok", false},
                    {"error", "invalid args `path` for command `open_project`: command open_project missing required key path"}}));
    EXPECT_EQ(invoke("set_prompt_suggestions", {{"on", "yes"}}),
              (json{{"ok", false},
                    {"error", "invalid args `on` for command `set_prompt_suggestions`: invalid type: string \"yes\", expected a boolean"}}));
}
