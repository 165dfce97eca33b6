// The stored-chat file commands through the real dispatcher, against real files.

#include "commands/thread_commands_fixture.hpp"
#include "platform/process.hpp"
#include "threads/chat_files.hpp"
#include "threads/flags.hpp"
#include "threads/run_checkpoint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace fs = std::filesystem;
namespace threads = brind::threads;
namespace files = brind::files;
namespace process = brind::process;
using brind::testing::ThreadCommands;
using nlohmann::json;

namespace {

TEST(ThreadSave, WritesOneByteExactForm) {
    ThreadCommands t;
    t.ok("save_thread", {{"side", "chat"},
                         {"thread", json::parse(R"({"id":"t1","title":"T","messages":[],"b":1,"a":2})")}});
    EXPECT_EQ(t.read("chat__t1.json"), R"({"a":2,"b":1,"id":"t1","messages":[],"title":"T"})");

    // Keys in byte order at every depth, escapes, UTF-8 kept, numbers in their shortest form.
    json nested = json::parse(R"({"id":"n","z":{"b":[1.5,2.0,1e21,1e-7,0.0001,-0.0,1e16,123.456,
        18446744073709551615,-9223372036854775808,0],"a":"\u00e9\u0001\"\\/\n","B":null,"é":true}})");
    t.ok("save_thread", {{"project", "/p"}, {"thread", nested}});
    EXPECT_EQ(t.read("_p__n.json"),
              "{\"id\":\"n\",\"z\":{\"B\":null,\"a\":\"\xC3\xA9\\u0001\\\"\\\\/\\n\",\"b\":[1.5,2.0,1e21,1e-7,0.0001,"
              "-0.0,1e16,123.456,18446744073709551615,-9223372036854775808,0],\"\xC3\xA9\":true}}");
    // What is loaded is what was saved.
    EXPECT_EQ(json(t.ok("load_thread", {{"project", "/p"}, {"id", "n"}})), nested);
}

TEST(ThreadSave, RefusesBadChatsAndWritesNothing) {
    ThreadCommands t;
    const std::pair<const char*, const char*> cases[] = {
        {R"({"title":"x"})", "thread has no id"},
        {R"({"id":5})", "thread has no id"},
        {R"([1])", "thread has no id"},
        {R"({"id":"a/b"})", "invalid thread id"},
        {R"({"id":""})", "invalid thread id"},
        // Ids a file name cannot give back: the key would end elsewhere.
        {R"({"id":"_x"})", "invalid thread id"},
        {R"({"id":"a__b"})", "invalid thread id"},
    };
    for (auto [chat, want] : cases)
        EXPECT_EQ(t.error("save_thread", {{"side", "chat"}, {"thread", json::parse(chat)}}), want) << chat;
    EXPECT_TRUE(fs::is_empty(t.folder()));
    // An argument of the wrong type is refused by the dispatcher before the store runs.
    EXPECT_NE(t.error("load_thread", {{"id", 5}}).find("invalid args `id`"), std::string::npos);
}

TEST(ThreadLoad, MissingAndUnreadableChats) {
    ThreadCommands t;
    EXPECT_NE(t.error("load_thread", {{"side", "chat"}, {"id", "nope"}}).find("No such file"), std::string::npos);
    EXPECT_EQ(t.error("fork_thread", {{"side", "chat"}, {"id", "nope"}}), "that chat is not saved yet");
    for (const char* name : {"load_thread", "fork_thread", "delete_thread"})
        EXPECT_EQ(t.error(name, {{"side", "chat"}, {"id", "../x"}}), "invalid thread id") << name;
    // A FIFO in a chat's place fails at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((t.folder() / "chat__fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(t.call("load_thread", {{"side", "chat"}, {"id", "fifo"}}).ok);
    EXPECT_TRUE(t.ok("list_threads", {{"side", "chat"}}).empty());
}

