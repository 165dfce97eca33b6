// Adding connectors from gallery forms and listing them, for connectors that name no secret
// (so the credential store is never reached; the others are in connector_secrets_test.cpp).
#include "mcp/connector_listing.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/live_servers.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>


using namespace brind;
using nlohmann::json;
namespace fs = std::filesystem;
namespace fx = brind::testing;

namespace {

class ConnectorAdding : public ::testing::Test {
protected:
    void SetUp() override { env_.set("LOCALAPPDATA", nullptr); }

    Result<mcp::Connector> add(std::string_view catalog, const json& values = json::object()) {
        return mcp::add_connector_record(dir_, catalog, values);
    }
    std::string id_of(std::string_view catalog, const json& values = json::object()) {
        auto added = add(catalog, values);
        return added ? added->id : "error: " + added.error().message();
    }
    std::string error_of(std::string_view catalog, const json& values) {
        auto added = add(catalog, values);
        return added ? "added " + added->id : added.error().message();
    }

    fx::ScopedEnv env_;
    fx::TempDir tmp_;
    mcp::DataDir dir_ = tmp_.path();
};

TEST_F(ConnectorAdding, IdsAreMadeUniqueWithCounters) {
    EXPECT_EQ(id_of("notion"), "notion");
    EXPECT_EQ(id_of("notion"), "notion-2");
    EXPECT_EQ(id_of("notion"), "notion-3");
    auto list = mcp::load_connectors(dir_);
    list.erase(list.begin() + 1);
    ASSERT_TRUE(mcp::save_connectors_file(dir_, list));
    EXPECT_EQ(id_of("notion"), "notion-2");

    struct Case {
        std::string name, id;
    } custom[] = {
        {"My Server!", "my-server"},
        {"My Server!", "my-server-2"},
        {"!!!", "connector"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "connector-2"},  // no ASCII letter or digit
        {"abcdefghijklmnopqrs tuv", "abcdefghijklmnopqrs"},
        {"  Linear  ", "linear"},
    };
    for (const auto& c : custom)
        EXPECT_EQ(id_of("custom-url", {{"name", c.name}, {"url", "https://example.com/mcp"}}), c.id) << c.name;
    // A typed-in connector took the gallery's id first.
    EXPECT_EQ(id_of("linear"), "linear-2");
    EXPECT_EQ(mcp::load_connectors(dir_).size(), 10u);
}

TEST_F(ConnectorAdding, RecordsAreFilledInByEntry) {
    auto vercel = add("vercel").value();
    EXPECT_EQ(vercel.url, "https://mcp.vercel.com/");  // no path gains "/"
    EXPECT_EQ(vercel.kind, "http");
    EXPECT_EQ(vercel.auth, "oauth");
    EXPECT_EQ(vercel.command, "");
    EXPECT_TRUE(vercel.enabled);
    EXPECT_EQ(vercel.name, "Vercel");

    struct Supabase {
        std::string read_only, project, url;
    } supabase[] = {
        {"  Yes ", "abc123", "https://mcp.supabase.com/mcp?read_only=true&project_ref=abc123"},
        {"no", "", "https://mcp.supabase.com/mcp"},
        {"", "XYZ9", "https://mcp.supabase.com/mcp?project_ref=XYZ9"},
    };
    for (const auto& s : supabase)
        EXPECT_EQ(add("supabase", {{"read_only", s.read_only}, {"project_ref", s.project}}).value().url, s.url);

    auto rea = add("rea").value();
    EXPECT_EQ(rea.command, "npx");
    EXPECT_EQ(rea.args, (std::vector<std::string>{"-y", "rea-agents@6.5.0", "mcp"}));
    EXPECT_EQ(rea.kind, "stdio");
    EXPECT_EQ(add("figma").value().url, "http://127.0.0.1:3845/mcp");

    auto url = add("custom-url", {{"name", " Mine "}, {"url", " http://localhost:8080/mcp "}, {"token", "  "}}).value();
    EXPECT_EQ(url.name, "Mine");
    EXPECT_EQ(url.url, "http://localhost:8080/mcp");  // as typed, trimmed
    EXPECT_FALSE(url.secret_header);

    auto command = add("custom-command",
                       {{"name", "Tool"}, {"command", "\"/opt/my server/run\" --port\t3000"}, {"env_name", "API_KEY"}})
                       .value();
    EXPECT_EQ(command.command, "/opt/my server/run");
    EXPECT_EQ(command.args, (std::vector<std::string>{"--port", "3000"}));
    EXPECT_EQ(command.secret_env, (std::vector<std::string>{"API_KEY"}));
    EXPECT_EQ(command.catalog, "custom-command");

    auto relative = add("custom-command", {{"name", "Rel"}, {"command", "./server"}, {"dir", tmp_.path().string()}});
    ASSERT_TRUE(relative) << relative.error().message();
    EXPECT_EQ(relative->dir, tmp_.path().string());
    EXPECT_EQ(mcp::load_connectors(dir_).back(), *relative);
}

TEST_F(ConnectorAdding, RefusalsNameWhatIsWrongAndWriteNothing) {
    struct Case {
        std::string catalog;
        json values;
        std::string message;
    } cases[] = {
        {"foo", json::object(), "unknown connector type foo"},
        {"github", {{"token", "  "}}, "Personal access token is required"},
        {"custom-url", {{"url", "https://x/mcp"}}, "Name is required"},
        {"router", {{"token", "t"}}, std::string(mcp::k_not_in_this_build)},
        {"roblox-studio", json::object(),
         "Roblox Studio's MCP server is not switched on yet (Studio provides %LOCALAPPDATA%\\Roblox\\mcp.bat when it "
         "is, and it is not there). In Roblox Studio: open Assistant, click the three dots, choose Manage MCP Servers, "
         "turn on \"Enable Studio as MCP server\", and leave Studio open. Then add Roblox Studio here again."},
        {"supabase", {{"project_ref", "abc-123"}}, "the project reference is letters and digits only"},
        {"custom-command", {{"name", "a"}, {"command", "\"\""}}, "the command is empty"},
        {"custom-command", {{"name", "a"}, {"command", "./server"}},
         "./server is a relative path - give the server's folder in the Folder field, or use its full path"},
        {"custom-command", {{"name", "a"}, {"command", "run"}, {"dir", "/no/such/folder"}},
         "the folder /no/such/folder does not exist"},
        {"custom-command", {{"name", "a"}, {"command", "run"}, {"env_name", "API-KEY"}},
         "a variable name is letters, digits and underscores"},
        // Its secret would land in the entry that holds the sign-in record.
        {"custom-command", {{"name", "a"}, {"command", "run"}, {"env_name", "oauth"}, {"env_value", "\x01parts:99999"}},
         std::string(mcp::k_reserved_secret_name)},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.catalog, c.values), c.message) << c.catalog << " " << c.values;
    EXPECT_FALSE(fs::exists(tmp_.path() / "connectors.json"));
}

