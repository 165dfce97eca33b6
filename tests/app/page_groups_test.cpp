// Chat groups in the real page's chat list: made, edited and deleted with a confirm, chats
// moved into and out of them, and their files added and removed, each checked against the
// list the page shows and the files the back end keeps.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

fs::path threads_folder(WebDriver& wd) { return wd.home() / "data" / "com.tessevarn.brindlemarsh" / "threads"; }

const std::string k_group = "document.querySelector('#view-chat .chat-group')";

// The titles of the chats shown in the first group, and those outside any group.
json in_group(WebDriver& wd) {
    return js(wd, "const g = " + k_group + "; return g ? [...g.querySelectorAll('.chat-row .chat-title')].map((t) => t.textContent) : null;");
}
json outside(WebDriver& wd) {
    return js(wd, "return [...document.querySelectorAll('#view-chat .chat-list > .chat-rows .chat-title')].map((t) => t.textContent);");
}

void move_to(WebDriver& wd, const std::string& title, const std::string& group_id) {
    js(wd, "const s = " + chat_row(title) + ".querySelector('[data-action=move-to-group]'); s.value = arguments[0];"
           "s.dispatchEvent(new Event('change'));", {group_id});
}

void fill_group_dialog(WebDriver& wd, const std::string& name, const std::string& instructions) {
    ASSERT_TRUE(wait_js(wd, "document.getElementById('group-name') === document.activeElement"));
    js(wd, "document.getElementById('group-name').value = arguments[0]; document.getElementById('group-instructions').value = arguments[1];"
           "document.querySelector('#chat-group-dialog [data-answer=confirm]').click();", {name, instructions});
}

// What the group marks of flags.json say, chat id -> group id.
json group_marks(WebDriver& wd) {
    json out = json::object();
    const json flags = read_json(threads_folder(wd) / "flags.json");
    if (!flags.is_object()) return out;
    const auto walk = [&](const json& v, const auto& self) -> void {
        if (!v.is_object()) return;
        for (const auto& [k, e] : v.items()) {
            if (e.is_object() && e.contains("group") && e["group"].is_string())
                out[k.starts_with("chat__") ? k.substr(6) : k] = e["group"];
            else self(e, self);
        }
    };
    walk(flags, walk);
    return out;
}

class PageGroups : public SharedPageTest {};

}  // namespace

