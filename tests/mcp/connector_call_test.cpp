// Connector tool calls: against the real server-everything and a scripted server started as
// connectors are, and the answer-to-text rules and the picture folder on their own.
#include "mcp/connector_call.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/live_servers.hpp"
#include "mcp_servers.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace brind;
using nlohmann::json;
namespace fs = std::filesystem;
namespace fx = brind::testing;

namespace {

using brind::testing::eventually;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

mcp::Connector node_connector(std::string id, std::string name, std::string script) {
    mcp::Connector c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.catalog = "custom-command";
    c.kind = "stdio";
    c.command = "node";
    c.args = {std::move(script), "stdio"};
    c.enabled = true;
    return c;
}

// server-everything as connector "every" and the scripted server as "answers", both started
// once for the suite.
class ConnectorCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fx::mcp_servers_missing().empty()) return;
        env_ = new fx::ScopedEnv;
        env_->set("SHELL", "/bin/sh");
        tmp_ = new fx::TempDir;
        mcp::stop_all_connector_servers();
        const std::vector<mcp::Connector> list{
            node_connector("every", "Everything", fx::everything_script()),
            node_connector("answers", "Answers", std::string(BRIND_MCP_TEST_SCRIPTS) + "/answer_server.mjs")};
        ASSERT_TRUE(mcp::save_connectors_file(tmp_->path(), list));
        for (const auto& c : list) mcp::start_connector_server(c);
        for (const auto& c : list)
            ASSERT_TRUE(eventually([&] {
                auto record = mcp::find_live_server(c.id);
                return record && mcp::view_of(*record).state == mcp::k_state_connected;
            })) << c.id << ": " << mcp::view_of(*mcp::find_live_server(c.id)).error.value_or("");
    }
    static void TearDownTestSuite() {
        mcp::stop_all_connector_servers();
        delete tmp_;
        delete env_;
        tmp_ = nullptr;
        env_ = nullptr;
    }
    void SetUp() override { BRIND_REQUIRE_MCP_SERVERS(); }

    static mcp::DataDir dir() { return tmp_->path(); }
    static Result<json> call(std::string_view name, const json& args) { return mcp::call_connector_tool(dir(), name, args); }

    static fx::ScopedEnv* env_;
    static fx::TempDir* tmp_;
};
fx::ScopedEnv* ConnectorCall::env_ = nullptr;
fx::TempDir* ConnectorCall::tmp_ = nullptr;

TEST_F(ConnectorCall, TextAndErrorAnswers) {
    auto echoed = call("mcp__every__echo", {{"message", "hi"}});
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, json::parse(R"({"ok": true, "result": "Echo: hi", "truncated": false})"));

    // The server's own validation failure comes back marked isError: its text is the failure.
    auto refused = call("mcp__every__echo", json::object());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("message"), std::string::npos) << refused.error().message();

    auto empty_error = call("mcp__answers__failed", json::object());
    ASSERT_FALSE(empty_error);
    EXPECT_EQ(empty_error.error().message(), mcp::k_connector_reported_error);

    auto structured = call("mcp__answers__structured", json::object());
    ASSERT_TRUE(structured);
    EXPECT_EQ((*structured)["result"], R"({"a":"x","b":[1,2]})");
}

TEST_F(ConnectorCall, ArgumentsThatAreNotAnObjectAreSentAsAnEmptyOne) {
    for (const json& args : {json(nullptr), json::array({1, 2}), json("text")}) {
        auto r = call("mcp__answers__reflect", args);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)["result"], "{}") << args.dump();
    }
    auto r = call("mcp__answers__reflect", {{"q", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], R"({"q":"x"})");
}

TEST_F(ConnectorCall, PictureIsSavedInThePrivateFolderAndListed) {
    auto r = call("mcp__every__get-tiny-image", json::object());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->contains("images"));
    ASSERT_EQ((*r)["images"].size(), 1u);
    const fs::path saved = (*r)["images"][0].get<std::string>();
    EXPECT_EQ((*r)["result"], "Here's the image you requested:\n[an image, saved at " + saved.string() +
                                  "]\nThe image above is the MCP logo.");
    EXPECT_EQ((*r)["attachNote"], mcp::k_attach_note);
    EXPECT_EQ(saved.parent_path(), tmp_->path() / "connector-images");
    EXPECT_EQ(mode_of(saved.parent_path()), 0700u);
    const std::string name = saved.filename().string();
    EXPECT_TRUE(name.ends_with(".png")) << name;
    EXPECT_NE(name.find('-'), std::string::npos);
    EXPECT_TRUE(files::read_file(saved).value().starts_with("\x89PNG"));
}

