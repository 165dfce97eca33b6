// Changes and pictures on the real page: an edit's card numbers its lines and keeps two lines
// of context around the change, a write over a file says how long the file it replaced was
// (from the real tools, in a real turn), the approval dialog draws a waiting write against the
// file's current text, and a view_image card shows its picture through the media scheme.
#include "agent/events/agent_event.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp).
class PageChanges : public SharedPageTest {};

namespace {

namespace fs = std::filesystem;
using brind::agent::AgentEvent;

std::string changes_card(const std::string& side, const std::string& tool) {
    return "document.querySelector('#view-" + side + " .tool[data-tool=" + tool + "]')";
}

// The diff rows under `root` (a page expression) as [kind, "old/new", text].
json diff_rows(WebDriver& wd, const std::string& root) {
    return js(wd, "return [...(" + root + ").querySelectorAll('.tool-diff .diff-line')].map((l) =>"
                  " [['del', 'ins', 'ctx'].find((k) => l.classList.contains('diff-' + k)) || 'head',"
                  " [...l.querySelectorAll('.diff-no')].map((n) => n.textContent).join('/'),"
                  " (l.querySelector('.diff-text') || l).textContent.replace(/\\n$/, '')]);");
}

// A 2 x 1 PNG (a red and a blue pixel).
void write_changes_png(const fs::path& path) {
    static const char* k_png = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==";
    gsize len = 0;
    guchar* bytes = g_base64_decode(k_png, &len);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(len));
    g_free(bytes);
}

}  // namespace

