// read_page end to end. Loopback addresses are refused by design, so these tests run in a
// private network namespace whose loopback device also carries 192.88.99.7, an address the
// public-address rule lets through; nothing leaves the namespace. The outer test starts this
// executable again inside `unshare -n`, where the inner tests run.

#include "search/page_reader.hpp"

#include "local_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace brind::search {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

constexpr const char* k_inside = "BRIND_TEST_IN_NETNS";
constexpr const char* k_public_address = "192.88.99.7";

TEST(ReadPageNamespace, RunsTheEndToEndTestsInAPrivateNetwork) {
    if (std::getenv(k_inside)) GTEST_SKIP() << "already inside the namespace";
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare") || !std::filesystem::exists("/usr/sbin/ip"))
        GTEST_SKIP() << "network namespaces need root, unshare and ip; the end-to-end page reader tests did not run";
    if (std::system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not allow network namespaces; the end-to-end page reader tests did not run";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("unshare -n sh -c 'ip link set lo up && ip addr add ") + k_public_address +
                                "/32 dev lo && " + k_inside + "=1 exec \"$0\" --gtest_filter=ReadPageInNamespace.*' '" +
                                self + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the tests inside the namespace failed (their output is above)";
}

// What the injected resolver answers, shared with its detached workers.
struct Names {
    std::mutex mutex;
    int flip_lookups = 0;
    testing::Gate slow_release;
    std::atomic<bool> slow_entered{false};
};

class ReadPageInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(k_inside)) GTEST_SKIP() << "runs inside ReadPageNamespace's private network";
        server.server.Get(R"(/chain/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int last = std::stoi(req.matches[1]), at = std::stoi(req.matches[2]);
            if (at < last) {
                res.status = 302;
                res.set_header("Location", "/chain/" + std::to_string(last) + "/" + std::to_string(at + 1));
                return;
            }
            res.set_content("<title>End</title><p>hop " + std::to_string(at) + "</p>", "text/html");
        });
        server.server.Get("/relative", [](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", "next?x=1");
        });
        server.server.Get("/next", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("<meta name=author content=\"Ann Lee\"><p>next " + req.get_header_value("Host") + "</p>",
                            "text/html; charset=utf-8");
        });
        server.server.Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "http://127.0.0.1:" + std::to_string(server.port) + "/next");
        });
        server.server.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
        server.start();
        // The same port on 127.0.0.1 answers differently: a fetch that left the approved
        // address would land here.
        decoy = std::make_unique<LocalServer>("127.0.0.1", server.port);
        ASSERT_EQ(decoy->port, server.port);
        decoy->server.Get("/next", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>wrong server</p>", "text/html");
        });
        decoy->start();

        services.resolve = [names = names](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
            if (host == "slow.example.com") {
                names->slow_entered = true;
                names->slow_release.wait();
            }
            if (host == "flip.example.com") {
                std::lock_guard lock(names->mutex);
                if (names->flip_lookups++ > 0) return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
            }
            if (host.ends_with(".example.com")) return std::vector<IpAddress>{*IpAddress::parse(k_public_address)};
            return fail("unknown name");
        };
    }
    void TearDown() override { names->slow_release.open(); }

    Result<nlohmann::json> read(const std::string& host, const std::string& path) {
        return read_page(services, {{"url", "http://" + host + ":" + std::to_string(server.port) + path}}, stop);
    }

    LocalServer server{k_public_address};
    std::unique_ptr<LocalServer> decoy;
    std::shared_ptr<Names> names = std::make_shared<Names>();
    PageReaderServices services;
    runtime::CancelToken stop = runtime::make_cancel_token();
};

TEST_F(ReadPageInNamespace, RedirectsAreFollowedByHandUpToFive) {
    auto five = read("pages.example.com", "/chain/5/0");
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ((*five)["url"], "http://pages.example.com:" + std::to_string(server.port) + "/chain/5/5");
    EXPECT_EQ((*five)["text"], "hop 5");
    EXPECT_EQ((*five)["title"], "End");
    EXPECT_EQ(read("pages.example.com", "/chain/6/0").error().message(), "That page sent me around too many times.");
    EXPECT_EQ(read("pages.example.com", "/to-loopback").error().message(), "Only public web pages can be read.");
    EXPECT_EQ(read("pages.example.com", "/no-location").error().message(), "That page didn't load: the site answered 302.");
    EXPECT_EQ(read("pages.example.com", "/nothing-here").error().message(), "That page didn't load: the site answered 404.");

    auto relative = read("pages.example.com", "/relative");
    ASSERT_TRUE(relative) << relative.error().message();
    EXPECT_EQ((*relative)["url"], "http://pages.example.com:" + std::to_string(server.port) + "/next?x=1");
    EXPECT_EQ((*relative)["authors"], nlohmann::json({"Ann Lee"}));
    EXPECT_EQ((*relative)["date"], nullptr);
    EXPECT_EQ((*relative)["offset"], 0);
    EXPECT_EQ((*relative)["more"], 0);
}

TEST_F(ReadPageInNamespace, TheFetchStaysOnTheApprovedAddress) {
    auto page = read("flip.example.com", "/next");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ((*page)["text"], "next flip.example.com:" + std::to_string(server.port));
    // A second lookup of the name now answers loopback, and is refused as such.
    EXPECT_EQ(read("flip.example.com", "/next").error().message(), "Only public web pages can be read.");
}

TEST_F(ReadPageInNamespace, AStopDuringASlowLookup) {
    std::thread raiser([names = names, stop = stop] {
        while (!names->slow_entered) std::this_thread::sleep_for(1ms);
        stop->raise();
    });
    EXPECT_EQ(read("slow.example.com", "/next").error().message(), "Stopped.");
    raiser.join();
}

}  // namespace
}  // namespace brind::search
