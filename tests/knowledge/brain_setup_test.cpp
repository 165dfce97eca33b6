// The brain's set-up: its steps and events, what start-up recognises, and one run at a time.

#include <sys/stat.h>

#include "brain_fixture.hpp"

namespace brind::knowledge {

namespace {

using testing::BrainFolders;

TEST(BrainSetup, StatusJsonKeepsItsKeyOrder) {
    EXPECT_EQ(brain_status_json({}), R"({"state":"missing"})");
    EXPECT_EQ(brain_status_json({BrainStatus::State::preparing, 30, "Installing the graph tool", {}}),
              R"({"state":"preparing","percent":30,"step":"Installing the graph tool"})");
    EXPECT_EQ(brain_status_json({BrainStatus::State::ready, 0, {}, {}}), R"({"state":"ready"})");
    EXPECT_EQ(brain_status_json({BrainStatus::State::failed, 0, {}, "say \"no\"\nnow"}),
              R"({"state":"failed","message":"say \"no\"\nnow"})");
}

TEST(BrainSetup, ARunPlacesTheToolChecksItAndRecordsIt) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    EXPECT_EQ(brain_status_json(brain_status_snapshot()), R"({"state":"missing"})");
    folders.install();
    EXPECT_EQ(folders.recorded.payloads("brain-status"),
              (std::vector<std::string>{R"({"state":"preparing","percent":5,"step":"Preparing the graph tool"})",
                                        R"({"state":"preparing","percent":30,"step":"Installing the graph tool"})",
                                        R"({"state":"preparing","percent":90,"step":"Checking the graph tool"})",
                                        R"({"state":"ready"})"}));
    EXPECT_EQ(BrainFolders::read(folders.brain / "ready.json"), R"({"graphify":"1.0.0"})");
    const auto program = folders.brain / "bin" / "graphify";
    EXPECT_EQ(BrainFolders::read(program), BrainFolders::read(testing::k_graph_tool));
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Ready is final: a later request changes nothing and says nothing.
    setup_brain_tools(folders.recorded.sink(), testing::k_graph_tool);
    EXPECT_EQ(folders.recorded.payloads("brain-status").size(), 4u);
}

TEST(BrainSetup, StartUpRecognisesOnlyTheShippedToolWithItsRecord) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    folders.install();
    const auto program = folders.brain / "bin" / "graphify";
    const std::string shipped = BrainFolders::read(program);
    struct Case {
        const char* what;
        std::string ready_json;
        std::string program_bytes;
        bool ready;
        bool reinstall = false;
    };
    for (const auto& c : std::vector<Case>{
             {"the record and the tool", R"({"graphify":"1.0.0"})", shipped, true},
             {"other keys are not read", R"({"graphify":"1.0.0","python":"3.12"})", shipped, true},
             {"another version", R"({"graphify":"0.9.91"})", shipped, false},
             {"a number", R"({"graphify":1})", shipped, false},
             {"an array", R"(["graphify"])", shipped, false},
             {"plain text", "ready", shipped, false, true},
             {"a replaced program", R"({"graphify":"1.0.0"})", "#!/bin/sh\necho 1.0.0\n", false, true},
         }) {
        BrainFolders::write(folders.brain / "ready.json", c.ready_json);
        BrainFolders::write(program, c.program_bytes);
        reset_brain_for_tests();
        set_brain_root(folders.brain);
        testing::RecordedEvents none;
        recognise_brain_install(testing::k_graph_tool);
        EXPECT_EQ(brain_tools_ready(), c.ready) << c.what;
        if (c.reinstall) {
            // Not recognised: a new run installs the shipped tool again.
            setup_brain_tools(none.sink(), testing::k_graph_tool);
            EXPECT_TRUE(brain_tools_ready()) << c.what;
            EXPECT_EQ(BrainFolders::read(program), shipped) << c.what;
        }
        EXPECT_TRUE(folders.recorded.payloads("brain-status").size() == 4u) << "recognition sends nothing";
    }
}

TEST(BrainSetup, FailuresEndInAFailedStatusWithTheirCause) {
    BrainFolders folders;
    setup_brain_tools(folders.recorded.sink(), folders.root.path() / "no-such-tool");
    const auto status = brain_status_snapshot();
    EXPECT_EQ(status.state, BrainStatus::State::failed);
    EXPECT_TRUE(status.message.starts_with("the graph tool is missing from this installation: ")) << status.message;

    // Without a data folder there is no brain: nothing goes to a shared temporary folder.
    reset_brain_for_tests();
    EXPECT_FALSE(brain_root_dir());
    setup_brain_tools(folders.recorded.sink(), testing::k_graph_tool);
    EXPECT_EQ(brain_status_snapshot().message, "could not create the brain folder: the data folder is not known");

    // A brain folder that cannot be made (a file stands in its way).
    reset_brain_for_tests();
    BrainFolders::write(folders.root.path() / "file", "x");
    set_brain_root(folders.root.path() / "file" / "brain");
    setup_brain_tools(folders.recorded.sink(), testing::k_graph_tool);
    EXPECT_TRUE(brain_status_snapshot().message.starts_with("could not create the brain folder: "));
}

TEST(BrainSetup, TwoRequestsInQuickSuccessionMakeOneRun) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    std::thread a([&] { setup_brain_tools(folders.recorded.sink(), testing::k_graph_tool); });
    std::thread b([&] { setup_brain_tools(folders.recorded.sink(), testing::k_graph_tool); });
    a.join();
    b.join();
    EXPECT_EQ(folders.recorded.payloads("brain-status").back(), R"({"state":"ready"})");
    EXPECT_EQ(folders.recorded.payloads("brain-status").size(), 4u);
}

}  // namespace

}  // namespace brind::knowledge
