#include "mcp/connectors_file.hpp"

#include "fixtures/scoped_manual_clock.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brind;

namespace {

class ConnectorsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brind-connectors-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(dir_ / "connectors.json") << text; }
    std::string read() { return files::read_file(dir_ / "connectors.json").value_or("<missing>"); }
    fs::path dir_;
};

}  // namespace

TEST_F(ConnectorsFile, FirstStartSeedsTheDisabledDefaultOnce) {
    mcp::seed_default_connectors(dir_);
    auto list = mcp::load_connectors(dir_);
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
    mcp::seed_default_connectors(dir_);
    EXPECT_EQ(read(), "[]");
    EXPECT_TRUE(mcp::load_connectors(dir_).empty());
    write("not json");
    mcp::seed_default_connectors(dir_);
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
        EXPECT_EQ(mcp::load_connectors(dir_).size(), c.count) << c.text;
    }

    write(R"([{"id":"a","name":"A","catalog":"c","kind":"odd","enabled":true,"secretHeader":null}])");
    auto list = mcp::load_connectors(dir_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, "odd");
    EXPECT_TRUE(list[0].args.empty());
    EXPECT_FALSE(list[0].secret_header);
    EXPECT_EQ(list[0].command, "");
}

TEST_F(ConnectorsFile, SavingWritesTheWholeListOrNothing) {
    EXPECT_TRUE(mcp::save_connectors_file(dir_, {}));
    EXPECT_EQ(read(), "[]");

    mcp::Connector c = mcp::default_connector();
    c.secret_header = "token";
    ASSERT_TRUE(mcp::save_connectors_file(dir_, {c}));
    auto list = mcp::load_connectors(dir_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].secret_header, "token");
}

TEST_F(ConnectorsFile, WithoutADataFolderNothingIsReadOrWritten) {
    auto saved = mcp::save_connectors_file(std::nullopt, {mcp::default_connector()});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "the app's data folder is not ready yet");
    EXPECT_TRUE(mcp::load_connectors(std::nullopt).empty());
    mcp::seed_default_connectors(std::nullopt);
    EXPECT_EQ(read(), "<missing>");
}

// A file that loads as the empty list because it is damaged must survive the next save
// byte for byte; a missing file and a good one are simply written.
TEST_F(ConnectorsFile, ADamagedFileIsKeptAsideByteForByteBeforeTheNextSave) {
    brind::testing::ScopedManualClock clock(1'765'000'000'123ULL);
    const std::string damaged = "[{\"id\":\"a\",\"name\":\"\xff\",\"catalog\":\"c\",\"kind\":\"stdio\",\"enabled\":true}]\n\r";
    const std::string cases[] = {damaged, R"([{"id":"a","name":"A","catalog":"c","kind":"stdio"}])", "[] x"};
    for (const auto& bytes : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(bytes);
        // A copy of the same millisecond already there is never replaced either.
        std::ofstream(dir_ / "connectors.json.damaged-1765000000123") << "earlier";
        ASSERT_TRUE(mcp::load_connectors(dir_).empty());
        ASSERT_TRUE(mcp::save_connectors_file(dir_, {mcp::default_connector()}));
        EXPECT_EQ(files::read_file(dir_ / "connectors.json.damaged-1765000000124").value_or(""), bytes);
        EXPECT_EQ(files::read_file(dir_ / "connectors.json.damaged-1765000000123").value_or(""), "earlier");
        EXPECT_EQ(mcp::load_connectors(dir_).size(), 1u);
        // The good file now there is written over in place, with no further copy.
        ASSERT_TRUE(mcp::save_connectors_file(dir_, {}));
        EXPECT_EQ(read(), "[]");
        EXPECT_FALSE(fs::exists(dir_ / "connectors.json.damaged-1765000000125"));
    }
}

TEST_F(ConnectorsFile, ADamagedFileThatCannotBeMovedIsNeverWrittenOver) {
    brind::testing::ScopedManualClock clock(1'765'000'000'000ULL);
    write("not json");
    // Every name the copy could take is taken.
    for (int n = 0; n < 1000; ++n)
        std::ofstream(dir_ / ("connectors.json.damaged-" + std::to_string(1'765'000'000'000ULL + n)));
    auto saved = mcp::save_connectors_file(dir_, {mcp::default_connector()});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "the connectors file could not be read, and it could not be kept aside");
    EXPECT_EQ(read(), "not json");
}
