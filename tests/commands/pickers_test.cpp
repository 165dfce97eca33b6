// The choosers without a display: what happens before the application is set up, and the
// file name a save dialog proposes. The dialogs themselves are driven in test_pickers.
#include "commands/dispatcher.hpp"
#include "commands/pickers.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>

#include <unistd.h>

using namespace brind;
using namespace brind::commands;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

shell::ReplyOutcome invoke(Dispatcher& d, const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
    auto future = promise->get_future();
    shell::Invocation call{name, std::move(args), "main",
                           shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    EXPECT_TRUE(d.dispatch_invoke(std::move(call)));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

TEST(Pickers, EveryChooserFailsUntilTheApplicationIsSetUp) {
    auto direct = run_native_chooser(nullptr, ChooserMode::open(), "Attach files");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "the file chooser is not ready yet");

    // A save that cannot ask writes nothing.
    const fs::path dir = fs::temp_directory_path() / ("brind-pickers-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto saved = pick_save_path(nullptr, "bytes", "report.md", "Save");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "the file chooser is not ready yet");

    Dispatcher d([](std::function<void()> task) { task(); },
                 std::make_shared<Services>(Services{.state = state::AppState::create(state::Settings{}, dir)}));
    register_picker_handlers(d);

    for (const char* name : {"pick_files", "pick_file_path", "pick_file_paths", "pick_folder"}) {
        auto out = invoke(d, name);
        EXPECT_FALSE(out.ok) << name;
        EXPECT_EQ(out.value, "the file chooser is not ready yet") << name;
    }
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

TEST(Pickers, ChosenFilesThatCannotBeImportedAreLeftOutAndReported) {
    brind::testing::TempDir tmp;
    const fs::path folder = tmp.path() / "attachments";
    ASSERT_TRUE(files::write_file_plain(tmp.path() / "a.txt", "a"));
    ASSERT_TRUE(files::write_file_plain(tmp.path() / "c.md", "c"));
    const ChooserAnswer chosen{(tmp.path() / "a.txt").string() + " ", (tmp.path() / "gone.txt").string(),
                               " " + (tmp.path() / "c.md").string()};
    ::testing::internal::CaptureStderr();
    auto out = attach_chosen_files(folder, chosen);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 2u) << out.dump();
    EXPECT_EQ(out[0]["path"], (folder / "a.txt").string());
    EXPECT_EQ(out[1]["path"], (folder / "c.md").string());
    EXPECT_EQ(out[1]["mime"], "text/plain");
    EXPECT_EQ(err, "attachment skipped: stat " + (tmp.path() / "gone.txt").string() + "\n");
}

TEST(Pickers, SaveProposesTheLastPlainNameOfTheSuggestion) {
    struct Case {
        const char* suggestion;
        const char* proposed;
    } cases[] = {
        {"report.md", "report.md"},
        {"notes/drafts/report.md", "report.md"},
        {"/abs/path/slides.pptx", "slides.pptx"},
        {"folder/", "folder"},
        {"folder/.", "folder"},
        {"", "export.txt"},
        {"/", "export.txt"},
        {".", "export.txt"},
        {"..", "export.txt"},
        {"notes/..", "export.txt"},
        {"r\xff" "a.txt", "r\xEF\xBF\xBD" "a.txt"},
        {" spaced name.txt", " spaced name.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(suggested_save_name(c.suggestion), c.proposed) << '"' << c.suggestion << '"';
}

}  // namespace