TEST_F(ConnectorCall, ResourcesAndResourceLinks) {
    auto ref = call("mcp__every__get-resource-reference", {{"resourceType", "Text"}, {"resourceId", 2}});
    ASSERT_TRUE(ref) << ref.error().message();
    const std::string text = (*ref)["result"];
    const auto marker = text.find("\n[resource ");
    ASSERT_NE(marker, std::string::npos) << text;
    // The resource's own text follows its address on a line of its own.
    EXPECT_NE(text.find("]\nResource 2: This is a plaintext resource", marker), std::string::npos) << text;

    auto links = call("mcp__every__get-resource-links", {{"count", 2}});
    ASSERT_TRUE(links) << links.error().message();
    const std::string listed = (*links)["result"];
    EXPECT_TRUE(listed.starts_with("Here are 2 resource links to resources available in this server:\n[resource "))
        << listed;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
}

TEST_F(ConnectorCall, StructuredContentIsUsedOnlyWithoutText) {
    // This server also sends the weather as text, which wins.
    auto r = call("mcp__every__get-structured-content", {{"location", "Chicago"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::parse((*r)["result"].get<std::string>()),
              json::parse(R"({"temperature": 36, "conditions": "Light rain / drizzle", "humidity": 82})"));
}

TEST_F(ConnectorCall, TextIsCutAtSixtyThousandBytesOnACharacterBoundary) {
    const std::string prefix = "Echo: ";
    struct Case {
        std::string message;
        std::size_t kept;
        bool truncated;
    } cases[] = {
        {std::string(60'000 - prefix.size(), 'a'), 60'000, false},
        {std::string(60'001 - prefix.size(), 'a'), 60'000, true},
        // A three-byte character over bytes 59,999 to 60,001 is left out whole.
        {std::string(59'999 - prefix.size(), 'a') + "\xE2\x82\xAC" + "b", 59'999, true},
    };
    for (const auto& c : cases) {
        auto r = call("mcp__every__echo", {{"message", c.message}});
        ASSERT_TRUE(r) << r.error().message();
        const std::string result = (*r)["result"];
        EXPECT_EQ(result.size(), c.kept);
        EXPECT_EQ((*r)["truncated"], c.truncated);
        EXPECT_EQ(result, (prefix + c.message).substr(0, c.kept));
    }
}

TEST_F(ConnectorCall, NamesTheConnectorAndToolFromTheRunningServer) {
    EXPECT_EQ(mcp::find_connector_for_tool(dir(), "mcp__every__echo"), (mcp::ConnectorToolTarget{"Everything", "echo"}));
    EXPECT_EQ(mcp::find_connector_for_tool(dir(), "mcp__notion__search"), (mcp::ConnectorToolTarget{"notion", "search"}));
    EXPECT_EQ(mcp::find_connector_for_tool(dir(), "mcp__solo"), (mcp::ConnectorToolTarget{"solo", ""}));
}

// ---- without servers ----

class ConnectorCallRecords : public ::testing::Test {
protected:
    void SetUp() override { mcp::stop_all_connector_servers(); }
    void TearDown() override { mcp::stop_all_connector_servers(); }
    fx::TempDir tmp_;
};

TEST_F(ConnectorCallRecords, ToolsOfNoRunningClientAreNotConnected) {
    EXPECT_EQ(mcp::call_connector_tool(tmp_.path(), "mcp__gone__x", json::object()).error().message(),
              mcp::k_tool_not_connected);
    // Still starting: the record lists the tool but has no client yet.
    auto record = std::make_shared<mcp::LiveServer>("my.notes");
    record->tools.push_back({"mcp__my_notes__search", "search.pages", "", json::object(), true, true});
    mcp::put_live_server(record);
    EXPECT_EQ(mcp::call_connector_tool(tmp_.path(), "mcp__my_notes__search", json::object()).error().message(),
              mcp::k_server_has_no_client);
    // The connector is the record's stored id, not one read back out of the sanitised name.
    mcp::Connector notes;
    notes.id = "my.notes";
    notes.name = "Notes";
    notes.catalog = "notion";
    notes.kind = "stdio";
    ASSERT_TRUE(mcp::save_connectors_file(tmp_.path(), {notes}));
    EXPECT_EQ(mcp::find_connector_for_tool(tmp_.path(), "mcp__my_notes__search"),
              (mcp::ConnectorToolTarget{"Notes", "search.pages"}));
}

std::string b64(std::string_view bytes) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

json image(std::string_view bytes) { return {{"type", "image"}, {"data", b64(bytes)}, {"mimeType", "image/x"}}; }

TEST(ConnectorResultText, ContentElementsBecomeOneText) {
    fx::TempDir tmp;
    const std::optional<fs::path> dir = tmp.path();
    const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
    struct Case {
        const char* what;
        json result;
        std::string text;  // "{0}" stands for the first saved picture
        std::vector<std::string> kinds;
    } cases[] = {
        {"two texts", {{"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}}}, "one\ntwo", {}},
        {"jpeg", {{"content", {image("\xFF\xD8\xFF\xE0 jfif")}}}, "\n[an image, saved at {0}]", {"jpg"}},
        {"gif", {{"content", {image("GIF89a....")}}}, "\n[an image, saved at {0}]", {"gif"}},
        {"webp", {{"content", {image(webp)}}}, "\n[an image, saved at {0}]", {"webp"}},
        {"bmp", {{"content", {image("BM\x36\0\0\0 bitmap")}}}, "\n[an image that could not be read]", {}},
        {"no data", {{"content", {{{"type", "image"}}}}}, "\n[an image that could not be read]", {}},
        {"resource link", {{"content", {{{"type", "resource_link"}, {"uri", "demo://a"}}}}}, "\n[resource demo://a]", {}},
        {"resource", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "demo://b"}, {"text", "body"}}}}}}},
         "\n[resource demo://b]\nbody", {}},
        {"other types and shapes", {{"content", {{{"type", "audio"}}, "x", {{"type", 3}}, {{"type", "text"}}}}}, "", {}},
        {"structured only", {{"content", json::array()}, {"structuredContent", {{"z", 1}, {"a", nullptr}}}}, R"({"a":null,"z":1})", {}},
        {"not an object", json::array({1}), "", {}},
        {"content not an array", {{"content", "text"}}, "", {}},
    };
    for (const auto& c : cases) {
        auto made = mcp::tool_result_text(c.result, dir);
        std::string expected = c.text;
        ASSERT_EQ(made.images.size(), c.kinds.size()) << c.what;
        if (!c.kinds.empty()) {
            expected.replace(expected.find("{0}"), 3, made.images[0]);
            EXPECT_TRUE(made.images[0].ends_with("." + c.kinds[0])) << c.what;
            EXPECT_EQ(fs::path(made.images[0]).parent_path(), tmp.path()) << c.what;
        }
        EXPECT_EQ(made.text, expected) << c.what;
        EXPECT_FALSE(made.truncated) << c.what;
    }
    // No folder for pictures: the call goes on without them.
    EXPECT_EQ(mcp::tool_result_text({{"content", {image("GIF89a")}}}, std::nullopt).text, "\n[an image that could not be read]");
}

TEST(ConnectorResultText, CountsErrorsOfResults) {
    EXPECT_EQ(mcp::count_result_errors(json::parse(
                  R"([{"errors": [1, 2]}, {"errors": []}, {"errors": "x"}, 3, {"errors": [{}]}, {"warnings": [1]}])")),
              3u);
    EXPECT_EQ(mcp::count_result_errors(json::object()), 0u);
}

TEST(ConnectorImages, FolderIsPrivateAndNeverALink) {
    fx::TempDir tmp;
    auto made = mcp::connector_images_dir(tmp.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, tmp.path() / "connector-images");
    EXPECT_EQ(mode_of(*made), 0700u);

    // A link planted where the folder goes is not followed.
    fx::TempDir other;
    fx::TempDir elsewhere;
    fs::create_symlink(elsewhere.path(), other.path() / "connector-images");
    EXPECT_FALSE(mcp::connector_images_dir(other.path()));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // Without a data folder: a folder of this process under XDG_RUNTIME_DIR, made unguessable.
    fx::TempDir runtime;
    fx::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto private_dir = mcp::connector_images_dir(std::nullopt);
    ASSERT_TRUE(private_dir);
    EXPECT_EQ(private_dir->parent_path(), runtime.path());
    EXPECT_TRUE(private_dir->filename().string().starts_with("brindlemarsh-connector-images-"));
    EXPECT_NE(private_dir->filename().string(), "brindlemarsh-connector-images-XXXXXX");
    EXPECT_EQ(mode_of(*private_dir), 0700u);
    EXPECT_EQ(mcp::connector_images_dir(std::nullopt), private_dir);  // the same one for the process
}

TEST(ConnectorImages, FortyFirstPicturePrunesOurOldestOnly) {
    fx::TempDir tmp;
    const fs::path dir = *mcp::connector_images_dir(tmp.path());
    auto age = [](const fs::path& p, int seconds_ago) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    };
    for (int i = 0; i < 40; ++i) {
        const fs::path p = dir / ("1000-" + std::to_string(i) + ".png");
        ASSERT_TRUE(files::write_file_plain(p, "\x89PNG"));
        age(p, 1000 - i);  // 1000-0.png is the oldest
    }
    // Older than all of ours, but not ours: a file of another name and a planted link whose
    // name looks like ours.
    fx::TempDir outside;
    const fs::path target = outside.path() / "keep.png";
    ASSERT_TRUE(files::write_file_plain(target, "precious"));
    age(target, 5000);
    ASSERT_TRUE(files::write_file_plain(dir / "notes.txt", "mine"));
    age(dir / "notes.txt", 5000);
    fs::create_symlink(target, dir / "1-1.png");

    auto made = mcp::tool_result_text({{"content", {image("\x89PNG\r\n")}}}, dir);
    ASSERT_EQ(made.images.size(), 1u);
    EXPECT_TRUE(fs::exists(made.images[0]));
    EXPECT_FALSE(fs::exists(dir / "1000-0.png"));
    EXPECT_TRUE(fs::exists(dir / "1000-1.png"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "1-1.png"));
    EXPECT_EQ(files::read_file(target).value(), "precious");
    std::size_t ours = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink() && e.path().extension() == ".png") ++ours;
    EXPECT_EQ(ours, mcp::k_kept_pictures);
}

}  // namespace
