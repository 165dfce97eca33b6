// The icons of a web search's sites on its finished card, fetched by the real program from
// a stand-in of the icon service. The program only asks public addresses, so it needs a
// process of its own: it runs inside a private network and mount namespace whose loopback
// device carries a public-looking address, whose /etc/hosts sends the icon service's name
// there and whose trust store is the stand-in's certificate. Nothing leaves the namespace.
#include "agent/events/agent_event.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "fixtures/eventually.hpp"

#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace brind::page_testing;
using brind::agent::AgentEvent;

namespace {

constexpr const char* k_inside = "BRIND_TEST_IN_ICON_NETNS";
constexpr const char* k_certs = "BRIND_TEST_ICON_CERTS";
constexpr const char* k_public_address = "192.88.99.7";
constexpr const char* k_icon_service_name = "icons.duckduckgo.com";

std::string icon_card(const std::string& id) { return "document.querySelector('#view-chat [data-tool-id=\"" + id + "\"]')"; }

json icon_texts(WebDriver& wd, const std::string& id) {
    return js(wd, "const c = " + icon_card(id) + "; if (!c) return null;"
                  "return [...c.querySelectorAll('img.tool-site-icon')].map((i) => i.alt);");
}

std::string search_detail(const std::vector<std::string>& hosts) {
    json results = json::array();
    for (const auto& host : hosts) results.push_back({{"title", "About " + host}, {"url", "https://" + host + "/page"}, {"snippet", "s"}});
    return json{{"ok", true}, {"query", "rain"}, {"results", results}}.dump();
}

}  // namespace

TEST(PageSiteIcons, RunInAPrivateNetwork) {
    if (std::getenv(k_inside)) GTEST_SKIP() << "already inside the private network";
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/bin/mount", "/usr/bin/dbus-run-session",
                             "/etc/ssl/certs/ca-certificates.crt"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing; the site icon page test did not run";
    if (std::system("unshare -rnm true 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not allow network namespaces; the site icon page test did not run";
    TempDir dir("brind-page-icons");
    const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem", hosts = dir.path() / "hosts";
    const std::string make = std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=") +
                             k_icon_service_name + " -addext subjectAltName=DNS:" + k_icon_service_name + " -keyout '" +
                             key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make the test certificate";
    write_file(hosts, std::string("127.0.0.1 localhost\n::1 localhost\n") + k_public_address + " " + k_icon_service_name + "\n");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The session bus of the run listens on an abstract socket, which the namespace cannot
    // reach: the inner run has a bus of its own. The inner run also has its own process
    // namespace, so that the services its bus started (the desktop portals among them) end
    // with it instead of holding this test's output open after it.
    const std::string command =
        std::string("unshare -rnm --pid --fork --mount-proc sh -c 'ip link set lo up && ip addr add ") + k_public_address + "/32 dev lo && " +
        "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt && " + k_inside +
        "=1 " + k_certs + "=\"$3\" exec dbus-run-session -- \"$0\" --gtest_filter=PageSiteIconsInside.*' '" + self + "' '" +
        hosts.string() + "' '" + cert.string() + "' '" + dir.path().string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the page test inside the private network failed (its output is above)";
}

class PageSiteIconsInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(k_inside)) GTEST_SKIP() << "runs inside PageSiteIcons's private network";
        const std::filesystem::path certs = std::getenv(k_certs);
        icons = std::make_unique<httplib::SSLServer>((certs / "cert.pem").c_str(), (certs / "key.pem").c_str());
        icons->set_keep_alive_max_count(1);
        icons->Get(R"(/ip3/(.+)\.ico)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.matches[1];
            {
                std::lock_guard lock(mutex);
                asked[host]++;
            }
            if (host == "noicon.example.net") {
                res.status = 404;
                return;
            }
            res.set_content(std::string("\0\0\1\0", 4) + host, "image/x-icon");
        });
        ASSERT_TRUE(icons->bind_to_port(k_public_address, 443));
        thread = std::thread([this] { icons->listen_after_bind(); });
        ASSERT_TRUE(brind::testing::eventually([&] { return icons->is_running(); }));
    }
    void TearDown() override {
        if (icons) icons->stop();
        if (thread.joinable()) thread.join();
    }

    std::unique_ptr<httplib::SSLServer> icons;
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, int> asked;
};

TEST_F(PageSiteIconsInside, AFinishedWebSearchShowsTheIconsOfItsFirstFiveSites) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Searching "}, /*stall_after=*/true); });
    TempDir dir("brind-page-icons-program");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    ASSERT_TRUE(wait_js(wd, k_started));
    type_and_send(wd, "Look up the rain");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Searching")));
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) { emit_backend_event(wd, session, std::move(body)); };

    // Six sites, one of them twice: the first five distinct ones get an icon, in order.
    const std::vector<std::string> six = {"one.example.org", "two.example.org", "one.example.org", "three.example.org",
                                          "four.example.org", "five.example.org", "six.example.org"};
    send(AgentEvent::ToolCall{"c-six", "web_search", json{{"query", "rain"}}, 0, std::nullopt});
    send(AgentEvent::ToolResult{"c-six", true, "7 results", search_detail(six), 0, std::nullopt, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "(" + icon_card("c-six") + " || document).querySelectorAll('img.tool-site-icon').length === 5"));
    EXPECT_EQ(icon_texts(wd, "c-six"),
              json({"one.example.org", "two.example.org", "three.example.org", "four.example.org", "five.example.org"}));
    EXPECT_EQ(js(wd, "return " + icon_card("c-six") + ".querySelector('img.tool-site-icon').src.startsWith('data:image/x-icon;base64,');"),
              true);

    // A site without an icon leaves no mark; the others keep their order.
    send(AgentEvent::ToolCall{"c-gap", "web_search", json{{"query", "snow"}}, 0, std::nullopt});
    send(AgentEvent::ToolResult{"c-gap", true, "3 results",
                                search_detail({"two.example.org", "noicon.example.net", "seven.example.org"}), 0,
                                std::nullopt, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "(" + icon_card("c-gap") + " || document).querySelectorAll('img.tool-site-icon').length === 2 && " +
                            "!" + icon_card("c-gap") + ".querySelector('span.tool-site-icon')"));
    EXPECT_EQ(icon_texts(wd, "c-gap"), json({"two.example.org", "seven.example.org"}));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked["two.example.org"], 1);  // the second card's icon came from the cache
        EXPECT_EQ(asked["noicon.example.net"], 1);
        EXPECT_EQ(asked.count("six.example.org"), 0u);
    }
    expect_accessible(wd, "#view-chat");
}
