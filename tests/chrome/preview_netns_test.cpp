// Link previews against HTTPS stand-ins in a private network (see preview_network.hpp):
// every hop is tested and pinned, reading stops at the head, and the picture is fetched from
// a public address only.

#include "chrome/link_preview.hpp"

#include "preview_network.hpp"

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "chrome/chrome_commands.hpp"
#include "fixtures/command_call.hpp"

namespace brind::chrome {
namespace {

using namespace std::chrono_literals;
using testing::PreviewNetwork;

const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8);
// The stand-in would gzip a streamed text/html body and hold each piece back in the
// compressor; pages that must arrive piece by piece use a type it sends as written.
constexpr const char* k_unpacked_type = "application/octet-stream";

// Two entries, so that neither runs long on a loaded machine.
TEST(PreviewNamespace, RunsTheHopTestsInAPrivateNetwork) { testing::run_inside_private_network("PreviewInNamespace.*"); }
TEST(PreviewNamespace, RunsTheReadingTestsInAPrivateNetwork) {
    testing::run_inside_private_network("PreviewReadInNamespace.*");
}

class PreviewInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(testing::k_inside_variable)) GTEST_SKIP() << "runs inside PreviewNamespace's private network";
        net = std::make_unique<PreviewNetwork>();
        services = net->services();
    }
    std::optional<LinkPreview> preview(const std::string& link) { return link_preview(services, link); }

    std::unique_ptr<PreviewNetwork> net;
    LinkPreviewServices services;
};

class PreviewReadInNamespace : public PreviewInNamespace {};

TEST_F(PreviewInNamespace, HopsToPrivateAddressesEndTheRequestBeforeAnyConnection) {
    net->page("/fine", R"(<head><meta property="og:title" content="Fine"></head>)");
    const char* targets[] = {"https://127.0.0.1/fine", "https://10.1.2.3/fine", "https://[::1]/fine",
                             "https://inside.example.com/fine", "https://2130706433/fine", "https://localhost/fine",
                             "file:///etc/passwd"};
    for (const char* target : targets) {
        net->redirect("/go", target);
        EXPECT_EQ(preview("https://social.example.com/go"), std::nullopt) << target;
    }
    EXPECT_EQ(net->requests_for("/go"), static_cast<int>(std::size(targets)));
    EXPECT_EQ(net->requests_for("/fine"), 0);
    EXPECT_EQ(net->private_connections(), 0);

    // A public hop of either family is followed, and the answer names the last host.
    for (const auto& [target, host] : {std::pair{"https://other.example.com/fine", "other.example.com"},
                                       std::pair{"https://[2001:4860::7]/fine", "[2001:4860::7]"},
                                       std::pair{"https://www.www.social.example.com/fine", "social.example.com"}}) {
        net->redirect("/go", target);
        auto card = preview("https://short.example.com/go");
        ASSERT_TRUE(card) << target;
        EXPECT_EQ(card->host, host);
        EXPECT_EQ(card->title, "Fine");
    }
    EXPECT_EQ(net->private_connections(), 0);
}

TEST_F(PreviewInNamespace, TheFetchStaysOnTheApprovedAddressWhenTheNameChanges) {
    net->redirect("/go", "https://flip.example.com/flip");
    net->route("/flip", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<title>Served to " + req.get_header_value("Host") + "</title>", "text/html");
    });
    auto card = preview("https://social.example.com/go");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "Served to flip.example.com");
    EXPECT_EQ(card->host, "flip.example.com");
    EXPECT_EQ(net->private_connections(), 0);
    // The name now answers loopback: refused before any connection.
    EXPECT_EQ(preview("https://social.example.com/go"), std::nullopt);
    EXPECT_EQ(net->requests_for("/flip"), 1);
    EXPECT_EQ(net->private_connections(), 0);
}