TEST(ThreadRename, TrimsCutsAndRefuses) {
    ThreadCommands t;
    t.write("chat__r.json", R"({"id":"r","title":"Old","updatedMs":5})");
    const std::string before = t.read("chat__r.json");
    EXPECT_EQ(t.error("rename_thread", {{"side", "chat"}, {"id", "r"}, {"title", " \u3000 "}}), "title is empty");
    EXPECT_EQ(t.read("chat__r.json"), before);
    // The read comes first: a missing chat reports the read error even with an empty title.
    EXPECT_NE(t.error("rename_thread", {{"side", "chat"}, {"id", "gone"}, {"title", ""}}).find("No such file"),
              std::string::npos);

    const std::string long_title = std::string(190, 'x') + "éééééééééé";
    const std::pair<std::string, std::string> titles[] = {
        {"  New name  ", "New name"},
        {long_title, std::string(120, 'x')},
        {std::string(115, 'y') + "éééééééé", std::string(115, 'y') + "ééééé"},
    };
    for (const auto& [given, stored] : titles) {
        t.ok("rename_thread", {{"side", "chat"}, {"id", "r"}, {"title", given}});
        EXPECT_EQ(t.read("chat__r.json"), R"({"id":"r","title":")" + stored + R"(","updatedMs":5})");
    }

    // A file holding null becomes an object; other non-objects are not chats and stay as they are.
    t.write("chat__n.json", "null");
    t.ok("rename_thread", {{"side", "chat"}, {"id", "n"}, {"title", "T"}});
    EXPECT_EQ(t.read("chat__n.json"), R"({"title":"T"})");
    for (const char* held : {"[1,2]", "\"text\"", "7"}) {
        t.write("chat__odd.json", held);
        EXPECT_EQ(t.error("rename_thread", {{"side", "chat"}, {"id", "odd"}, {"title", "T"}}), threads::k_not_a_chat);
        EXPECT_EQ(t.error("fork_thread", {{"side", "chat"}, {"id", "odd"}}), threads::k_not_a_chat);
        EXPECT_EQ(t.read("chat__odd.json"), held);
    }
}

// Python's hash() of bytes under PYTHONHASHSEED=0 is SipHash-1-3 with both keys zero.
std::string python_hash_hex(const std::string& bytes) {
    std::string hex;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    process::SpawnOptions opts;
    opts.argv = {"python3", "-c",
                 "import sys;print('%016x' % (hash(bytes.fromhex(sys.argv[1])) & 0xffffffffffffffff))", hex};
    opts.env_set = {{"PYTHONHASHSEED", "0"}};
    auto out = process::run(opts, std::chrono::seconds(60), nullptr);
    if (!out) return "python3: " + out.error().message();
    std::string s = out->out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST(ThreadFork, IdTitleTokensAndTime) {
    ThreadCommands t;
    t.write("_w__src-1.json",
            R"J({"id":"src-1","title":"Plan (fork) (fork)","updatedMs":1,"messages":[{"text":"hi"}],)J"
            R"("tokens":{"totals":{"in":5},"last":3}})");
    const json id = t.ok("fork_thread", {{"project", "/w"}, {"id", "src-1"}});
    ASSERT_TRUE(id.is_string());
    const std::string new_id = id.get<std::string>();
    ASSERT_TRUE(new_id.starts_with("fork-")) << new_id;
    const std::size_t dash = new_id.rfind('-');
    const std::uint64_t ms = std::stoull(new_id.substr(5, dash - 5), nullptr, 16);
    EXPECT_EQ(new_id.size() - dash - 1, 16u);

    // The hash covers the source id, 0xFF, the time (8 bytes LE) and the process id (4 bytes LE).
    std::string hashed = "src-1\xff";
    for (int i = 0; i < 8; ++i) hashed += static_cast<char>((ms >> (8 * i)) & 0xFF);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) hashed += static_cast<char>((pid >> (8 * i)) & 0xFF);
    EXPECT_EQ(new_id.substr(dash + 1), python_hash_hex(hashed));
    EXPECT_EQ(threads::fork_thread_id("src-1", ms, pid), new_id);

    const json fork = t.ok("load_thread", {{"project", "/w"}, {"id", new_id}});
    EXPECT_EQ(fork["title"], "Plan (fork)");
    EXPECT_EQ(fork["updatedMs"], ms);
    EXPECT_EQ(fork["tokens"], json::parse(R"({"last":3})"));
    EXPECT_EQ(fork["messages"], json::parse(R"([{"text":"hi"}])"));
    // The new chat is listed without the source being read again.
    EXPECT_EQ(t.ok("list_threads", {{"project", "/w"}})[0]["id"], new_id);
}

