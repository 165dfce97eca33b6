// Automation end to end: WebKitWebDriver starts a small program built on the shell with
// --automation, is handed window "main"'s web view, and runs scripts in the real page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* k_driver = "/usr/bin/WebKitWebDriver";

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

}  // namespace

TEST(ShellWebDriver, DriverRunsScriptsInThePageOfAnAutomatedShell) {
    if (!fs::exists(k_driver)) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";

    fs::path home = fs::temp_directory_path() / ("brind-shell-wd-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    int port = free_port();
    std::string port_arg = "--port=" + std::to_string(port);
    const char* argv[] = {k_driver, port_arg.c_str(), nullptr};
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "XDG_DATA_HOME", (home / "data").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CACHE_HOME", (home / "cache").c_str(), TRUE);
    env = g_environ_setenv(env, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    GPid pid = 0;
    GError* error = nullptr;
    // In its own process group, so that the driver and the program it starts end together.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD,
                              [](gpointer) { setpgid(0, 0); }, nullptr, &pid, &error))
        << (error ? error->message : "");
    g_strfreev(env);
    struct Reap {
        GPid pid;
        ~Reap() {
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < end;) {
        auto r = client.Get("/status");
        up = r && r->status == 200;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "WebKitWebDriver did not come up";

    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", BRIND_SHELL_TEST_APP}, {"args", {"--automation"}}}}}}}}};
    auto created = client.Post("/session", caps.dump(), "application/json");
    ASSERT_TRUE(created) << "no answer to POST /session";
    ASSERT_EQ(created->status, 200) << created->body;
    std::string session = json::parse(created->body)["value"]["sessionId"];
    std::string base = "/session/" + session;

    auto execute = [&](const std::string& kind, const std::string& script) {
        json body = {{"script", script}, {"args", json::array()}};
        auto r = client.Post(base + "/execute/" + kind, body.dump(), "application/json");
        return r && r->status == 200 ? json::parse(r->body)["value"] : json{{"failed", r ? r->body : "no answer"}};
    };
    bool ready = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !ready && std::chrono::steady_clock::now() < end;) {
        ready = execute("sync", "return !!(window.__brind && document.readyState === 'complete');") == true;
        if (!ready) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << "the page's bridge never appeared";

    EXPECT_EQ(execute("async", R"(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('ping').then((v) => done({ok: v}), (e) => done({error: e}));)"),
              (json{{"ok", "pong"}}));
    EXPECT_EQ(execute("async", R"(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('nope').then((v) => done({ok: v}), (e) => done({error: e}));)"),
              (json{{"error", "Command nope not found"}}));
    auto title = client.Get(base + "/title");
    ASSERT_TRUE(title);
    EXPECT_EQ(json::parse(title->body)["value"], "Brindlemarsh");
    auto url = client.Get(base + "/url");
    ASSERT_TRUE(url);
    EXPECT_EQ(json::parse(url->body)["value"], "brind://app/index.html");

    client.Delete(base);
    fs::remove_all(home);
}