TEST_F(PreviewInNamespace, TenRedirectsGiveAPreviewAndElevenDoNot) {
    for (int i = 0; i < 11; ++i) net->redirect("/a/" + std::to_string(i), "/a/" + std::to_string(i + 1));
    net->page("/a/11", "<title>Far</title>");
    EXPECT_EQ(preview("https://social.example.com/a/0"), std::nullopt);  // 11 redirects
    auto ten = preview("https://social.example.com/a/1");                 // 10 redirects
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->title, "Far");
    EXPECT_EQ(net->requests_for("/a/11"), 1);
    net->redirect("/loop", "/loop");
    EXPECT_EQ(preview("https://social.example.com/loop"), std::nullopt);
    EXPECT_EQ(net->requests_for("/loop"), 11);  // the first request and ten redirects
}

TEST_F(PreviewReadInNamespace, ReadingStopsAtTheHeadOrOneMebibyte) {
    const std::string late = "<html><head>" + std::string(k_page_head_bytes + 256 * 1024, ' ') + "<title>Late</title>";
    net->page("/late", late + std::string(5'000'000 - late.size(), 'x'));
    auto card = preview("https://social.example.com/late");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "social.example.com");  // the title past the first mebibyte was never read

    const std::string early = "<html><head>" + std::string(k_page_head_bytes - 1000, ' ') + "<title>Early</title>";
    net->page("/early", early + std::string(5'000'000 - early.size(), 'x'));
    card = preview("https://social.example.com/early");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "Early");

    // A declared 100 MB body: the server gets to write only a small part of it.
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    net->route("/huge", [written](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100'000'000, "text/html", [written](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::string piece = offset == 0 ? "<head><title>Huge</title>" : "";
            piece.resize(65'536, ' ');
            if (!sink.write(piece.data(), piece.size())) return false;
            *written += piece.size();
            return true;
        });
    });
    card = preview("https://social.example.com/huge");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "Huge");
    EXPECT_LT(written->load(), 32'000'000u);
}

TEST_F(PreviewReadInNamespace, AClosingHeadTagSplitAcrossChunksStopsTheRead) {
    services.preview_time_limit = 60s;
    auto release = std::make_shared<brind::testing::Gate>();
    net->route("/split", [release](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(k_unpacked_type, [release](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                const std::string first = "<html><head><title>Split</title></HE";
                sink.write(first.data(), first.size());
                return true;
            }
            std::this_thread::sleep_for(200ms);  // lets the first piece arrive as a chunk of its own
            sink.write("AD>", 3);
            release->wait(20s);
            sink.done();
            return true;
        });
    });
    auto answer = std::async(std::launch::async, [&] { return preview("https://social.example.com/split"); });
    const bool prompt = answer.wait_for(15s) == std::future_status::ready;
    release->open();
    EXPECT_TRUE(prompt) << "the read went on past the closing head tag";
    auto card = answer.get();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "Split");
}

TEST_F(PreviewReadInNamespace, ADrippingBodyEndsAtTheTimeLimitWithWhatWasRead) {
    services.preview_time_limit = 4s;  // the head arrives well within it, even on a loaded machine
    net->route("/drip", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(k_unpacked_type, [this](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                const std::string head = "<html><head><meta property=\"og:title\" content=\"Drip\">";
                return sink.write(head.data(), head.size());
            }
            if (net->release.wait(1s)) {
                sink.done();
                return true;
            }
            return sink.write("x", 1);
        });
    });
    auto answer = std::async(std::launch::async, [&] { return preview("https://social.example.com/drip"); });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "the time limit did not end the read";
    auto card = answer.get();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "Drip");
}

