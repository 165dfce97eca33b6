// The browser tools in the user's Chrome against a stand-in extension on the real chrome.sock:
// what each call sends, what it makes of the answers, and what it refuses before sending.

#include "chrome/chrome_tools.hpp"

#include <gtest/gtest.h>

#include "chrome/chrome_stand_in.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "pane/actions/browser_action.hpp"
#include "platform/base64.hpp"
#include "platform/raster.hpp"
#include "platform/text.hpp"

#include <fstream>

namespace {

namespace chrome = brind::chrome;
namespace raster = brind::raster;
using brind::chrome_test::ChromeStandIn;
using brind::chrome_test::error_answer;
using brind::chrome_test::ok_answer;
using nlohmann::json;

const std::string k_shop = std::string(brind::pane::k_off_limits_domain);

std::string picture_bytes(std::uint32_t w, std::uint32_t h, raster::Format format) {
    const auto image = raster::filled(w, h, raster::Layout::rgb, {200, 40, 90});
    return format == raster::Format::png ? *raster::encode_png(image) : *raster::encode_jpeg(image, 90);
}

// An extension that answers every action the way this project's extension does, on a page
// whose address the test sets.
struct PageScript {
    std::string url = "https://example.com/";
    json describe = json::object();

    std::optional<json> operator()(const std::string& action, const json& args) const {
        if (action == "text") return ok_answer({{"text", "hello"}, {"url", url}});
        if (action == "screenshot")
            return ok_answer({{"png", brind::base64::encode(picture_bytes(20, 10, raster::Format::png))}, {"scale", 1}, {"url", url}});
        if (action == "describe") return ok_answer(describe);
        if (action == "sequence") return error_answer("Chrome cannot \"sequence\"");
        if (action == "scroll" && args.contains("text")) return ok_answer({{"url", url}, {"scrolledTo", "found"}});
        return ok_answer({{"url", url}, {"page", {{"url", url}, {"elements", json::array()}}}, {"echo", args}});
    }
};

class ChromeTools : public ::testing::Test {
protected:
    void SetUp() override {
        host_.set_script(script_);
        host_.connect();
    }
    brind::Result<json> call(std::string_view tool, const json& args, const std::string& session = "chat-1") {
        return chrome::chrome_browser_tool(env_, host_.context(session), tool, args);
    }
    void answer_with(PageScript script) {
        script_ = std::move(script);
        host_.set_script(script_);
    }

