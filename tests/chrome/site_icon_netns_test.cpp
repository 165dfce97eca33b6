// Site icons with the HTTPS stand-in as the icon service, in the private network of
// preview_network.hpp: the host rule, the process-wide cache and the size limit.

#include "chrome/link_preview.hpp"

#include "preview_network.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brind::chrome {
namespace {

using namespace std::chrono_literals;
using testing::PreviewNetwork;

const std::string k_ico("\0\0\1\0", 4);
const std::string k_png_start = std::string("\x89PNG\r\n\x1a\n", 8);

TEST(IconNamespace, RunsTheSiteIconTestsInAPrivateNetwork) { testing::run_inside_private_network("IconInNamespace.*"); }

class IconInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(testing::k_inside_variable)) GTEST_SKIP() << "runs inside IconNamespace's private network";
        reset_site_icon_cache();
        net = std::make_unique<PreviewNetwork>();
        services = net->services();
    }
    void TearDown() override { reset_site_icon_cache(); }
    static std::string path_of(const std::string& host) { return "/ip3/" + host + ".ico"; }
    std::optional<std::string> icon(const std::string& host) { return site_icon(services, host); }

    std::unique_ptr<PreviewNetwork> net;
    LinkPreviewServices services;
};

TEST_F(IconInNamespace, HostsAreAskedForAndCachedInTheirNormalForm) {
    net->page(path_of("shop.example.org"), k_ico + "x", "image/x-icon");
    EXPECT_EQ(icon("  Shop.EXAMPLE.org.. "), "data:image/x-icon;base64,AAABAHg=");
    EXPECT_EQ(icon("shop.example.org"), "data:image/x-icon;base64,AAABAHg=");
    EXPECT_EQ(icon("SHOP.example.ORG."), "data:image/x-icon;base64,AAABAHg=");
    EXPECT_EQ(net->requests_for(path_of("shop.example.org")), 1);

    for (const std::string& bad : std::vector<std::string>{"localhost", "shop.example.org:8080", "a_b.example.org", std::string(64, 'a') + ".org",
                                  std::string(250, 'a') + ".org", "-shop.example.org", "shop-.example.org", ""})
        EXPECT_EQ(icon(bad), std::nullopt) << bad;
    EXPECT_EQ(net->log().size(), 1u);
    EXPECT_EQ(net->private_connections(), 0);
}

TEST_F(IconInNamespace, AnAnswerIsCachedAFailedTransferIsNot) {
    EXPECT_EQ(icon("missing.example.org"), std::nullopt);  // the stand-in answers 404
    EXPECT_EQ(icon("missing.example.org"), std::nullopt);
    EXPECT_EQ(net->requests_for(path_of("missing.example.org")), 1);

    // Long enough for a handshake on a loaded machine; the stand-in holds its answer longer.
    services.icon_time_limit = 3s;
    net->route(path_of("slow.example.org"), [this](const httplib::Request&, httplib::Response& res) {
        net->release.wait(15s);
        res.set_content(k_ico, "image/x-icon");
    });
    EXPECT_EQ(icon("slow.example.org"), std::nullopt);
    EXPECT_EQ(icon("slow.example.org"), std::nullopt);
    EXPECT_TRUE(brind::testing::eventually([&] { return net->requests_for(path_of("slow.example.org")) == 2; }));
}

TEST_F(IconInNamespace, ATransferBrokenOffMidBodyIsNotCached) {
    // The head and half of a PNG, then nothing until past the time limit: the half is no icon.
    services.icon_time_limit = 3s;
    const std::string whole = k_png_start + std::string(200, 'p');
    net->route(path_of("half.example.org"), [this, whole](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(whole.size(), "image/png", [this, whole](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) sink.write(whole.data(), whole.size() / 2);
            net->release.wait(15s);
            return false;
        });
    });
    EXPECT_EQ(icon("half.example.org"), std::nullopt);
    EXPECT_EQ(icon("half.example.org"), std::nullopt);
    EXPECT_TRUE(brind::testing::eventually([&] { return net->requests_for(path_of("half.example.org")) == 2; }));
}

TEST_F(IconInNamespace, SizesAndTypes) {
    const std::string limit = k_png_start + std::string(k_largest_site_icon - k_png_start.size(), 'i');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {limit, "image/png"},
        {limit + "i", std::nullopt},
        {k_ico + "icon", "image/x-icon"},
        {k_png_start, "image/png"},
        {R"(<svg xmlns="http://www.w3.org/2000/svg"></svg>)", std::nullopt},
        {"<html>not an icon</html>", std::nullopt},
        {"", std::nullopt},
    };
    int n = 0;
    for (const auto& [bytes, type] : cases) {
        const std::string host = "site" + std::to_string(n++) + ".example.org";
        net->page(path_of(host), bytes, "image/x-icon");
        auto answer = icon(host);
        if (type) EXPECT_TRUE(answer && answer->starts_with("data:" + *type + ";base64,")) << host;
        else EXPECT_EQ(answer, std::nullopt) << host;
        icon(host);  // answered from the cache, icon or not
        EXPECT_EQ(net->requests_for(path_of(host)), 1) << host;
    }
}

TEST_F(IconInNamespace, TheServiceIsReachedOnlyAtPublicAddresses) {
    net->redirect(path_of("moved.example.org"), "https://10.1.2.3/icon.ico");
    EXPECT_EQ(icon("moved.example.org"), std::nullopt);
    net->page("/icon.ico", k_ico);
    net->redirect(path_of("away.example.org"), "https://img.example.com/icon.ico");
    EXPECT_EQ(icon("away.example.org"), "data:image/x-icon;base64,AAABAA==");
    EXPECT_EQ(net->private_connections(), 0);
}

TEST_F(IconInNamespace, TwoCallsAtOnceBothAnswer) {
    auto both = std::make_shared<std::atomic<int>>(0);
    net->route(path_of("busy.example.org"), [both](const httplib::Request&, httplib::Response& res) {
        ++*both;
        // Holds the first request until the second has arrived, when both calls fetch at once.
        brind::testing::eventually([&] { return both->load() >= 2; }, 3s);
        res.set_content(k_ico + "busy", "image/x-icon");
    });
    auto first = std::async(std::launch::async, [&] { return icon("busy.example.org"); });
    auto second = std::async(std::launch::async, [&] { return icon("busy.example.org"); });
    EXPECT_EQ(first.get(), "data:image/x-icon;base64,AAABAGJ1c3k=");
    EXPECT_EQ(second.get(), "data:image/x-icon;base64,AAABAGJ1c3k=");
    EXPECT_EQ(icon("busy.example.org"), "data:image/x-icon;base64,AAABAGJ1c3k=");
}

}  // namespace
}  // namespace brind::chrome
