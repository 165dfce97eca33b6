// The chat list and the chat search through the real dispatcher, against real files.

#include "commands/thread_commands_fixture.hpp"
#include "platform/text.hpp"
#include "threads/flags.hpp"
#include "threads/thread_search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace threads = brind::threads;
namespace files = brind::files;
using brind::testing::ThreadCommands;
using nlohmann::json;

namespace {

std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
    return out;
}

// Rewrites a file with other bytes of the same length and puts its modification time back:
// only the file's identity and its change time tell the new bytes from the old.
void rewrite_keeping_stamp(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
    ASSERT_TRUE(files::write_file_atomically(path, bytes));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ThreadList, RowsDefaultsOrderAndMarks) {
    ThreadCommands t;
    EXPECT_TRUE(t.ok("list_threads", {{"side", "chat"}}).empty());
    t.write("chat__old.json", R"({"title":"Old","updatedMs":10,"messages":[{"text":"x"}]})");
    t.write("chat__new.json", R"({"title":"New","updatedMs":20,"bridgeFolder":"/w/x","big":[{"a":[1,{"b":null}]}]})");
    t.write("chat__untitled.json", R"({})");
    t.write("chat__empty.json", R"({"title":"","updatedMs":10,"bridgeFolder":""})");
    // Left out, and read again at the next listing.
    const char* unreadable[] = {
        R"({"updatedMs":1.5})",  R"({"updatedMs":-3})",       R"({"updatedMs":1e3})", R"({"title":7})",
        R"({"title":"a","title":"b"})", R"({"title":"a"} x)",  R"([1,2])",             "{\"title\":\"\xff\"}",
        R"({"title":"a")",       "",                           R"({"a":[1,]})",        "{\"a\":\"\x01\"}",
    };
    for (std::size_t i = 0; i < std::size(unreadable); ++i)
        t.write("chat__bad" + std::to_string(i) + ".json", unreadable[i]);
    fs::create_directory(t.folder() / "chat__dir.json");
    t.write("bridge__other.json", R"({"title":"Other"})");
    ASSERT_TRUE(threads::save_thread_flags(
        t.folder(), {{"chat__old", {true, false, {}}}, {"chat__empty", {false, true, "g1"}}, {"chat__gone", {true}}}));

    const auto rows = t.ok("list_threads", {{"side", "chat"}});
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    EXPECT_EQ(rows[0].dump(), R"({"id":"new","title":"New","updatedMs":20,"pinned":false,"archived":false,"folder":"/w/x"})");
    EXPECT_EQ(rows[3].dump(), R"({"id":"untitled","title":"New chat","updatedMs":0,"pinned":false,"archived":false})");
    // Equal times keep the folder's order, whatever it is.
    std::vector<std::string> middle{rows[1]["id"].get<std::string>(), rows[2]["id"].get<std::string>()};
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, (std::vector<std::string>{"empty", "old"}));
    for (const auto& r : rows) {
        if (r["id"] == "old") {
            EXPECT_EQ(r.dump(), R"({"id":"old","title":"Old","updatedMs":10,"pinned":true,"archived":false})");
        }
        if (r["id"] == "empty") {
            EXPECT_EQ(r.dump(), R"({"id":"empty","title":"","updatedMs":10,"pinned":false,"archived":true,"group":"g1"})");
        }
    }
    // A bad file mended on disk shows at the next listing.
    t.write("chat__bad0.json", R"({"updatedMs":30})");
    EXPECT_EQ(t.ok("list_threads", {{"side", "chat"}})[0]["id"], "bad0");
}

TEST(ThreadList, HeaderCacheFollowsTheFile) {
    ThreadCommands t;
    t.ok("save_thread", {{"side", "chat"}, {"thread", {{"id", "c"}, {"title", "AAAA"}, {"updatedMs", 1}}}});
    EXPECT_EQ(t.ok("list_threads", {{"side", "chat"}})[0]["title"], "AAAA");
    const fs::path path = t.folder() / "chat__c.json";
    // Same size and time, but another file: read again.
    rewrite_keeping_stamp(path, R"({"id":"c","title":"BBBB","updatedMs":1})");
    EXPECT_EQ(t.ok("list_threads", {{"side", "chat"}})[0]["title"], "BBBB");
    // Another size: read again.
    t.write("chat__c.json", R"({"id":"c","title":"CCCCC","updatedMs":1})");
    EXPECT_EQ(t.ok("list_threads", {{"side", "chat"}})[0]["title"], "CCCCC");
    // A save refreshes the entry itself.
    t.ok("save_thread", {{"side", "chat"}, {"thread", {{"id", "c"}, {"title", "D"}, {"updatedMs", 2}}}});
    EXPECT_EQ(t.ok("list_threads", {{"side", "chat"}})[0]["title"], "D");
}