    PageScript script_;
    chrome::ChromeToolEnv env_;
    ChromeStandIn host_;
};

TEST_F(ChromeTools, OpenScreeningRefusesWhatIsNotAWebPageAndSendsNothing) {
    const std::string keeps_out = " is a page Chrome keeps extensions out of. ";
    struct Case {
        std::string address;
        std::string refusal;  // empty: it goes to the extension
    };
    const std::vector<Case> cases = {
        {"file:///etc/passwd", "not a web page"},
        {"JavaScript:alert(1)", "not a web page"},
        {" data:text/html,x", "not a web page"},
        {"java\nscript:alert(1)", "not a web page"},
        {"blob:https://example.com/1", "not a web page"},
        {"filesystem:https://example.com/x", "not a web page"},
        {"view-source:https://example.com", keeps_out},
        {"chrome://settings", keeps_out},
        {"about:blank#x", keeps_out},
        {"about:config", keeps_out},
        {"HTTPS://chromewebstore.google.com/detail/x", keeps_out},
        {"http://chrome.google.com/webstore/x", keeps_out},
        {"ABOUT:BLANK", ""},
        {"chromewebstore.google.com/detail/x", ""},
        {"example.com", ""},
        {"localhost:3000/app", ""},
        {"https://example.com/a", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        host_.forget_requests();
        auto result = call("browser_open", {{"target", "chrome"}, {"url", c.address}});
        const std::string trimmed(brind::text::trim(c.address));
        if (c.refusal.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            ASSERT_EQ(host_.actions(), std::vector<std::string>{"open"});
            EXPECT_EQ(host_.requests()[0]["args"]["url"], trimmed);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(host_.requests().empty());
        if (c.refusal == keeps_out)
            EXPECT_EQ(result.error().message(), trimmed + keeps_out + chrome::k_chrome_advice_text);
        else
            EXPECT_EQ(result.error().message(), trimmed + std::string(chrome::k_not_web_page_suffix));
    }
}

TEST_F(ChromeTools, OpenSendsDeviceAndCheckAndNotesAnOlderExtension) {
    struct Case {
        json args;
        json answer;
        json sent;
        bool view_note;
    };
    const std::vector<Case> cases = {
        {{{"device", " Desktop "}}, json::object(), {{"url", "https://a.test"}, {"device", "desktop"}}, false},
        {{{"device", "iPhone"}}, json::object(), {{"url", "https://a.test"}, {"device", "iphone"}}, true},
        {{{"device", "iPhone"}}, {{"device", "iphone"}}, {{"url", "https://a.test"}, {"device", "iphone"}}, false},
        {{{"check", "yes"}}, {{"checking", false}}, {{"url", "https://a.test"}, {"check", true}}, true},
        {{{"check", "yes"}}, {{"checking", true}}, {{"url", "https://a.test"}, {"check", true}}, false},
        {{{"check", "no"}}, json::object(), {{"url", "https://a.test"}, {"check", false}}, false},
        {{{"device", 5}, {"check", "maybe"}}, json::object(), {{"url", "https://a.test"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        host_.forget_requests();
        host_.set_script([&](const std::string&, const json&) { return ok_answer(c.answer); });
        json args = c.args;
        args["target"] = "chrome";
        args["url"] = " https://a.test ";
        auto result = call("browser_open", args);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(host_.requests().at(0)["args"], c.sent);
        EXPECT_EQ(result->contains("viewNote"), c.view_note);
        EXPECT_EQ((*result)["target"], "chrome");
    }
}

TEST_F(ChromeTools, CleanedArgumentsReachTheExtension) {
    struct Case {
        json submit;
        bool sent;
    };
    for (const auto& c : std::vector<Case>{{"1", true}, {"yes", true}, {1, true}, {"maybe", false}, {json::array(), false},
                                           {"no", false}}) {
        SCOPED_TRACE(c.submit.dump());
        host_.forget_requests();
        auto result = call("browser_type", {{"target", "chrome"}, {"screenshot", false}, {"ref", "e4"}, {"text", "hi"},
                                            {"submit", c.submit}});
        ASSERT_TRUE(result) << result.error().message();
        // The guard's look at the page, then the action itself.
        ASSERT_EQ(host_.actions(), (std::vector<std::string>{"text", "type"}));
        EXPECT_EQ(host_.requests()[1]["args"], (json{{"ref", "e4"}, {"text", "hi"}, {"submit", c.sent}}));
    }
    host_.forget_requests();
    ASSERT_TRUE(call("browser_hover", {{"target", "Chrome"}, {"x", 3}, {"y", 4}}));
    EXPECT_EQ(host_.requests().at(0)["args"], (json{{"x", 3}, {"y", 4}}));
}

TEST_F(ChromeTools, AnswersAreFinishedAndPicturesTakenOnlyWhereTheyBelong) {
    struct Case {
        std::string tool;
        bool picture;
    };
    std::filesystem::create_directories(host_.project() / "in");
    std::ofstream(host_.project() / "in" / "a.txt") << "a";
    for (const auto& c : std::vector<Case>{{"browser_hover", true}, {"browser_click", true}, {"browser_read", false},
                                           {"browser_upload", false}, {"browser_scroll", true}}) {
        SCOPED_TRACE(c.tool);
        host_.forget_requests();
        auto result = call(c.tool, {{"target", "chrome"}, {"screenshot", true}, {"paths", {"in/a.txt"}}, {"dy", 100}});
        ASSERT_TRUE(result) << result.error().message();
        const auto actions = host_.actions();
        EXPECT_EQ(std::count(actions.begin(), actions.end(), "screenshot"), c.picture ? 1 : 0);
        EXPECT_EQ((*result)["target"], "chrome");
        EXPECT_EQ((*result)["note"], chrome::k_untrusted_page_note);
        if (!c.picture) continue;
        ASSERT_TRUE(result->contains("images"));
        EXPECT_EQ((*result)["images"], json::array({(*result)["screenshotPath"]}));
        EXPECT_EQ((*result)["width"], 20);
        EXPECT_EQ((*result)["scope"], "chrome-tab");
        EXPECT_EQ((*result)["attachNote"], chrome::k_css_pixel_note);
        EXPECT_TRUE(std::filesystem::exists(std::string((*result)["screenshotPath"])));
    }
    // The upload sends absolute files, never the paths as written.
    host_.forget_requests();
    ASSERT_TRUE(call("browser_upload", {{"target", "chrome"}, {"paths", {"in/a.txt"}}}));
    const json sent = host_.requests().back()["args"];
    EXPECT_FALSE(sent.contains("paths"));
    EXPECT_EQ(sent["files"], json::array({(host_.project() / "in" / "a.txt").string()}));
    // An answer that is not an object comes back as it is; a failed picture fails nothing.
    host_.set_script([](const std::string& action, const json&) -> std::optional<json> {
        if (action == "screenshot") return ok_answer({{"png", ""}});
        if (action == "click") return ok_answer("done");
        return ok_answer({{"url", "https://a.test/"}});
    });
    EXPECT_EQ(*call("browser_click", {{"target", "chrome"}, {"screenshot", true}}), json("done"));
    auto hovered = call("browser_hover", {{"target", "chrome"}, {"screenshot", "yes"}});
    ASSERT_TRUE(hovered);
    EXPECT_EQ((*hovered)["screenshotError"], chrome::k_no_image_text);
    EXPECT_FALSE(hovered->contains("note"));
}

TEST_F(ChromeTools, ScrollAimedAtTextNeedsScrolledTo) {
    host_.set_script([](const std::string&, const json&) { return ok_answer({{"url", "https://a.test/"}}); });
    struct Case {
        json args;
        bool old_text;
    };
    for (const auto& c : std::vector<Case>{{{{"dy", 300}}, false}, {{{"text", "  "}}, false}, {{{"text", "Prices"}}, true},
                                           {{{"selector", "#x"}}, true}}) {
        SCOPED_TRACE(c.args.dump());
        json args = c.args;
        args["target"] = "chrome";
        auto result = call("browser_scroll", args);
        if (c.old_text) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), chrome::k_old_scroll_text);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST_F(ChromeTools, RefusalsBeforeAnythingIsSent) {
    host_.forget_requests();
    auto unknown = call("browser_zoom", {{"target", "chrome"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Chrome cannot \"zoom\"");
    EXPECT_TRUE(host_.requests().empty());

    auto ctx = host_.context();
    ctx.stop->raise();
    auto stopped = chrome::chrome_browser_tool(env_, ctx, "browser_click", {{"target", "chrome"}});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cancelled");
    EXPECT_TRUE(host_.requests().empty());

    auto unreadable = call("browser_upload", {{"target", "chrome"}, {"paths", {"missing.txt"}}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(host_.actions(), std::vector<std::string>{"text"});  // the guard only
}

TEST_F(ChromeTools, TheGuardKeepsTheAgentOffTheShopsOrderingPages) {
    struct Case {
        std::string url;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"https://" + k_shop + "/checkout/step2", true},
        {"https://www." + k_shop + "/Login", true},
        {"https://" + k_shop + "/", false},
        {"https://" + k_shop + "/blog/checkout", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        PageScript page;
        page.url = c.url;
        answer_with(page);
        host_.forget_requests();
        auto clicked = call("browser_click", {{"target", "chrome"}, {"ref", "e1"}});
        EXPECT_EQ(!clicked, c.refused);
        if (c.refused) {
            EXPECT_EQ(clicked.error().message(), brind::pane::off_limits_text(k_shop));
            EXPECT_EQ(host_.actions(), std::vector<std::string>{"text"});
        }
        // Pointing and scrolling are not guarded.
        EXPECT_TRUE(call("browser_hover", {{"target", "chrome"}, {"ref", "e1"}}));
    }
}

TEST_F(ChromeTools, TheGuardJudgesTheLastNotedAddressWhileChromeIsNotLinked) {
    PageScript page;
    page.url = "https://" + k_shop + "/checkout";
    answer_with(page);
    ASSERT_TRUE(call("browser_hover", {{"target", "chrome"}, {"ref", "e1"}}));  // notes the address
    host_.disconnect();
    ASSERT_TRUE(brind::testing::eventually([] { return !chrome::chrome_link_connected(); }));
    EXPECT_EQ(chrome::check_off_limits_chrome_page(env_, host_.context()), brind::pane::off_limits_text(k_shop));
    EXPECT_EQ(chrome::check_off_limits_chrome_page(env_, host_.context("another chat")), std::nullopt);
}

TEST_F(ChromeTools, ReadingCutsThePageTextAndHoldsTheNote) {
    struct Case {
        json text_answer;
        std::size_t chars;
        bool cut;
    };
    const std::vector<Case> cases = {
        {{{"text", std::string(8000, 'a')}}, 8000, false},
        {{{"text", std::string(8001, 'a')}}, 8000, true},
        {{{"text", std::string(7999, 'a') + "\xC3\xA9\xC3\xA9"}}, 8000, true},
        {{{"text", "short"}, {"truncated", true}}, 5, true},
        {json::object(), 0, false},
    };
    for (const auto& c : cases) {
        host_.forget_requests();
        host_.set_script([&](const std::string& action, const json&) {
            return action == "text" ? ok_answer(c.text_answer) : ok_answer({{"url", "https://a.test/"}, {"title", "A"}});
        });
        auto result = call("browser_read", {{"target", "chrome"}, {"max", "30"}});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(host_.requests().at(0)["args"], (json{{"max", "30"}}));
        const json& page = (*result)["page"];
        EXPECT_EQ(brind::text::char_count(page["text"].get<std::string>()), c.chars);
        EXPECT_EQ(page.contains("textCut"), c.cut);
        EXPECT_EQ(page["title"], "A");
        EXPECT_EQ((*result)["note"], chrome::k_untrusted_page_note);
        EXPECT_EQ((*result)["hint"], chrome::k_aim_hint);
    }
    // A failed text request leaves the page without text.
    host_.set_script([](const std::string& action, const json&) {
        return action == "text" ? error_answer("no script here") : ok_answer({{"url", "https://a.test/"}});
    });
    auto result = call("browser_read", {{"target", "chrome"}});
    ASSERT_TRUE(result);
    EXPECT_FALSE((*result)["page"].contains("text"));
}

TEST_F(ChromeTools, ExtensionErrorsComeBackUnchanged) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"This page is never driven by the AI", true},
        {"The extensions gallery cannot be scripted.", true},
        {"Cannot access a chrome:// URL", true},
        {"Cannot access contents of the page", true},
        {"blocked by the ExtensionsSettings policy", true},
        {"The extensions gallery is closed", true},
        {"no element e9", false},
    };
    for (const auto& [text, advised] : cases) {
        SCOPED_TRACE(text);
        host_.set_script([&](const std::string& action, const json&) {
            return action == "text" ? ok_answer({{"url", "https://a.test/"}}) : error_answer(text);
        });
        auto result = call("browser_click", {{"target", "chrome"}, {"ref", "e9"}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), advised ? text + ". " + chrome::k_chrome_advice_text : text);
    }
}

TEST_F(ChromeTools, ScreenshotAnswersThatHoldNoUsablePicture) {
    struct Case {
        json answer;
        std::string error;  // empty: stored
    };
    const std::string png = brind::base64::encode(picture_bytes(8, 4, raster::Format::png));
    const std::vector<Case> cases = {
        {{{"png", ""}}, std::string(chrome::k_no_image_text)},
        {{{"png", 5}}, std::string(chrome::k_no_image_text)},
        {"not an object", std::string(chrome::k_no_image_text)},
        {{{"png", "!!!!"}}, "the picture is neither PNG nor JPEG"},
        {{{"png", brind::base64::encode(picture_bytes(8, 4, raster::Format::png).substr(0, 40))}}, "damaged"},
        {{{"png", png}, {"scale", "2"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        host_.set_script([&](const std::string&, const json&) { return ok_answer(c.answer); });
        auto result = call("browser_screenshot", {{"target", "chrome"}});
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ((*result)["width"], 8);  // a scale that is not a number counts as 1
            EXPECT_EQ((*result)["captured"], nullptr);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    }
}

TEST(ChromePictures, StoredAsJpegInCssPixels) {
    brind::testing::TempDir root("brind-chrome-pictures");
    const std::string jpeg = picture_bytes(64, 32, raster::Format::jpeg);
    struct Case {
        const char* name;
        std::string bytes;
        double scale;
        std::uint32_t width, height;
        bool same_bytes;
    };
    const std::vector<Case> cases = {
        {"a PNG at scale 1", picture_bytes(30, 20, raster::Format::png), 1, 30, 20, false},
        {"a JPEG at 1.01", jpeg, 1.01, 64, 32, true},
        {"a JPEG at scale 0.5", jpeg, 0.5, 64, 32, true},
        {"a JPEG at scale 2", picture_bytes(2560, 1600, raster::Format::jpeg), 2, 1280, 800, false},
        {"a PNG at scale 3", picture_bytes(100, 10, raster::Format::png), 3, 33, 3, false},
        {"scale 1000 on 100 pixels", picture_bytes(100, 100, raster::Format::png), 1000, 1, 1, false},
        {"infinite scale", jpeg, std::numeric_limits<double>::infinity(), 64, 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = chrome::save_chrome_picture(root.path(), json::object(), c.bytes, c.scale, "https://a.test/");
        ASSERT_TRUE(stored) << stored.error().message();
        const std::string written = *brind::files::read_file(std::string((*stored)["path"]));
        EXPECT_EQ(raster::sniff_format(written), raster::Format::jpeg);
        EXPECT_EQ(raster::read_size(written)->width, c.width);
        EXPECT_EQ(raster::read_size(written)->height, c.height);
        EXPECT_EQ((*stored)["width"], c.width);
        EXPECT_EQ((*stored)["height"], c.height);
        EXPECT_EQ((*stored)["bytes"], written.size());
        EXPECT_EQ(written == c.bytes, c.same_bytes);
        EXPECT_EQ((*stored)["captured"], "https://a.test/");
        EXPECT_EQ((*stored)["note"], chrome::k_css_pixel_note);
        EXPECT_EQ(std::filesystem::path(std::string((*stored)["path"])).parent_path(),
                  root.path() / ".brindlemarsh" / "screenshots");
    }
}

// A PNG whose header claims 60000 × 60000 pixels (its checksum mended), with no pixels after.
std::string png_bomb() {
    std::string png = picture_bytes(1, 1, raster::Format::png);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
    };
    put32(16, 60000);
    put32(20, 60000);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= std::uint8_t(png[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    return png;
}

TEST(ChromePictures, APixelBombIsRefusedFromItsHeader) {
    brind::testing::TempDir root("brind-chrome-bomb");
    const std::string bomb = png_bomb();
    ASSERT_EQ(raster::read_size(bomb)->width, 60000u);
    auto stored = chrome::save_chrome_picture(root.path(), json::object(), bomb, 1, nullptr);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message().find("more than 100000000 can be opened"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root.path() / ".brindlemarsh" / "screenshots") &&
                 !std::filesystem::is_empty(root.path() / ".brindlemarsh" / "screenshots"));
}

TEST(ChromePictures, LabelsAndTwoPicturesInOneMillisecond) {
    brind::testing::TempDir root("brind-chrome-labels");
    brind::testing::ScopedManualClock clock(1'700'000'000'123ULL);
    const std::string png = picture_bytes(4, 4, raster::Format::png);
    struct Case {
        json label;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{{"my page v2.0/final", "mypagev20final-1700000000123.jpg"},
                                           {"./#!", "chrome-1700000000123.jpg"},
                                           {json(), "chrome-1700000000123-1.jpg"},
                                           {json(), "chrome-1700000000123-2.jpg"}}) {
        json args = c.label.is_null() ? json::object() : json{{"label", c.label}};
        auto stored = chrome::save_chrome_picture(root.path(), args, png, 1, nullptr);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(std::filesystem::path(std::string((*stored)["path"])).filename(), c.name);
    }
}

}  // namespace