TEST_F(PreviewInNamespace, PicturesComeOnlyFromPublicHttpsNames) {
    net->page("/pic.png", k_png + "picture");
    net->redirect("/moved.png", "https://img.example.com/pic.png");
    const std::pair<const char*, bool> cases[] = {
        {"https://img.example.com/pic.png", true},
        {"/pic.png", true},  // relative to the page's final address
        {"//img.example.com/pic.png", true},
        {"https://127.0.0.1/pic.png", false},
        {"https://10.1.2.3/pic.png", false},
        {"https://[::1]/pic.png", false},
        {"https://inside.example.com/pic.png", false},
        {"http://img.example.com/pic.png", false},
        {"https://192.88.99.7/pic.png", false},  // an IP host, public or not
        {"https://img.example.com/moved.png", false},
        {"https://img.example.com/missing.png", false},
        {"https://unknown.example.com/pic.png", false},
    };
    for (const auto& [address, shown] : cases) {
        net->page("/post", std::string("<head><title>Post</title><meta property=\"og:image\" content=\"") + address +
                               "\"></head>");
        const int before = net->requests_for("/pic.png");
        auto card = preview("https://social.example.com/post");
        ASSERT_TRUE(card) << address;
        EXPECT_EQ(card->title, "Post");
        if (shown) EXPECT_EQ(card->image, "data:image/png;base64,iVBORw0KGgpwaWN0dXJl") << address;
        else EXPECT_EQ(card->image, std::nullopt) << address;
        if (!shown) EXPECT_EQ(net->requests_for("/pic.png"), before) << address;
    }
    EXPECT_EQ(net->private_connections(), 0);
}

TEST_F(PreviewReadInNamespace, PictureSizesAndTypes) {
    const std::string limit = k_png + std::string(k_largest_preview_picture - k_png.size(), 'p');
    const std::pair<std::string, bool> cases[] = {
        {limit, true},
        {limit + "p", false},
        {"GIF89a....", true},
        {"\xFF\xD8\xFF\xE0", true},
        {R"(<svg xmlns="http://www.w3.org/2000/svg"></svg>)", false},
        {"", false},
    };
    net->page("/sized", R"(<meta name="twitter:image" content="https://img.example.com/picture">)");
    for (const auto& [bytes, shown] : cases) {
        net->page("/picture", bytes, "image/png");
        auto card = preview("https://social.example.com/sized");
        ASSERT_TRUE(card) << bytes.size();
        EXPECT_EQ(card->image.has_value(), shown) << bytes.size();
        EXPECT_EQ(card->title, "social.example.com");
    }
}

TEST_F(PreviewInNamespace, FailedPagesGiveNull) {
    net->route("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
    net->route("/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    for (const char* link : {"https://social.example.com/gone", "https://social.example.com/nowhere",
                             "https://unknown.social.example.com/", "https://social.example.com:8443/"})
        EXPECT_EQ(preview(link), std::nullopt) << link;
    EXPECT_EQ(net->private_connections(), 0);
}

TEST_F(PreviewInNamespace, TheCommandsAnswerThroughTheDispatcher) {
    net->page("/post", "<head><title>Through the table</title></head>");
    net->page("/ip3/shop.example.org.ico", std::string("\0\0\1\0", 4) + "icon", "image/x-icon");
    reset_site_icon_cache();
    commands::Dispatcher dispatcher([](std::function<void()> task) { task(); });
    register_chrome_commands(dispatcher, services);

    auto card = brind::testing::call_command(dispatcher, "link_preview", {{"url", "https://social.example.com/post"}});
    ASSERT_TRUE(card.ok) << card.value.dump();
    EXPECT_EQ(card.value.dump(), R"({"title":"Through the table","image":null,"host":"social.example.com"})");
    auto none = brind::testing::call_command(dispatcher, "link_preview", {{"url", "http://social.example.com/post"}});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.value, nullptr);
    EXPECT_FALSE(brind::testing::call_command(dispatcher, "link_preview", {{"url", 7}}).ok);

    auto icon = brind::testing::call_command(dispatcher, "site_icon", {{"host", "Shop.Example.org"}});
    ASSERT_TRUE(icon.ok);
    EXPECT_EQ(icon.value, "data:image/x-icon;base64,AAABAGljb24=");
    EXPECT_EQ(brind::testing::call_command(dispatcher, "site_icon", {{"host", "nodot"}}).value, nullptr);
    EXPECT_FALSE(brind::testing::call_command(dispatcher, "site_icon", nlohmann::json::object()).ok);
    reset_site_icon_cache();
}

}  // namespace
}  // namespace brind::chrome