TEST(ThreadSearch, MatchesAndSnippets) {
    ThreadCommands t;
    auto save = [&](const std::string& id, const json& texts, const json& extra = json::object()) {
        json messages = json::array();
        for (const auto& x : texts) messages.push_back(x.is_null() ? json{{"role", "user"}} : json{{"text", x}});
        json chat = extra;
        chat["id"] = id;
        chat["messages"] = messages;
        t.ok("save_thread", {{"side", "chat"}, {"thread", chat}});
    };
    const std::string tail(100, 'z');
    save("early", {"abcdNEEDLE rest"});
    save("inword", {std::string(30, 'x') + "needle end"});
    save("spaced", {"one two three four five six seven needle\n\n  and   **bold** # head `code`"});
    save("across", {"ends with nee", "dle next"});
    save("umlaut", {"\xC3\xA4rger"});  // "ärger"
    save("notext", {nullptr}, {{"title", "needle"}, {"note", "needle"}});
    save("long", {"needle " + tail});
    t.ok("save_thread", {{"side", "bridge"}, {"thread", {{"id", "b"}, {"messages", {{{"text", "needle"}}}}}}});

    json hits = t.ok("search_threads", {{"side", "chat"}, {"query", "  NeEdLe "}});
    std::map<std::string, std::string> got;
    for (const auto& h : hits) got[h["id"].get<std::string>()] = h["snippet"].get<std::string>();
    const std::map<std::string, std::string> want{
        {"early", "abcdNEEDLE rest"},
        {"inword", "\u2026" + std::string(20, 'x') + "needle end"},
        {"spaced", "\u2026four five six seven needle and bold  head code"},
        {"long", "needle " + std::string(89, 'z') + "\u2026"},
    };
    EXPECT_EQ(got, want);
    // A match may span two messages, whose texts are joined by a line break.
    const json across = t.ok("search_threads", {{"side", "chat"}, {"query", "nee\ndle"}});
    ASSERT_EQ(across.size(), 1u);
    EXPECT_EQ(across[0]["snippet"], "ends with nee dle next");

    // Only ASCII letters fold.
    EXPECT_TRUE(t.ok("search_threads", {{"side", "chat"}, {"query", "\xC3\x84RGER"}}).empty());
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", "\xC3\xA4RGER"}})[0]["id"], "umlaut");
    EXPECT_TRUE(t.ok("search_threads", {{"side", "chat"}, {"query", " \t "}}).empty());
    EXPECT_TRUE(t.ok("search_threads", {{"side", "chat"}, {"query", "absent"}}).empty());
}

TEST(ThreadSearch, TextCacheFollowsTheFile) {
    ThreadCommands t;
    t.write("chat__s.json", R"({"messages":[{"text":"apple"}]})");
    t.write("chat__bad.json", R"({"messages":[{"text":"apple"}])");
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", "apple"}}).size(), 1u);
    rewrite_keeping_stamp(t.folder() / "chat__s.json", R"({"messages":[{"text":"mango"}]})");
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", "apple"}}).size(), 0u);
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", "mango"}}).size(), 1u);
    t.write("chat__s.json", R"({"messages":[{"text":"mangos"}]})");
    // A file that did not parse is read again once mended.
    t.write("chat__bad.json", R"({"messages":[{"text":"mango"}]})");
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", "mango"}}).size(), 2u);
}

TEST(ThreadSearch, FoldedFindAndSnippetEdges) {
    const std::tuple<std::string, std::string, std::size_t> finds[] = {
        {"Hello World", "world", 6}, {"aaAb", "ab", 2}, {"xyz", "xyzw", std::string::npos},
        {"ab", "", 0},               {"ZZZ", "zz", 0},  {"\xC3\x84", "\xC3\xA4", std::string::npos},
    };
    for (const auto& [hay, needle, at] : finds) EXPECT_EQ(text::find_ascii_folded(hay, needle), at) << hay;
    // 20 characters back counts characters, not bytes.
    const std::string text = std::string(25, 'a') + " " + std::string(19, 'e') + "\xC3\xA9" + "x";
    const std::size_t at = text.size() - 1;
    EXPECT_EQ(threads::search_snippet(text, at, 1), "\u2026" + std::string(19, 'e') + "\xC3\xA9x");
}

