#include "mcp/connectors_file.hpp"

#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brind;

namespace {

class ConnectorsFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brind-connectors-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        mcp::set_connectors_data_dir(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(dir_ / "connectors.json") << text; }
    std::string read() { return files::read_file(dir_ / "connectors.json").value_or("<missing>"); }
    fs::path dir_;
};

}  // namespace

TEST_F(ConnectorsFile, FirstStartSeedsTheDisabledDefaultOnce) {
    mcp::seed_default_connectors();
    auto list = mcp::load_connectors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], mcp::default_connector());
    EXPECT_FALSE(list[0].enabled);
    const std::string seeded = R"J([
  {
    "id": "rea",
    "name": "REA (reverse engineering)",
    "catalog": "rea",
    "kind": "stdio",
    "command": "npx",
    "args": [
      "-y",
      "rea-agents@6.5.0",
      "mcp"
    ],
    "dir": "",
    "url": "",
    "secretEnv": [],
    "secretHeader": null,
    "auth": "",
    "enabled": false
  }
])J";
    EXPECT_EQ(read(), seeded);

    // An existing file is never reseeded, whatever it holds.
    write("[]");
    mcp::seed_default_connectors();
    EXPECT_EQ(read(), "[]");
    EXPECT_TRUE(mcp::load_connectors().empty());
    write("not json");
    mcp::seed_default_connectors();
    EXPECT_EQ(read(), "not json");
}

TEST_F(ConnectorsFile, LoadingIsAllOrNothing) {
    const std::string ok = R"({"id":"a","name":"A","catalog":"custom-url","kind":"http","enabled":true,"note":1})";
    struct Case {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"[" + ok + "]", 1},
        {" \n[" + ok + "," + ok + "] \n", 2},
        {R"([{"id":"a","name":"A","catalog":"c","kind":"stdio"}])", 0},                       // no enabled
        {"[" + ok + R"(,{"name":"B","catalog":"c","kind":"stdio","enabled":false}])", 0},     // one bad element
        {R"([{"id":"a","id":"b","name":"A","catalog":"c","kind":"stdio","enabled":true}])", 0},  // repeated key
        {"[" + ok + "] x", 0},
        {R"([{"id":"a","name":"A","catalog":"c","kind":"stdio","enabled":1}])", 0},
        {R"([{"id":"a","name":"A","catalog":"c","kind":"stdio","enabled":true,"args":[1]}])", 0},
        {R"({"id":"a"})", 0},
        {"[1]", 0},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(mcp::load_connectors().size(), c.count) << c.text;
    }

    write(R"([{"id":"a","name":"A","catalog":"c","kind":"odd","enabled":true,"secretHeader":null}])");
    auto list = mcp::load_connectors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, "odd");
    EXPECT_TRUE(list[0].args.empty());
    EXPECT_FALSE(list[0].secret_header);
    EXPECT_EQ(list[0].command, "");
}

TEST_F(ConnectorsFile, SavingWritesTheWholeListOrNothing) {
    EXPECT_TRUE(mcp::save_connectors_file({}));
    EXPECT_EQ(read(), "[]");

    mcp::Connector c = mcp::default_connector();
    c.secret_header = "token";
    ASSERT_TRUE(mcp::save_connectors_file({c}));
    auto list = mcp::load_connectors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].secret_header, "token");
}
