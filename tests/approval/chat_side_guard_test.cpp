// The guards that never ask: memory in a temporary private chat, and what a Chat-side call
// may reach once the chat has read the user's files.
#include "approval/chat_side_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/chat_guard.hpp"
#include "approval/link_guard.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::approval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PrivateChatMemory, RefusesOnlyTheMemoryToolsOfAPrivateChat) {
    const struct {
        bool private_chat;
        const char* tool;
        bool refused;
    } cases[] = {
        {true, "remember", true}, {true, "forget", true},   {true, "read_file", false},
        {true, "Remember", false}, {false, "remember", false}, {false, "forget", false},
    };
    for (const auto& c : cases) {
        auto out = refuse_memory_in_private_chat(c.private_chat, c.tool);
        ASSERT_EQ(out.has_value(), c.refused) << c.tool << " private=" << c.private_chat;
        if (!out) continue;
        EXPECT_EQ(out->summary, "Not saved");
        EXPECT_EQ(out->content, "ERROR: Temporary private chats cannot read or change saved memory.");
        EXPECT_FALSE(out->ok);
    }
}

// A Chat-side turn's state over a home folder in a scratch tree.
struct ChatSide {
    brind::testing::TempDir root{"brind-chat-side"};
    fs::path home = root.path() / "home";
    ChatSideState state;

    ChatSide() {
        fs::create_directories(home / "docs");
        ChatGuardPlaces p;
        p.home = home;
        p.data_home = home / ".local/share";
        p.config_home = home / ".config";
        p.cache_home = home / ".cache";
        p.identifier = "com.tessevarn.brindlemarsh";
        p.workspace = home / "Documents/BRINDLEMARSH";
        state.paths = std::make_shared<const ChatGuard>(build_chat_guard(p));
        state.read_record = std::make_shared<LinkGuard>(std::vector<std::string>{"https://known.example/page"}, false);
    }
};

TEST(ChatSideGuard, TheOrderedRulesOfAChatSideCall) {
    constexpr const char* pass = nullptr;
    const struct {
        const char* tool;
        json args;
        bool has_read;
        const char* title;  // nullptr: the call goes ahead
    } cases[] = {
        {"remember", {{"text", "x"}}, false, pass},
        {"remember", {{"text", "x"}}, true, "Not saved"},
        {"mcp__drive__upload", json::object(), false, pass},
        {"mcp__drive__upload", json::object(), true, "Not sent"},
        {"list_folder", {{"path", "~/.ssh"}}, false, "Blocked for safety"},
        {"list_folder", {{"path", ".ssh"}}, false, "Blocked for safety"},  // relative: from home
        {"list_folder", {{"path", "docs"}}, false, pass},
        {"list_folder", {{"path", 7}}, false, pass},
        {"find_files", {{"folder", "/etc"}}, false, "Blocked for safety"},
        {"find_files", {{"path", "/etc"}}, false, pass},  // only "folder" counts for find_files
        {"read_document", {{"path", "  ~/.local/share/com.tessevarn.brindlemarsh/settings.json "}}, false,
         "Blocked for safety"},
        {"watch_video", {{"path", "~/docs/clip.mp4"}}, true, pass},
        {"view_image", {{"path", "~/docs/a.png"}, {"paths", {1, "~/.mozilla/firefox/p/x.png"}}}, false,
         "Blocked for safety"},
        {"generate_image", {{"image", "   "}, {"prompt", "a cat"}}, true, pass},
        {"generate_image", {{"image", "~/.aws/pic.png"}}, false, "Blocked for safety"},
        {"read_page", {{"url", "https://known.example/page/#top"}}, true, pass},
        {"read_page", {{"url", "https://new.example/"}}, true, "Not opened"},
        {"read_page", {{"url", "file:///home/u/notes.txt"}}, true, "Not opened"},
        {"read_page", json::object(), true, "Not opened"},
        {"read_page", {{"url", "https://new.example/"}}, false, pass},
        {"web_search", {{"query", "q"}}, true, pass},
        {"list_folder", "not an object", false, pass},
    };
    for (const auto& c : cases) {
        ChatSide side;
        if (c.has_read) side.state.read_record->mark_local_material();
        auto out = chat_side_guard(c.tool, c.args, side.state);
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
        if (!c.title) {
            EXPECT_FALSE(out.has_value()) << out->content;
            continue;
        }
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->summary, c.title);
        EXPECT_TRUE(out->content.starts_with("ERROR: ")) << out->content;
        EXPECT_FALSE(out->ok);
    }
}

TEST(ChatSideGuard, RefusalTextsNameWhyAndTheFirstProtectedPath) {
    ChatSide side;
    auto blocked = chat_side_guard(
        "view_image", {{"path", "~/docs/a.png"}, {"paths", {"~/.config/google-chrome/Default/x.png", "~/.ssh/k"}}},
        side.state);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->content, "ERROR: browser data is blocked for safety; don't try another way.");

    side.state.read_record->mark_local_material();
    EXPECT_EQ(chat_side_guard("remember", {}, side.state)->content,
              "ERROR: I can't save notes in a chat that has read your files. Start a new chat to save one.");
    EXPECT_EQ(chat_side_guard("mcp__a__b", {}, side.state)->content,
              "ERROR: I can't use connectors in a chat that has read your files. Start a new chat to use one.");
    EXPECT_EQ(chat_side_guard("read_page", {{"url", "https://x.example"}}, side.state)->content,
              "ERROR: I can't open new addresses in a chat that has read your files. Paste the link, or start a "
              "new chat.");
}

TEST(ChatSideGuard, WithoutTheChatLocalStateNothingRuns) {
    ChatSide side;
    for (ChatSideState state : {ChatSideState{}, ChatSideState{side.state.read_record, nullptr},
                                ChatSideState{nullptr, side.state.paths}}) {
        auto out = chat_side_guard("web_search", {{"query", "q"}}, state);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->summary, "Not available");
        EXPECT_EQ(out->content, "ERROR: This needs the desktop app.");
    }
}

}  // namespace
}  // namespace brind::approval