// The keys of these pairs share a prefix, or one key's prefix starts the other's names.
TEST(ThreadOwnerKeys, ListSearchAndDeleteAllTouchOnlyTheirOwnChats) {
    struct Owner {
        json args;
        std::string key;
    };
    const std::pair<Owner, Owner> pairs[] = {
        {{{{"project", "/home/ana/a"}}, "_home_ana_a"}, {{{"project", "/home/ana/a/_b"}}, "_home_ana_a__b"}},
        {{{{"project", "/a"}}, "_a"}, {{{"project", "/a/"}}, "_a_"}},
        {{{{"side", "chat"}}, "chat"}, {{{"project", "chat"}}, "p_chat"}},
    };
    for (const auto& [one, two] : pairs) {
        ThreadCommands t;
        threads::FlagsMap flags;
        for (const Owner* o : {&one, &two}) {
            for (const char* id : {"x", "y-1"}) {
                json args = o->args;
                args["thread"] = {{"id", id}, {"title", o->key}, {"messages", {{{"text", "shared word"}}}}};
                t.ok("save_thread", args);
                flags[o->key + "__" + id] = {true, false, {}};
            }
        }
        ASSERT_TRUE(threads::save_thread_flags(t.folder(), flags));
        for (const Owner* o : {&one, &two}) {
            const json rows = t.ok("list_threads", o->args);
            ASSERT_EQ(rows.size(), 2u) << o->key << rows.dump();
            for (const auto& r : rows) {
                EXPECT_EQ(r["title"], o->key);
                EXPECT_TRUE(r["pinned"].get<bool>());
            }
            json q = o->args;
            q["query"] = "shared";
            EXPECT_EQ(t.ok("search_threads", q).size(), 2u) << o->key;
        }
        EXPECT_EQ(t.ok("delete_all_threads", one.args), 2);
        EXPECT_EQ(t.ok("delete_all_threads", one.args), 0);
        EXPECT_EQ(t.ok("list_threads", two.args).size(), 2u) << two.key;
        threads::FlagsMap left = threads::load_thread_flags(t.folder());
        EXPECT_EQ(left.size(), 2u);
        for (const auto& [k, f] : left) EXPECT_TRUE(k.starts_with(two.key + "__")) << k;
        EXPECT_TRUE(fs::exists(t.folder() / (two.key + "__x.json")));
    }
}

TEST(ThreadOddChats, InvalidBytesInChatsAndNames) {
    ThreadCommands t;
    t.write("chat__ok.json", R"({"title":"ok","messages":[{"text":"word"}]})");
    const std::string broken = "{\"title\":\"bad \xC0\xAF\",\"messages\":[{\"text\":\"word \xFF\"}]}";
    t.write("chat__broken.json", broken);
    t.write("chat__\xFF.json", R"({"title":"byte name","messages":[{"text":"word"}]})");
    t.write("chat__x\xC3.json", R"({"title":"byte name","messages":[{"text":"word"}]})");
    EXPECT_EQ(ids_of(t.ok("list_threads", {{"side", "chat"}})), std::vector<std::string>{"ok"});
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", "word"}}).size(), 1u);
    EXPECT_FALSE(t.error("load_thread", {{"side", "chat"}, {"id", "broken"}}).empty());
    EXPECT_FALSE(t.call("rename_thread", {{"side", "chat"}, {"id", "broken"}, {"title", "T"}}).ok);
    EXPECT_EQ(t.read("chat__broken.json"), broken);

    // A save over it keeps the old bytes aside first.
    t.ok("save_thread", {{"side", "chat"}, {"thread", {{"id", "broken"}, {"title", "fresh"}}}});
    EXPECT_EQ(t.read("chat__broken.json"), R"({"id":"broken","title":"fresh"})");
    int kept = 0;
    for (const auto& e : fs::directory_iterator(t.folder())) {
        if (e.path().filename().string().starts_with("chat__broken.json.damaged-")) {
            ++kept;
            EXPECT_EQ(files::read_file(e.path()).value_or(""), broken);
        }
    }
    EXPECT_EQ(kept, 1);
    // A good chat is written over without a copy.
    t.ok("save_thread", {{"side", "chat"}, {"thread", {{"id", "ok"}, {"title", "again"}}}});
    EXPECT_FALSE(fs::exists(t.folder() / "chat__ok.json.damaged-0"));
    int copies = 0;
    for (const auto& e : fs::directory_iterator(t.folder()))
        copies += e.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_EQ(copies, 1);
}

TEST(ThreadRealThreads, SavesWhileListingsAndSearchesRun) {
    ThreadCommands t;
    constexpr int k_chats = 8, k_rounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> bad_rows{0};
    std::vector<std::thread> savers;
    for (int c = 0; c < k_chats; ++c) {
        savers.emplace_back([&, c] {
            for (int v = 1; v <= k_rounds; ++v) {
                json chat = {{"id", "c" + std::to_string(c)},
                             {"title", "v" + std::to_string(v)},
                             {"updatedMs", v},
                             {"messages", {{{"text", "round " + std::string(static_cast<std::size_t>(v * 50), 'r')}}}}};
                auto a = t.call("save_thread", {{"side", "chat"}, {"thread", chat}});
                if (!a.ok) ++bad_rows;
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            while (!done) {
                if (r % 2 == 0) {
                    auto a = t.call("list_threads", {{"side", "chat"}});
                    if (!a.ok) ++bad_rows;
                    for (const auto& row : a.value)
                        if (row["title"] != "v" + std::to_string(row["updatedMs"].get<int>())) ++bad_rows;
                } else {
                    auto a = t.call("search_threads", {{"side", "chat"}, {"query", "ROUND"}});
                    if (!a.ok) ++bad_rows;
                }
            }
        });
    }
    for (auto& s : savers) s.join();
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad_rows.load(), 0);
    const json rows = t.ok("list_threads", {{"side", "chat"}});
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(k_chats));
    for (const auto& row : rows) EXPECT_EQ(row["title"], "v" + std::to_string(k_rounds));
    EXPECT_EQ(t.ok("search_threads", {{"side", "chat"}, {"query", std::string(k_rounds * 50, 'r')}}).size(),
              static_cast<std::size_t>(k_chats));
}

}  // namespace