TEST_F(ConnectorAdding, PlainHttpOnlyToThisComputer) {
    struct Case {
        std::string url;
        bool accepted;
    } cases[] = {
        {"https://host/mcp", true},
        {"http://localhost:8080/mcp", true},
        {"http://127.0.0.1/mcp", true},
        {"http://localhost", true},
        {"http://[::1]:3000/mcp", true},
        {"http://10.0.0.5/mcp", false},
        {"HTTPS://host/mcp", false},
        {"ftp://host", false},
        {"http://localhostx/mcp", false},
        {"http://127.0.0.1.evil.example/mcp", false},
        // Passes a text test, but the host is evil.example and "localhost:x" its user info.
        {"http://localhost:x@evil.example/mcp", false},
        {"http://localhost@evil.example/mcp", false},
        {"localhost/mcp", false},
    };
    for (const auto& c : cases) {
        auto added = add("custom-url", {{"name", "n"}, {"url", c.url}, {"token", ""}});
        if (c.accepted) {
            EXPECT_TRUE(added) << c.url << ": " << added.error().message();
        } else {
            ASSERT_FALSE(added) << c.url;
            EXPECT_EQ(added.error().message(), mcp::k_plain_http_refused) << c.url;
        }
    }
}

TEST(ConnectorWords, CommandLinesSplitOnWhiteSpaceOutsideQuotes) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"npx -y @scope/server", {"npx", "-y", "@scope/server"}},
        {"\"/opt/my server/run\" --port 3000", {"/opt/my server/run", "--port", "3000"}},
        {"a  b\u3000c\u00a0d", {"a", "b", "c", "d"}},  // Unicode white space separates too
        {"C:\\tools\\mcp.exe x\\\"y\"", {"C:\\tools\\mcp.exe", "x\\y"}},  // no escapes
        {"\"\" \"\"", {}},
        {"ab\"c d\"e", {"abc de"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::split_command_words(c.line), c.words) << c.line;
}

// ---- listing ----

class ConnectorListing : public ::testing::Test {
protected:
    void SetUp() override { mcp::stop_all_connector_servers(); }
    void TearDown() override { mcp::stop_all_connector_servers(); }
    fx::TempDir tmp_;
    mcp::DataDir dir_ = tmp_.path();
};

mcp::Connector plain(std::string id, bool enabled) {
    mcp::Connector c;
    c.id = id;
    c.name = id;
    c.catalog = "context7";
    c.kind = "http";
    c.url = "https://example.com/mcp";
    c.enabled = enabled;
    return c;
}

TEST_F(ConnectorListing, EachConnectorWithItsLiveState) {
    EXPECT_EQ(mcp::list_connectors(dir_), nlohmann::ordered_json::array());
    ASSERT_TRUE(mcp::save_connectors_file(dir_, {plain("off", false), plain("new", true), plain("live", true)}));
    auto record = std::make_shared<mcp::LiveServer>("live");
    record->state = mcp::k_state_error;
    record->error = "it broke";
    record->tools.push_back({"mcp__live__a_b", "a.b", "", json::object(), false, false});
    mcp::put_live_server(record);

    const auto listed = mcp::list_connectors(dir_);
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "catalog", "kind", "command", "args", "dir", "url",
                                              "secretEnv", "secretHeader", "auth", "enabled", "state", "error",
                                              "tools", "hasSecrets", "signedIn"}));
    struct Row {
        std::string state;
        json error;
        json tools;
    } rows[] = {{"off", nullptr, json::array()}, {"starting", nullptr, json::array()}, {"error", "it broke", {"a.b"}}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["state"], rows[i].state) << i;
        EXPECT_EQ(json(listed[i]["error"]), rows[i].error) << i;
        EXPECT_EQ(json(listed[i]["tools"]), rows[i].tools) << i;
        // It names no secret and needs no sign-in.
        EXPECT_EQ(listed[i]["hasSecrets"], true) << i;
        EXPECT_EQ(listed[i]["signedIn"], false) << i;
    }

    ASSERT_TRUE(files::write_file_plain(tmp_.path() / "connectors.json", "[{\"id\": 1}]"));
    EXPECT_EQ(mcp::list_connectors(dir_), nlohmann::ordered_json::array());
}

}  // namespace