// A turn of the real agent edits the middle of a file and writes over another: the edit's card
// shows the change between its kept lines, numbered in the old and the new file; the write's
// card says it replaced a file of three lines instead of looking like a new file.
TEST_F(PageChanges, AnEditIsNumberedWithContextAndAWriteOverAFileSaysItReplacesOne) {
    TempDir dir("brind-page-changes");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    write_file(project / "calc.py", "import math\n\ndef sub(a, b):\n    return a - b\n\n\ndef add(a, b):\n    return a + b\n");
    write_file(project / "notes.txt", "one\ntwo\nthree\n");
    WireServer model;
    model.on_request([](const WireRequest& req) {
        switch (tool_messages(req)) {
        case 0:
            return tool_call_reply("call_edit", "edit_file",
                                   {{"path", "calc.py"}, {"old_string", "    return a - b"}, {"new_string", "    return a + b"}});
        case 1:
            return tool_call_reply("call_write", "write_file", {{"path", "notes.txt"}, {"content", "fresh\n"}});
        default:
            return streamed({"Done."});
        }
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "changes_edit_write"};
    ASSERT_EQ(open_code_project(wd, project), project.string());
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Fix sub", "code"));
    ASSERT_EQ(read_text(project / "notes.txt"), "fresh\n");

    const std::string edit = changes_card("code", "edit_file");
    ASSERT_TRUE(wait_js(wd, edit + " && " + edit + ".dataset.state === 'ok'"));
    EXPECT_EQ(diff_rows(wd, edit), json::parse(R"([["head", "", "@@ -2,5 +2,5 @@"],
        ["ctx", "2/2", " "], ["ctx", "3/3", " def sub(a, b):"],
        ["del", "4/", "-    return a - b"], ["ins", "/4", "+    return a + b"],
        ["ctx", "5/5", " "], ["ctx", "6/6", " "]])"));

    const std::string write = changes_card("code", "write_file");
    ASSERT_TRUE(wait_js(wd, write + " && " + write + ".dataset.state === 'ok'"));
    EXPECT_EQ(js(wd, "return " + write + ".querySelector('.write-note').textContent;"), "Replaces an existing file of 3 lines");
    EXPECT_EQ(js(wd, "return [...(" + write + ").querySelectorAll('.tool-note')].some((n) => n.textContent === 'New file');"), false);
}

// While a write waits for approval, its dialog says it replaces the file and shows the change
// against the file's current text; a write to a new path keeps the plain new-file view.
TEST_F(PageChanges, TheApprovalDialogDrawsAWaitingWriteAgainstTheCurrentText) {
    TempDir dir("brind-page-changes");
    const fs::path target = dir.path() / "list.txt";
    write_file(target, "a\nb\nc\nd\ne\nf\ng\n");
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Writing "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "changes_approval"};
    type_and_send(wd, "Write it");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Writing")));
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) { emit_backend_event(wd, session, std::move(body)); };

    send(AgentEvent::ToolCall{"call_over", "write_file", json{{"path", target.string()}, {"content", "a\nb\nc\nD\ne\nf\ng\n"}}, 0,
                              std::nullopt});
    ASSERT_TRUE(wait_js(wd, changes_card("chat", "write_file")));
    send(AgentEvent::Confirm{"confirm-over", "write_file", "Write a file", target.string(), false, target.string()});
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    const std::string preview = "document.querySelector('#confirm-dialog .confirm-preview')";
    ASSERT_TRUE(wait_js(wd, preview + ".querySelector('.write-note')")) << js(wd, "return " + preview + ".textContent;").dump();
    EXPECT_EQ(js(wd, "return " + preview + ".querySelector('.write-note').textContent;"), "Replaces an existing file of 7 lines");
    EXPECT_EQ(diff_rows(wd, preview), json::parse(R"([["head", "", "@@ -2,5 +2,5 @@"],
        ["ctx", "2/2", " b"], ["ctx", "3/3", " c"], ["del", "4/", "-d"], ["ins", "/4", "+D"], ["ctx", "5/5", " e"], ["ctx", "6/6", " f"]])"));
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "document.getElementById('confirm-overlay').hidden"));
    EXPECT_EQ(read_text(target), "a\nb\nc\nd\ne\nf\ng\n");

    // A new file: no note about replacing, its lines as before.
    const fs::path fresh = dir.path() / "fresh.txt";
    send(AgentEvent::ToolCall{"call_new", "write_file", json{{"path", fresh.string()}, {"content", "x\ny\n"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .tool[data-tool-id=call_new]')"));
    send(AgentEvent::Confirm{"confirm-new", "write_file", "Write a file", fresh.string(), false, fresh.string()});
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    // Once the dialog has looked the path up, it still shows the new file's lines only.
    ASSERT_TRUE(wait_js(wd, preview + ".dataset.checked === 'true'"));
    EXPECT_EQ(js(wd, "return !!" + preview + ".querySelector('.write-note');"), false);
    EXPECT_EQ(js(wd, "return [...(" + preview + ").querySelectorAll('.diff-text')].map((l) => l.textContent);"), json({"+x", "+y"}));
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    model.release();
}

// A view_image card shows the picture the tool made, loaded through the media scheme once the
// back end allowed the file; a reply's picture from this computer is shown in place.
TEST_F(PageChanges, PicturesShowInTheirCardsAndInReplies) {
    TempDir dir("brind-page-changes");
    const fs::path picture = dir.path() / "shot.png";
    write_changes_png(picture);
    WireServer model;
    model.on_request([&](const WireRequest&) {
        return streamed({"Here it is: ![the shot](" + picture.string() + ")\n\nSee `missing/notes.txt:3` and `" + picture.string() +
                         "` for more.\n\n"}, /*stall_after=*/true);
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "changes_pictures"};
    type_and_send(wd, "Show me");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Here it is")));
    const std::string session = chat_session(wd);
    emit_backend_event(wd, session, AgentEvent::ToolCall{"call_img", "view_image", json{{"path", picture.string()}}, 0, std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolResult{"call_img", true, "viewed shot.png",
                                                           json{{"ok", true}, {"path", picture.string()}, {"images", 1},
                                                                {"width", 2}, {"height", 1}}.dump(),
                                                           0, std::nullopt, std::nullopt});
    const std::string img = "document.querySelector('#view-chat .tool[data-tool=view_image] .tool-picture img')";
    ASSERT_TRUE(wait_js(wd, img + " && " + img + ".complete && " + img + ".naturalWidth > 0"))
        << js(wd, "const i = " + img + "; return i ? [i.src, i.complete] : null;").dump();
    EXPECT_TRUE(js(wd, "return " + img + ".src;").get<std::string>().starts_with("brind-media://localhost/"));
    EXPECT_EQ(js(wd, "return [" + img + ".naturalWidth, " + img + ".naturalHeight];"), json({2, 1}));
    EXPECT_EQ(js(wd, "return " + img + ".alt;"), "Picture shot.png");

    const std::string inline_img = "document.querySelector('#view-chat .reply-text .md-image img')";
    ASSERT_TRUE(wait_js(wd, inline_img + " && " + inline_img + ".naturalWidth === 2"));
    EXPECT_EQ(js(wd, "return " + inline_img + ".alt;"), "the shot");

    // Paths in the reply are links to their folders; one that is not on this computer says so.
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .reply-text code.md-path').length === 2"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .reply-text code.md-path')].map((c) => c.dataset.path);"),
              json({"missing/notes.txt", picture.string()}));
    js(wd, "document.querySelector('#view-chat .reply-text code.md-path').click();");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#notices .notice-toast')].some((n) => n.textContent.startsWith("
                            "\"That file or folder isn't on this PC (it may have moved or been deleted).\"))"))
        << js(wd, "return document.getElementById('notices').textContent;").dump();
    model.release();
}

