// The Office save commands without a display: the conversion runs first and its failure
// ends the job before any dialog; the dialogs themselves are driven in test_pickers.
#include "commands/dispatcher.hpp"
#include "commands/docs_commands.hpp"
#include "commands/save_as_commands.hpp"
#include "docs/attachments.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "state/app_state.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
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

namespace {

namespace fs = std::filesystem;

// The docs commands over a project of a scratch folder, without a window.
class DocsFileCommands : public ::testing::Test {
protected:
    brind::testing::TempDir tmp_;
    const fs::path project_ = tmp_.path() / "project";
    const fs::path store_ = project_ / ".brindlemarsh" / "attachments";
    Dispatcher d_{[](std::function<void()> task) { task(); },
                  std::make_shared<Services>(Services{.data_dir = tmp_.path() / "data",
                                                      .state = state::AppState::create(state::Settings{}, project_)})};
    void SetUp() override {
        fs::create_directories(project_);
        register_docs_commands(d_);
    }
    void put(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(files::write_file_plain(p, bytes)); }
};

}  // namespace

TEST_F(DocsFileCommands, AttachFilesKeepsWhatCouldBeAttachedInOrder) {
    put(project_ / "notes.md", "# notes");
    const fs::path missing = tmp_.path() / "missing.png", folder = tmp_.path();
    const auto out = invoke_docs(d_, "attach_files", {{"paths", {missing.string(), " " + (project_ / "notes.md").string() + "\n", folder.string()}}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    ASSERT_EQ(out.value.size(), 1u) << out.value.dump();
    EXPECT_EQ(out.value[0]["path"], (store_ / "notes.md").string());
    EXPECT_EQ(files::read_file(store_ / "notes.md").value_or("?"), "# notes");

    for (const json& paths : {json::array(), json{folder.string(), project_.string()}}) {
        const auto none = invoke_docs(d_, "attach_files", {{"paths", paths}});
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(none.value, "none of those files could be attached") << paths;
    }
}

TEST_F(DocsFileCommands, SaveAttachmentDecodesTheUploadAndRefusesEmptyData) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const auto saved = invoke_docs(
        d_, "save_attachment", {{"name", "pasted.png"}, {"dataBase64", "data:image/png;base64," + docs::encode_base64(png)}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value["path"], (store_ / "pasted.png").string());
    EXPECT_EQ(files::read_file(store_ / "pasted.png").value_or("?"), png);

    for (const char* data : {"====", "", "data:text/plain;base64,"}) {
        const auto empty = invoke_docs(d_, "save_attachment", {{"name", "x.txt"}, {"dataBase64", data}});
        EXPECT_FALSE(empty.ok) << data;
        EXPECT_EQ(empty.value, "the pasted data was empty") << data;
    }
    const auto paths = invoke_docs(d_, "clipboard_paths", json::object());
    EXPECT_TRUE(paths.ok);
    EXPECT_EQ(paths.value, json::array());
}

TEST_F(DocsFileCommands, PicturesOutsideTheProjectAreRefusedBeforeAnyDialogOrTool) {
    put(tmp_.path() / "outside.png", "png");
    put(project_ / "inside.png", "png");
    for (const char* name : {"save_image_as", "copy_image_to_clipboard"}) {
        json args = name == std::string("save_image_as") ? json{{"source", (tmp_.path() / "outside.png").string()}}
                                                         : json{{"path", (tmp_.path() / "outside.png").string()}};
        const auto out = invoke_docs(d_, name, args);
        EXPECT_FALSE(out.ok) << name;
        EXPECT_EQ(out.value, "path is outside the project") << name;
    }
    // Inside, the save goes on to ask for a place, which needs a window.
    const auto inside = invoke_docs(d_, "save_image_as", {{"source", (project_ / "inside.png").string()}});
    EXPECT_EQ(inside.value, "the file chooser is not ready yet");
    const auto text = invoke_docs(d_, "save_text_as", {{"text", ""}, {"suggestedName", ""}, {"title", "Save"}});
    EXPECT_EQ(text.value, "the file chooser is not ready yet");
}

TEST(ImageCopy, TheToolAndTheTypeFollowTheSessionAndTheName) {
    const std::pair<const char*, const char*> types[] = {
        {"/a/Photo.PNG", "image/png"}, {"/a/photo.webp", "image/jpeg"}, {"/a/photo.jpg", "image/jpeg"},
        {"/a/photo", "image/jpeg"},    {"/a.png/photo", "image/jpeg"},
    };
    for (const auto& [path, type] : types) {
        const ImageCopyTool x11 = image_copy_tool(path, false), wayland = image_copy_tool(path, true);
        EXPECT_EQ(x11.argv, (std::vector<std::string>{"xclip", "-selection", "clipboard", "-t", type, "-i"})) << path;
        EXPECT_EQ(wayland.argv, (std::vector<std::string>{"wl-copy", "--type", type})) << path;
    }
    brind::testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "");
    EXPECT_TRUE(wayland_session()) << "present, even empty";
    env.set("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(wayland_session());
}

TEST(ImageCopy, MissingFailingAndHangingToolsAreReported) {
    process::ignore_sigpipe();  // as the program does: a tool that reads nothing is no crash
    brind::testing::TempDir tmp;
    const fs::path bin = tmp.path() / "bin", empty = tmp.path() / "empty", picture = tmp.path() / "shot.png";
    fs::create_directories(bin);
    fs::create_directories(empty);
    ASSERT_TRUE(files::write_file_plain(picture, "picture bytes"));
    auto fake = [&](const std::string& name, const std::string& body) {
        ASSERT_TRUE(files::write_file_plain(bin / name, "#!/bin/sh\n" + body));
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    const std::string record = (tmp.path() / "record").string(), pid_file = (tmp.path() / "pid").string();
    fake("xclip", "echo \"$@\" > '" + record + "'; /bin/cat >> '" + record + "'\n");
    fake("wl-copy", "echo $$ > '" + pid_file + "'; exec /bin/sleep 600\n");

    // A tool that reads the picture and exits: the arguments, then the bytes from standard input.
    auto copied = copy_image_file(picture, {.wayland = false, .env_set = {{"PATH", bin.string()}}});
    ASSERT_TRUE(copied) << copied.error().long_form();
    EXPECT_EQ(files::read_file(record).value_or("?"), "-selection clipboard -t image/png -i\npicture bytes");

    struct Case {
        bool wayland;
        fs::path path, bin;
        std::string error;
    } cases[] = {
        {false, picture, empty, "copying an image needs xclip - install it with `sudo apt install xclip`"},
        {true, picture, empty, "copying an image needs wl-copy - install it with `sudo apt install wl-clipboard`"},
        {false, tmp.path() / "gone.png", bin, "open " + (tmp.path() / "gone.png").string()},
        {true, picture, bin, "wl-copy could not copy the image"},  // stopped at the deadline
    };
    for (const auto& c : cases) {
        auto r = copy_image_file(c.path, {.wayland = c.wayland,
                                          .deadline = std::chrono::seconds(1),
                                          .env_set = {{"PATH", c.bin.string()}}});
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // The hanging tool was stopped, not left behind (on a machine so loaded that it was stopped
    // before it could note its pid, there is nothing left to look for).
    if (auto noted = files::read_file(pid_file); noted && !noted->empty()) {
        const int pid = std::stoi(*noted);
        ASSERT_GT(pid, 1);
        EXPECT_NE(::kill(pid, 0), 0) << "the tool still runs";
    }

    fake("xclip", "exit 3\n");
    auto failed = copy_image_file(picture, {.wayland = false, .env_set = {{"PATH", bin.string()}}});
    EXPECT_EQ(failed ? "<ok>" : failed.error().message(), "xclip could not copy the image");
}