TEST(ThreadFork, Titles) {
    const std::pair<std::string, std::string> cases[] = {
        {"Plan", "Plan (fork)"},
        {"Plan (fork)", "Plan (fork)"},
        {"Plan (fork) (fork)", "Plan (fork)"},
        {std::string(150, 'a'), std::string(110, 'a') + " (fork)"},
        {std::string(108, 'a') + "äöü", std::string(108, 'a') + "äö (fork)"},
    };
    for (const auto& [title, want] : cases) EXPECT_EQ(threads::fork_title(title), want) << title;
    ThreadCommands t;
    t.write("chat__u.json", R"({"id":"u","tokens":7})");
    const std::string id = t.ok("fork_thread", {{"side", "chat"}, {"id", "u"}}).get<std::string>();
    const json fork = t.ok("load_thread", {{"side", "chat"}, {"id", id}});
    EXPECT_EQ(fork["title"], "New chat (fork)");
    EXPECT_EQ(fork["tokens"], 7);
}

TEST(ThreadDelete, OneChatAndItsFlags) {
    ThreadCommands t;
    t.write("chat__a.json", "{}");
    threads::FlagsMap flags{{"chat__a", {true, false, {}}}, {"chat__gone", {false, true, {}}}, {"bridge__a", {true}}};
    ASSERT_TRUE(threads::save_thread_flags(t.folder(), flags));
    EXPECT_TRUE(t.ok("delete_thread", {{"side", "chat"}, {"id", "a"}}).is_null());
    EXPECT_FALSE(fs::exists(t.folder() / "chat__a.json"));
    // A chat that was never saved: only its stale flags entry goes.
    EXPECT_TRUE(t.ok("delete_thread", {{"side", "chat"}, {"id", "gone"}}).is_null());
    EXPECT_EQ(threads::load_thread_flags(t.folder()), (threads::FlagsMap{{"bridge__a", {true}}}));
}

// A deleted chat's undo record goes with it, for one chat and for all of a side; other
// chats keep theirs.
TEST(ThreadDelete, TakesTheChatsUndoRecordWithIt) {
    ThreadCommands t;
    const fs::path checkpoints = threads::checkpoints_dir(t.folder().parent_path());
    const fs::path work = t.folder().parent_path() / "work";
    fs::create_directories(work);
    for (const char* id : {"a", "b", "c", "other"}) {
        t.write(std::string(id == std::string("other") ? "bridge__" : "chat__") + id + ".json", "{}");
        const fs::path file = work / id;
        ASSERT_TRUE(files::write_file_atomically(file, "x"));
        const fs::path one[] = {file};
        ASSERT_TRUE(threads::checkpoint_before_change(checkpoints, id, one));
    }
    EXPECT_TRUE(t.ok("delete_thread", {{"side", "chat"}, {"id", "a"}}).is_null());
    EXPECT_FALSE(fs::exists(checkpoints / "a.json"));
    EXPECT_FALSE(fs::exists(checkpoints / "a.blobs"));
    EXPECT_TRUE(fs::exists(checkpoints / "b.json"));
    EXPECT_EQ(t.ok("delete_all_threads", {{"side", "chat"}}), 2);
    for (const char* gone : {"b.json", "b.log", "b.blobs", "c.json"}) EXPECT_FALSE(fs::exists(checkpoints / gone)) << gone;
    EXPECT_TRUE(fs::exists(checkpoints / "other.json"));
}

}  // namespace
