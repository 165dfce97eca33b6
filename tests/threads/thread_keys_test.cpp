#include "threads/thread_keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace brind::threads;

namespace {

TEST(ThreadKeys, ProjectKeyRule) {
    struct Case {
        std::optional<std::string> project;
        std::string key;
    };
    const std::string e10 = [] {
        std::string s;
        for (int i = 0; i < 10; ++i) s += "\xC3\xA9";  // é
        return s;
    }();
    const Case cases[] = {
        {std::nullopt, "global"},
        {"", "global"},
        {"  \t", "global"},
        {"/home/ana/My App", "_home_ana_my_app"},
        {"C:\\Work\\X", "c__work_x"},
        {"\\\\?\\C:\\Work\\X", "c__work_x"},
        {"\\\\?\\", ""},
        {"chat", "p_chat"},
        {"Bridge", "p_bridge"},
        {"/srv/Chat", "_srv_chat"},
        {" /a ", "__a_"},
        {std::string(300, 'a'), std::string(120, 'a')},
        {e10 + std::string(120, 'b'), std::string(10, '_') + std::string(110, 'b')},
        {"/x/\xF0\x9F\x98\x80-1", "_x___1"},  // one "_" for a four-byte character
    };
    for (const auto& c : cases) {
        auto view = c.project ? std::optional<std::string_view>(*c.project) : std::nullopt;
        EXPECT_EQ(project_thread_key(view), c.key) << (c.project ? *c.project : "(none)");
    }
}

TEST(ThreadKeys, SidesIdsAndFileNames) {
    EXPECT_EQ(thread_side_key("/p", "chat"), "chat");
    EXPECT_EQ(thread_side_key("/p", "bridge"), "bridge");
    EXPECT_EQ(thread_side_key("/p", "Chat"), "_p");
    EXPECT_EQ(thread_side_key("/p", ""), "_p");
    EXPECT_EQ(thread_side_key(std::nullopt, std::nullopt), "global");

    for (std::string_view ok : {"abc-DEF_123", "a"}) EXPECT_TRUE(is_valid_thread_id(ok)) << ok;
    for (std::string_view bad : {"", "a.b", "a b", "\xC3\xA4", "../x"}) EXPECT_FALSE(is_valid_thread_id(bad)) << bad;

    EXPECT_EQ(thread_file_path("/t", std::nullopt, std::nullopt, "x"), fs::path("/t/global__x.json"));
    EXPECT_EQ(thread_file_path("/t", "/a", "chat", "x"), fs::path("/t/chat__x.json"));

    EXPECT_TRUE(name_matches_prefix("chat__x.json", "chat__"));
    EXPECT_TRUE(name_matches_prefix("chat__x.json.json", "chat__"));
    EXPECT_EQ(id_of_matching_name("chat__x.json.json", "chat__"), "x");
    for (std::string_view no : {"chat__x.txt", "chat_x.json", "flags.json"})
        EXPECT_FALSE(name_matches_prefix(no, "chat__")) << no;
}

TEST(ThreadKeys, FileNamesSplitIntoTheirOwnKey) {
    // The chats of /home/ana/a/_b carry a key that begins with the prefix of /home/ana/a.
    auto nested = split_chat_file_name("_home_ana_a__b__id-1.json");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->key, "_home_ana_a__b");
    EXPECT_EQ(nested->id, "id-1");

    auto trailing = split_chat_stem("a___x");  // key "a_" (folder "a "), id "x"
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->key, "a_");
    EXPECT_EQ(trailing->id, "x");

    auto fork = split_chat_file_name("chat__fork-18c9f2a3b10-00a1b2c3d4e5f607.json");
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->key, "chat");

    for (std::string_view no : {"flags.json", "chat-groups.json", "a__.json", "a__x.txt", "a__x.y.json"})
        EXPECT_FALSE(split_chat_file_name(no)) << no;
}

}  // namespace