// The picture editor hands the real back end what its commands read: a selection drawn by hand
// is a mask the back end accepts (it gets as far as the hosted service, which needs an
// account), a click selects with points the back end decodes, and nothing selected is refused
// before anything is sent.
TEST_F(PageChanges, ThePictureEditorSendsASelectionTheBackEndReads) {
    TempDir dir("brind-page-changes");
    const fs::path picture = dir.path() / "shot.png";
    write_changes_png(picture);
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "changes_picture_editor"};
    ASSERT_EQ(open_code_project(wd, dir.path()), dir.path().string());
    const json opened = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/picture_editor.js').then((m) => m.openPictureEditor(arguments[0])).then(
            () => done(document.querySelector('.picture-editor .editor-status').textContent), (e) => done(String(e)));
    )JS", {picture.string()});
    ASSERT_EQ(opened, "2 × 1. Select an object, then erase or change it.");
    const std::string status = "document.querySelector('.picture-editor .editor-status').textContent";
    const auto click = [&](const std::string& action) {
        js(wd, "document.querySelector('.picture-editor [data-action=' + arguments[0] + ']').click();", {action});
    };

    click("picture-erase");
    EXPECT_EQ(js(wd, "return " + status + ";"), "select an object first");

    // Drawn by hand over the left pixel.
    js(wd, R"JS(
        const e = document.querySelector('.picture-editor');
        const tool = e.querySelector('[data-field=select-tool]');
        tool.value = 'draw';
        tool.dispatchEvent(new Event('change'));
        const r = e.querySelector('.editor-picture').getBoundingClientRect();
        const at = (type) => e.querySelector('.editor-stage').dispatchEvent(
            new PointerEvent(type, { pointerId: 1, clientX: r.left + r.width / 4, clientY: r.top + r.height / 2, bubbles: true }));
        at('pointerdown');
        at('pointerup');
    )JS");
    click("picture-erase");
    ASSERT_TRUE(wait_js(wd, status + " === 'sign in to generate images and videos'")) << js(wd, "return " + status + ";").dump();
    // An edit says what should change first.
    click("picture-edit");
    ASSERT_TRUE(wait_js(wd, status + " === 'say what to change'")) << js(wd, "return " + status + ";").dump();

    // A click on the picture asks the back end to select what is there.
    js(wd, R"JS(
        const e = document.querySelector('.picture-editor');
        const tool = e.querySelector('[data-field=select-tool]');
        tool.value = 'sam2';
        tool.dispatchEvent(new Event('change'));
        document.querySelector('.picture-editor .editor-status').textContent = '';
        const r = e.querySelector('.editor-picture').getBoundingClientRect();
        e.querySelector('.editor-stage').dispatchEvent(
            new PointerEvent('pointerdown', { pointerId: 1, clientX: r.left + r.width * 0.75, clientY: r.top + r.height / 2, bubbles: true }));
    )JS");
    ASSERT_TRUE(wait_js(wd, status + " === 'sign in to generate images and videos'")) << js(wd, "return " + status + ";").dump();
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.picture-editor-overlay').hidden"));
}

