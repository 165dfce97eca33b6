// The choosers without a display: what happens before the application is set up, and the
// file name a save dialog proposes. The dialogs themselves are driven in test_pickers.
#include "commands/dispatcher.hpp"
#include "commands/pickers.hpp"
#include "state/app_state.hpp"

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
    EXPECT_TRUE(d.dispatch_invoke(std::move(call), nullptr));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

TEST(Pickers, EveryChooserFailsUntilTheApplicationIsSetUp) {
    reset_chooser_app_handle_for_tests();
    auto direct = run_native_chooser(ChooserMode::open(), "Attach files");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "the file chooser is not ready yet");

    // A save that cannot ask writes nothing.
    const fs::path dir = fs::temp_directory_path() / ("brind-pickers-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto saved = pick_save_path("bytes", "report.md", "Save");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "the file chooser is not ready yet");

    Dispatcher d([](std::function<void()> task) { task(); });
    register_picker_handlers(d);

    // pick_files needs somewhere to put the files before it may ask.
    set_attachment_importer({});
    auto no_importer = invoke(d, "pick_files");
    EXPECT_EQ(no_importer.value, "attachments are not available in this build yet");

    state::reset_app_state_for_tests();
    state::install_app_state(state::AppState::create(state::Settings{}, dir));
    bool imported = false;
    set_attachment_importer([&](const fs::path&, const fs::path&) -> Result<nlohmann::ordered_json> {
        imported = true;
        return nlohmann::ordered_json::object();
    });
    for (const char* name : {"pick_files", "pick_file_path", "pick_file_paths", "pick_folder"}) {
        auto out = invoke(d, name);
        EXPECT_FALSE(out.ok) << name;
        EXPECT_EQ(out.value, "the file chooser is not ready yet") << name;
    }
    EXPECT_FALSE(imported);
    EXPECT_TRUE(fs::is_empty(dir));
    set_attachment_importer({});
    state::reset_app_state_for_tests();
    fs::remove_all(dir);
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
