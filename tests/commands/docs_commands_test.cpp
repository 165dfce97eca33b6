// The Office save commands without a display: the conversion runs first and its failure
// ends the job before any dialog; the dialogs themselves are driven in test_pickers.
#include "commands/dispatcher.hpp"
#include "commands/docs_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

using namespace brind;
using namespace brind::commands;
using nlohmann::json;

namespace {

shell::ReplyOutcome invoke_docs(Dispatcher& d, const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
    auto future = promise->get_future();
    shell::Invocation call{name, std::move(args), "main",
                           shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    EXPECT_TRUE(d.dispatch_invoke(std::move(call)));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

std::atomic<int> g_export_writer_calls{0};

Result<std::string> failing_export_writer(std::string_view) {
    ++g_export_writer_calls;
    return fail("the archive has too many entries for a ZIP file");
}

Result<std::string> echo_export_writer(std::string_view markdown) {
    ++g_export_writer_calls;
    return std::string(markdown);
}

}  // namespace

TEST(DocsCommands, AWriterFailureEndsTheJobBeforeAnyDialog) {
    g_export_writer_calls = 0;
    // Without an application a dialog would fail with "not ready": the writer's error shows
    // that none was asked for.
    auto failed = run_markdown_export_job(nullptr, "# x", "x.xlsx", "Save", failing_export_writer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the archive has too many entries for a ZIP file");
    auto asked = run_markdown_export_job(nullptr, "# x", "x.xlsx", "Save", echo_export_writer);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().message(), "the file chooser is not ready yet");
    EXPECT_EQ(g_export_writer_calls, 2);
}

TEST(DocsCommands, EachCommandConvertsThenAsksWhereToSave) {
    Dispatcher d([](std::function<void()> task) { task(); }, std::make_shared<Services>());
    register_docs_commands(d);
    for (const char* name : {"save_xlsx_as", "save_pptx_as", "save_word_as"}) {
        EXPECT_EQ(d.attached_by(name), "docs") << name;
        const auto out = invoke_docs(d, name, {{"markdown", "# Title\n| a |\n|---|\n| 1 |"}, {"suggestedName", ""}});
        EXPECT_FALSE(out.ok) << name;
        EXPECT_EQ(out.value, "the file chooser is not ready yet") << name;
        const auto missing = invoke_docs(d, name, {{"markdown", "x"}});
        EXPECT_FALSE(missing.ok) << name;
    }
}