TEST_F(PageGroups, GroupsAreMadeEditedFilledAndDeletedInTheListAndOnDisk) {
    WireServer model;
    TempDir dir("brind-page-groups");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "groups"};
    for (const auto& [id, title, ms] : std::vector<std::tuple<std::string, std::string, long long>>{
             {"chat-trip", "Trip plans", 1767225600000}, {"chat-tax", "Tax forms", 1767225700000}}) {
        json saved = wd.invoke("save_thread", {{"side", "chat"}, {"thread", {{"id", id}, {"title", title}, {"updatedMs", ms},
                                                                              {"messages", json::array({{{"role", "user"}, {"text", "hi"}}})}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    }

    // A new group: named in its dialog, kept in the groups file, shown empty in the list.
    js(wd, "document.querySelector('#view-chat [data-action=new-group]').click();");
    ASSERT_NO_FATAL_FAILURE(fill_group_dialog(wd, "  <b>Home</b> stuff ", "Answer briefly."));
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('chat-group-dialog') && " + k_group));
    const json groups = read_json(threads_folder(wd) / "chat-groups.json");
    ASSERT_TRUE(groups.is_array() && groups.size() == 1) << groups.dump();
    EXPECT_EQ(groups[0]["name"], "<b>Home</b> stuff");
    EXPECT_EQ(groups[0]["instructions"], "Answer briefly.");
    const std::string group_id = groups[0]["id"].get<std::string>();
    EXPECT_EQ(js(wd, "return " + k_group + ".querySelector('.chat-group-name').textContent;"), "<b>Home</b> stuff");
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .chat-list b').length;"), 0);
    EXPECT_EQ(in_group(wd), json::array());
    EXPECT_EQ(outside(wd), json({"Tax forms", "Trip plans"}));

    // A chat moves in from its row, then out again.
    ASSERT_TRUE(wait_js(wd, chat_row("Trip plans") + ".querySelector('[data-action=move-to-group]')"));
    move_to(wd, "Trip plans", group_id);
    ASSERT_TRUE(wait_js(wd, "(" + k_group + ".querySelector('.chat-title') || {}).textContent === 'Trip plans'"));
    EXPECT_EQ(outside(wd), json({"Tax forms"}));
    EXPECT_EQ(group_marks(wd), json({{"chat-trip", group_id}}));
    expect_accessible(wd, "#view-chat .chat-list");
    move_to(wd, "Trip plans", "");
    ASSERT_TRUE(wait_js(wd, "!" + k_group + ".querySelector('.chat-row')"));
    EXPECT_EQ(outside(wd), json({"Tax forms", "Trip plans"}));
    EXPECT_EQ(group_marks(wd), json::object());

    // Edit renames it and keeps its id.
    js(wd, k_group + ".querySelector('[data-action=edit-group]').click();");
    ASSERT_NO_FATAL_FAILURE(fill_group_dialog(wd, "Household", "Answer briefly."));
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('chat-group-dialog') && " + k_group +
                            ".querySelector('.chat-group-name').textContent === 'Household'"));
    EXPECT_EQ(read_json(threads_folder(wd) / "chat-groups.json"),
              json::parse(R"([{"id":")" + group_id + R"(","name":"Household","instructions":"Answer briefly."}])"));

    // Its files: a copy is added through the chooser (the desktop's file dialog answers with
    // the test's file), listed with its size, and removed again.
    const fs::path picked = dir.path() / "receipt.txt";
    write_file(picked, "paid 12.50\n");
    js(wd, R"JS(
        const proto = Object.getPrototypeOf(window.webkit.messageHandlers.brind);
        const real = proto.postMessage;
        const path = arguments[0];
        proto.postMessage = function (m) {
            return JSON.parse(m).cmd === 'pick_file_paths'
                ? Promise.resolve(JSON.stringify({ ok: true, value: [path] })) : real.call(this, m);
        };
    )JS", {picked.string()});
    js(wd, k_group + ".querySelector('[data-action=group-files]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#chat-group-files-dialog .group-files .hint')"));
    expect_accessible(wd, "#chat-group-files-dialog");
    js(wd, "document.querySelector('#chat-group-files-dialog [data-action=add-group-files]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#chat-group-files-dialog .group-file') || "
                            "document.querySelector('#chat-group-files-dialog .error')"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#chat-group-files-dialog .group-file-name')].map((n) => n.textContent);"),
              json({"receipt.txt (11 B)"}));
    const fs::path copy = threads_folder(wd) / "chat-group-files" / group_id / "receipt.txt";
    EXPECT_TRUE(fs::exists(copy));
    js(wd, "document.querySelector('#chat-group-files-dialog [data-action=remove-group-file]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#chat-group-files-dialog .group-files .hint')"));
    EXPECT_FALSE(fs::exists(copy));
    js(wd, "document.querySelector('#chat-group-files-dialog [data-answer=cancel]').click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('chat-group-files-dialog')"));

    // Delete asks first; Cancel keeps the group, Delete removes it, its files and its marks,
    // and its chats stay in the list.
    move_to(wd, "Tax forms", group_id);
    ASSERT_TRUE(wait_js(wd, "(" + k_group + ".querySelector('.chat-title') || {}).textContent === 'Tax forms'"));
    write_file(picked, "second copy\n");
    ASSERT_EQ(wd.invoke("add_chat_group_files", {{"group", group_id}, {"paths", {picked.string()}}})["ok"], true);
    js(wd, k_group + ".querySelector('[data-action=delete-group]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('chat-group-delete-dialog')"));
    expect_accessible(wd, "#chat-group-delete-dialog");
    js(wd, "document.querySelector('#chat-group-delete-dialog [data-answer=cancel]').click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('chat-group-delete-dialog')"));
    EXPECT_EQ(read_json(threads_folder(wd) / "chat-groups.json").size(), 1u);
    js(wd, k_group + ".querySelector('[data-action=delete-group]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('chat-group-delete-dialog')"));
    js(wd, "document.querySelector('#chat-group-delete-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(wait_js(wd, "!" + k_group));
    EXPECT_EQ(outside(wd), json({"Tax forms", "Trip plans"}));
    EXPECT_EQ(read_json(threads_folder(wd) / "chat-groups.json"), json::array());
    EXPECT_EQ(group_marks(wd), json::object());
    EXPECT_FALSE(fs::exists(threads_folder(wd) / "chat-group-files" / group_id));
    // With no group left, rows offer no move.
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat [data-action=move-to-group]').length;"), 0);
}
