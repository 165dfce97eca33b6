#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

using brind::commands::ArgType;
using brind::commands::command_inventory;
using brind::commands::CommandKind;
using brind::commands::find_command;

namespace {

using ArgTypes = std::vector<std::pair<std::string, ArgType>>;

ArgTypes args_of(std::string_view name) {
    const auto* c = find_command(name);
    if (!c) return {{"<missing command>", ArgType::any}};
    ArgTypes out;
    for (const auto& a : c->args) out.emplace_back(std::string(a.key), a.type);
    return out;
}

bool is_record_type(ArgType t) {
    return t == ArgType::record || t == ArgType::opt_record || t == ArgType::record_list ||
           t == ArgType::opt_record_list;
}

}  // namespace

TEST(CommandInventory, SortedUniqueAndCounted) {
    auto table = command_inventory();
    ASSERT_EQ(table.size(), 237u);
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].name, table[i].name) << "at row " << i;
    auto sync = std::count_if(table.begin(), table.end(),
                              [](const auto& c) { return c.kind == CommandKind::sync; });
    EXPECT_EQ(sync, 82);
    EXPECT_EQ(table.size() - sync, 155u);
}

TEST(CommandInventory, NamesKeysAndOwnersFollowTheRules) {
    const std::set<std::string_view> owners{"app",      "commands", "llm",       "agent", "approval",
                                            "threads",  "settings", "mcp",       "pane",  "desktop",
                                            "bridge",   "engine",   "jobs",      "knowledge",
                                            "docs",     "media",    "chrome",    "usage"};
    for (const auto& c : command_inventory()) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_GE(c.name.size(), 7u);
        EXPECT_LE(c.name.size(), 28u);
        EXPECT_NE(c.name.size(), 24u);
        EXPECT_NE(c.name.size(), 26u);
        EXPECT_NE(c.name.size(), 27u);
        EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(),
                                [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }));
        EXPECT_TRUE(owners.contains(c.owner)) << c.owner;
        std::set<std::string_view> keys;
        for (const auto& a : c.args) {
            EXPECT_TRUE(keys.insert(a.key).second) << "repeated key " << a.key;
            ASSERT_FALSE(a.key.empty());
            EXPECT_TRUE(a.key[0] >= 'a' && a.key[0] <= 'z') << a.key;
            EXPECT_TRUE(std::all_of(a.key.begin(), a.key.end(), [](char ch) {
                return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
            })) << a.key;
            EXPECT_EQ(is_record_type(a.type), !a.record.empty()) << a.key;
        }
    }
}

TEST(CommandInventory, FindIsExactAndCaseSensitive) {
    for (const auto& c : command_inventory()) EXPECT_EQ(find_command(c.name), &c);
    for (std::string_view miss : {"Open_project", "open_project ", " open_project", "open_projects",
                                  "open_projec", "", "zzzzzzzz", "aaa"})
        EXPECT_EQ(find_command(miss), nullptr) << '"' << miss << '"';
    // A name with an embedded NUL is a different name, not a prefix match.
    EXPECT_EQ(find_command(std::string_view("open_project\0x", 14)), nullptr);
}

TEST(CommandInventory, KindsAndOwnersOfSampleRows) {
    struct Row {
        std::string_view name;
        CommandKind kind;
        std::string_view owner;
    };
    for (const Row& r : {Row{"term_open", CommandKind::sync, "commands"},
                         Row{"connectors_cancel_sign_in", CommandKind::sync, "mcp"},
                         Row{"ui_beat", CommandKind::async, "app"},
                         Row{"run_agent_cmd", CommandKind::async, "agent"},
                         Row{"term_write", CommandKind::sync, "jobs"},
                         Row{"bridge_auth_resize", CommandKind::sync, "bridge"},
                         Row{"clipboard_paths", CommandKind::sync, "docs"},
                         Row{"usage_summary", CommandKind::async, "usage"}}) {
        const auto* c = find_command(r.name);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->kind, r.kind) << r.name;
        EXPECT_EQ(c->owner, r.owner) << r.name;
    }
}

TEST(CommandInventory, ArgumentListsMatchTheirCommands) {
    using enum ArgType;
    const std::vector<std::pair<std::string_view, ArgTypes>> cases{
        {"term_open", {{"shell", string}, {"cols", u16}, {"rows", u16}, {"handoff", opt_string}}},
        {"set_project_prefs", {{"path", string}, {"prefs", record}}},
        {"ui_beat", {{"chat", opt_string}, {"project", opt_string}, {"stats", opt_record}}},
        {"screen_frame", {{"source", opt_string}, {"maxWidth", opt_u32}, {"quality", opt_u8}}},
        {"bridge_usage_summary", {{"days", u32}, {"offsetMinutes", i64}}},
        {"save_settings",
         {{"provider", string}, {"model", string}, {"baseUrl", opt_string}, {"maxIterations", u32},
          {"theme", opt_string}, {"permission", opt_string}, {"workspaceDir", opt_string},
          {"agentMode", opt_string}, {"reasoningEffort", opt_string}, {"keepRunningInTray", opt_bool},
          {"fastMode", opt_bool}, {"fusion", opt_bool}}},
        // The handler reads the stage before the width limit.
        {"preview_shot",
         {{"rect", record}, {"viewport", record}, {"stage", opt_record}, {"maxWidth", opt_u32}}},
        {"ui_recovery_log", {{"count", opt_u64}}},
        {"usage_mark_reported", {{"used", u64}, {"at", u64}}},
        {"pane_browser_open",
         {{"url", string}, {"x", f64}, {"y", f64}, {"width", f64}, {"height", f64}}},
        {"save_thread", {{"project", opt_string}, {"thread", any}, {"side", opt_string}}},
        {"suggest_next_prompt",
         {{"provider", opt_string}, {"model", opt_string}, {"asked", string_list}, {"replyEnd", string}}},
        {"bridge_save_providers", {{"list", record_list}}},
        {"connectors_cancel_sign_in", {}},
        {"template_list", {}},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(args_of(name), expected) << name;
}

TEST(CommandInventory, RecordNames) {
    struct Row {
        std::string_view command, key, record;
    };
    for (const Row& r : {Row{"set_project_prefs", "prefs", "ProjectPrefs"},
                         Row{"ui_beat", "stats", "PageStats"},
                         Row{"run_agent_cmd", "args", "RunAgentArgs"},
                         Row{"steer_agent", "attachments", "Attachment"},
                         Row{"bridge_save_providers", "list", "ProviderInstance"},
                         Row{"preview_shot", "stage", "ShotRect"}}) {
        const auto* c = find_command(r.command);
        ASSERT_NE(c, nullptr) << r.command;
        auto it = std::find_if(c->args.begin(), c->args.end(),
                               [&](const auto& a) { return a.key == r.key; });
        ASSERT_NE(it, c->args.end()) << r.command << "." << r.key;
        EXPECT_EQ(it->record, r.record) << r.command << "." << r.key;
    }
}