// Edits that change part of a line or only take lines out are numbered like any other: whole
// file lines with two kept lines around them, from the changed range the real tool reports.
TEST_F(PageChanges, PartOfALineAndADeletionAreNumberedToo) {
    TempDir dir("brind-page-changes");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    write_file(project / "calc.py", "import math\n\n\ndef mul(a, b):\n    return a * b\n\n\nprint(mul(2, 3))\n");
    write_file(project / "list.txt", "a\nb\nc\nd\ne\nf\ng\n");
    WireServer model;
    model.on_request([](const WireRequest& req) {
        switch (tool_messages(req)) {
        case 0:
            return tool_call_reply("call_part", "edit_file", {{"path", "calc.py"}, {"old_string", "a * b"}, {"new_string", "b * a"}});
        case 1:
            return tool_call_reply("call_del", "edit_file", {{"path", "list.txt"}, {"old_string", "d\ne\n"}, {"new_string", ""}});
        default:
            return streamed({"Done."});
        }
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "changes_part_and_deletion"};
    ASSERT_EQ(open_code_project(wd, project), project.string());
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Swap and trim", "code"));
    ASSERT_EQ(read_text(project / "list.txt"), "a\nb\nc\nf\ng\n");

    const std::string part = "document.querySelector('#view-code .tool[data-tool-id=call_part]')";
    ASSERT_TRUE(wait_js(wd, part + " && " + part + ".dataset.state === 'ok'"));
    EXPECT_EQ(diff_rows(wd, part), json::parse(R"([["head", "", "@@ -3,5 +3,5 @@"],
        ["ctx", "3/3", " "], ["ctx", "4/4", " def mul(a, b):"],
        ["del", "5/", "-    return a * b"], ["ins", "/5", "+    return b * a"],
        ["ctx", "6/6", " "], ["ctx", "7/7", " "]])"));
    const std::string del = "document.querySelector('#view-code .tool[data-tool-id=call_del]')";
    ASSERT_TRUE(wait_js(wd, del + " && " + del + ".dataset.state === 'ok'"));
    EXPECT_EQ(diff_rows(wd, del), json::parse(R"([["head", "", "@@ -2,6 +2,4 @@"],
        ["ctx", "2/2", " b"], ["ctx", "3/3", " c"], ["del", "4/", "-d"], ["del", "5/", "-e"], ["ctx", "6/4", " f"], ["ctx", "7/5", " g"]])"));
}

// "Edit picture…" opens the user's own file: from a real view_image card (whose picture is a
// copy in the data folder), from a picture attached to the message and from a picture's path
// in a reply.
TEST_F(PageChanges, EditPictureOpensTheUsersOwnFile) {
    TempDir dir("brind-page-changes");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    write_changes_png(project / "shot.png");
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (tool_messages(req) == 0) return tool_call_reply("call_view", "view_image", {{"path", "shot.png"}});
        return streamed({"It is `shot.png`, two pixels."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "changes_edit_picture"};
    ASSERT_EQ(open_code_project(wd, project), project.string());
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Look at shot.png", "code"));
    const std::string status = "document.querySelector('.picture-editor .editor-status')";
    const auto opens = [&](const std::string& button, const std::string& what) {
        ASSERT_TRUE(wait_js(wd, button)) << what;
        js(wd, "(" + button + ").click();");
        ASSERT_TRUE(wait_js(wd, status + " && " + status + ".textContent.startsWith('2 × 1.')"))
            << what << ": " << js(wd, "const s = " + status + "; return s && s.textContent;").dump();
        EXPECT_EQ(js(wd, "return " + status + ".textContent;"), "2 × 1. Select an object, then erase or change it.") << what;
        EXPECT_EQ(js(wd, "return document.querySelector('.picture-editor .editor-versions li').dataset.path;"),
                  (project / "shot.png").string()) << what;
        ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
        ASSERT_TRUE(wait_js(wd, "document.querySelector('.picture-editor-overlay').hidden"));
        js(wd, "document.querySelector('.picture-editor .editor-status').textContent = '';"
               "document.querySelector('.picture-editor .editor-versions').replaceChildren();");
    };
    const std::string card = "document.querySelector('#view-code .tool[data-tool=view_image]')";
    ASSERT_TRUE(wait_js(wd, card + " && " + card + ".dataset.state === 'ok'"));
    ASSERT_NO_FATAL_FAILURE(opens(card + ".querySelector('[data-action=edit-picture]')", "the card"));
    ASSERT_NO_FATAL_FAILURE(opens("document.querySelector('#view-code .reply-text code.md-path + button[data-action=edit-picture], "
                                  "#view-code .reply-text [data-action=edit-picture]')", "the path in the reply"));

    answer_chooser(wd, "pick_files", "attach_files", {{"paths", {(project / "shot.png").string()}}});
    js(wd, "document.querySelector('#view-code [data-action=attach-files]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .attachment-chip')"));
    // The chip's picture is the copy in the attachments folder, which the editor may open.
    js(wd, "document.querySelector('#view-code .attachment-chip [data-action=edit-picture]').click();");
    ASSERT_TRUE(wait_js(wd, status + ".textContent === '2 × 1. Select an object, then erase or change it.'"))
        << js(wd, "return " + status + ".textContent;").dump();
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
}

// The Code side's agent reading an attached picture or PDF with read_file gets a refusal that
// names the tool for it, not the file's bytes as text; the card shows that reason.
TEST_F(PageChanges, ReadingAPictureAsTextNamesTheToolForIt) {
    TempDir dir("brind-page-changes");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    write_changes_png(project / "shot.png");
    std::mutex mutex;
    std::string seen;
    WireServer model;
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (tool_messages(req) == 0) return tool_call_reply("call_read", "read_file", {{"path", "shot.png"}});
        std::lock_guard lock(mutex);
        seen = req.body;
        return streamed({"Done."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    ASSERT_EQ(open_code_project(wd, project), project.string());
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Read shot.png", "code"));
    const std::string card = "document.querySelector('#view-code .tool[data-tool-id=call_read]')";
    ASSERT_TRUE(wait_js(wd, card + " && " + card + ".dataset.state === 'failed'")) << js(wd, "const c = " + card + "; return c && c.dataset.state;").dump();
    const std::string reason = js(wd, "return " + card + ".querySelector('.tool-reason').textContent;").get<std::string>();
    EXPECT_NE(reason.find("is a picture, not text - look at it with `view_image`"), std::string::npos) << reason;
    std::lock_guard lock(mutex);
    EXPECT_NE(seen.find("view_image"), std::string::npos);
    EXPECT_EQ(seen.find("\\ufffd"), std::string::npos);
    EXPECT_EQ(seen.find("\xEF\xBF\xBD"), std::string::npos);
}
