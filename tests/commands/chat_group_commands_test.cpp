// The marks, chat groups, group files and file preview commands through the real dispatcher,
// against real files in a scratch data folder.

#include "commands/chat_group_commands.hpp"
#include "commands/dispatcher.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::commands;
using Json = nlohmann::json;

namespace {

struct Answer {
    bool ok = false;
    nlohmann::ordered_json value;  // in the order it was written
    std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class Harness {
public:
    Harness() {
        fs::create_directories(threads());
        auto services = std::make_shared<Services>();
        services->data_dir = tmp_.path() / "data";
        services->state = state::AppState::create(state::fresh_settings(), tmp_.path() / "project");
        fs::create_directories(tmp_.path() / "project");
        // Stands in for the chat path guard: what it refuses is the module's own business;
        // here it only has to be consulted first, for every path.
        services->chat_path_classifier = [] {
            return [](std::string_view path) -> std::optional<std::string> {
                if (path.find("/.ssh/") != std::string_view::npos) return "keys and secrets";
                return std::nullopt;
            };
        };
        dispatcher_ = std::make_unique<Dispatcher>([](std::function<void()> task) { task(); }, services);
        register_chat_group_handlers(*dispatcher_);
    }

    Answer call(const std::string& name, Json args) {
        Answer out;
        shell::Invocation inv;
        inv.name = name;
        inv.payload = std::move(args);
        inv.webview_label = "main";
        inv.reply = shell::Reply([&out](shell::ReplyOutcome o) {
            out.ok = o.ok;
            out.value = std::move(o.value);
        });
        EXPECT_TRUE(dispatcher_->dispatch_invoke(std::move(inv))) << name;
        return out;
    }

    fs::path root() const { return tmp_.path(); }
    fs::path threads() const { return tmp_.path() / "data" / "threads"; }
    void save_chat(const std::string& key, const std::string& id) const {
        ASSERT_TRUE(files::write_file_atomically(threads() / (key + "__" + id + ".json"), "{}"));
    }
    std::string read(const fs::path& p) const { return files::read_file(p).value_or("<missing>"); }
    void write(const fs::path& p, std::string_view bytes) const {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(files::write_file_plain(p, bytes));
    }
    // The entries beside `name` that keep a damaged copy of it.
    std::vector<fs::path> kept_aside(std::string_view name) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(threads()))
            if (e.path().filename().string().starts_with(std::string(name) + ".damaged-")) out.push_back(e.path());
        return out;
    }

private:
    brind::testing::TempDir tmp_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

Json flags_args(std::string id, Json pinned = nullptr, Json archived = nullptr, Json group = nullptr) {
    return {{"id", id}, {"side", "chat"}, {"pinned", pinned}, {"archived", archived}, {"group", group}};
}

Json group(std::string id, std::string name, std::string instructions = "") {
    Json g = {{"id", id}, {"name", name}};
    if (!instructions.empty()) g["instructions"] = instructions;
    return g;
}

// Runs `body` as the unprivileged test user (root reads every file); its text is the fault.
std::string as_test_user(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    const passwd* user = ::getpwnam("brind-test");
    if (!user) return "skip";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string fault = "could not become brind-test";
        if (::setgid(user->pw_gid) == 0 && ::setuid(user->pw_uid) == 0) fault = body();
        (void)!::write(fds[1], fault.data(), fault.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string fault;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) fault.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return fault;
}

// ---------------------------------------------------------------------------------------
// Damaged and unreadable stored files

TEST(StoredFilesDamaged, TheNextChangeKeepsTheOldBytesAsideFirst) {
    const std::string nul_bytes("{\"chat__x\":\0\0\0}", 15);
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"array", "[1,2]"}, {"half", R"({"chat__x":{"pinned":tr)"}, {"nul", nul_bytes}, {"folder", ""}};
    for (const auto& [what, bytes] : damages) {
        SCOPED_TRACE(what);
        {  // flags.json: the change goes ahead on an empty map once the old file is aside.
            Harness h;
            h.save_chat("chat", "x");
            const fs::path file = h.threads() / "flags.json";
            if (what == "folder")
                fs::create_directories(file / "inner");
            else
                h.write(file, bytes);
            auto a = h.call("set_thread_flags", flags_args("x", true));
            ASSERT_TRUE(a.ok) << a.text();
            EXPECT_EQ(h.read(file), R"({"chat__x":{"pinned":true,"archived":false}})");
            const auto aside = h.kept_aside("flags.json");
            ASSERT_EQ(aside.size(), 1u);
            if (what == "folder")
                EXPECT_TRUE(fs::is_directory(aside[0] / "inner"));
            else
                EXPECT_EQ(h.read(aside[0]), bytes);
        }
        {  // chat-groups.json: kept aside, and no mark and no group folder is dropped.
            Harness h;
            h.save_chat("chat", "x");
            ASSERT_TRUE(h.call("set_thread_flags", flags_args("x", nullptr, nullptr, "g1")).ok);
            h.write(h.threads() / "chat-group-files" / "g1" / "a.txt", "kept");
            const fs::path file = h.threads() / "chat-groups.json";
            if (what == "folder")
                fs::create_directories(file);
            else
                h.write(file, bytes);
            EXPECT_EQ(h.call("chat_groups", Json::object()).value, Json::array());
            auto a = h.call("set_chat_groups", {{"groups", Json::array({group("g2", "Two")})}});
            ASSERT_TRUE(a.ok) << a.text();
            EXPECT_EQ(h.read(file), R"([{"id":"g2","name":"Two"}])");
            const auto aside = h.kept_aside("chat-groups.json");
            ASSERT_EQ(aside.size(), 1u);
            if (what != "folder") EXPECT_EQ(h.read(aside[0]), bytes);
            EXPECT_EQ(h.read(h.threads() / "chat-group-files" / "g1" / "a.txt"), "kept");
            EXPECT_EQ(h.read(h.threads() / "flags.json"), R"({"chat__x":{"pinned":false,"archived":false,"group":"g1"}})");
        }
    }
}

TEST(StoredFilesDamaged, AnUnreadableFileFailsTheChangeAndNothingIsWritten) {
    for (const std::string name : {"flags.json", "chat-groups.json"}) {
        SCOPED_TRACE(name);
        Harness h;
        h.save_chat("chat", "x");
        h.write(h.threads() / "chat-group-files" / "old" / "a.txt", "kept");
        const fs::path file = h.threads() / name;
        const std::string before = name == "flags.json" ? R"({"chat__x":{"pinned":true,"archived":false}})"
                                                        : R"([{"id":"old","name":"Old"}])";
        h.write(file, before);
        // The test user may change the folder but not read this one file.
        for (const auto& e : fs::recursive_directory_iterator(h.root())) ::chown(e.path().c_str(), 0, 0);
        if (const passwd* user = ::getpwnam("brind-test")) {
            ::chown(h.root().c_str(), user->pw_uid, user->pw_gid);
            for (const auto& e : fs::recursive_directory_iterator(h.root()))
                ::chown(e.path().c_str(), user->pw_uid, user->pw_gid);
            ::chown(file.c_str(), 0, 0);
        }
        ::chmod(file.c_str(), 0600);
        const std::string fault = as_test_user([&]() -> std::string {
            const Answer a = name == "flags.json" ? h.call("set_thread_flags", flags_args("x", nullptr, true))
                                                  : h.call("set_chat_groups", {{"groups", Json::array()}});
            if (a.ok) return "the change went ahead: " + a.text();
            if (!a.text().starts_with("open " + file.string() + ": Permission denied")) return "text: " + a.text();
            return "";
        });
        if (fault == "skip") GTEST_SKIP() << "no user brind-test (scripts/setup creates it)";
        EXPECT_EQ(fault, "");
        EXPECT_EQ(h.read(file), before);
        EXPECT_TRUE(h.kept_aside(name).empty());
        EXPECT_FALSE(fs::exists(h.threads() / (name == "flags.json" ? "chat-groups.json" : "flags.json")));
        EXPECT_EQ(h.read(h.threads() / "chat-group-files" / "old" / "a.txt"), "kept");
    }
}

// ---------------------------------------------------------------------------------------
// set_thread_flags

TEST(SetThreadFlags, EdgeCases) {
    Harness h;
    h.save_chat("chat", "x");
    h.save_chat("_p", "x");
    const fs::path flags = h.threads() / "flags.json";
    struct Case {
        Json args;
        bool ok;
        std::string result;  // the answer's text
        std::string file;    // flags.json afterwards
    };
    const Case cases[] = {
        {flags_args("nope", true), false, "that chat is not saved yet", "<missing>"},
        {flags_args("a.b", true), false, "invalid thread id", "<missing>"},
        {flags_args("x", nullptr, nullptr, "a b"), false, "invalid group id", "<missing>"},
        {flags_args("x", true), true, R"({"pinned":true,"archived":false})",
         R"({"chat__x":{"pinned":true,"archived":false}})"},
        {flags_args("x", false), true, R"({"pinned":false,"archived":false})", "{}"},
        {flags_args("x", nullptr, true, "no-such-group"), true,
         R"({"pinned":false,"archived":true,"group":"no-such-group"})",
         R"({"chat__x":{"pinned":false,"archived":true,"group":"no-such-group"}})"},
        {flags_args("x", nullptr, nullptr, ""), true, R"({"pinned":false,"archived":true})",
         R"({"chat__x":{"pinned":false,"archived":true}})"},
        {{{"id", "x"}, {"project", "/p"}, {"pinned", true}}, true, R"({"pinned":true,"archived":false})",
         R"({"_p__x":{"pinned":true,"archived":false},"chat__x":{"pinned":false,"archived":true}})"},
        {{{"id", "x"}, {"side", "chat"}, {"pinned", "yes"}}, false,
         "invalid args `pinned` for command `set_thread_flags`", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const std::string before = h.read(flags);
        auto a = h.call("set_thread_flags", c.args);
        EXPECT_EQ(a.ok, c.ok);
        if (c.ok)
            EXPECT_EQ(a.value.dump(), c.result);
        else
            EXPECT_TRUE(a.text().starts_with(c.result)) << a.text();
        EXPECT_EQ(h.read(flags), c.file.empty() ? before : c.file);
    }
}

TEST(SetThreadFlags, SixteenThreadsFlagSixteenChatsAndEveryMarkIsKept) {
    Harness h;
    constexpr int k_chats = 16;
    for (int i = 0; i < k_chats; ++i) h.save_chat("chat", "c" + std::to_string(i));
    std::vector<std::thread> workers;
    for (int i = 0; i < k_chats; ++i)
        workers.emplace_back([&h, i] {
            const std::string id = "c" + std::to_string(i);
            for (int round = 0; round < 10; ++round) {
                EXPECT_TRUE(h.call("set_thread_flags", flags_args(id, round % 2 == 0)).ok);
                EXPECT_TRUE(h.call("set_thread_flags", flags_args(id, nullptr, true, "g" + std::to_string(i))).ok);
            }
        });
    for (auto& w : workers) w.join();
    const Json file = Json::parse(h.read(h.threads() / "flags.json"));
    ASSERT_EQ(file.size(), static_cast<std::size_t>(k_chats));
    for (int i = 0; i < k_chats; ++i)
        EXPECT_EQ(file["chat__c" + std::to_string(i)],
                  (Json{{"pinned", false}, {"archived", true}, {"group", "g" + std::to_string(i)}}));
}

// ---------------------------------------------------------------------------------------
// chat groups

TEST(ChatGroups, CleaningAndTheFileForm) {
    Harness h;
    const std::string sixty(60, 'n');
    auto a = h.call("set_chat_groups",
                    {{"groups", Json::array({group("g1", sixty, "Do it"), group("g2", "  Two  "), group("g3", "   "),
                                             group("a b", "X"), group("ä", "X"), group("a/b", "X"), group("", "X"),
                                             group("g1", "Second"),
                                             group("123e4567-e89b-12d3-a456-426614174000", "Uuid")})}});
    ASSERT_TRUE(a.ok) << a.text();
    const std::string expected = R"([{"id":"g1","name":")" + std::string(40, 'n') +
                                 R"(","instructions":"Do it"},{"id":"g2","name":"Two"},)"
                                 R"({"id":"123e4567-e89b-12d3-a456-426614174000","name":"Uuid"}])";
    EXPECT_EQ(a.value.dump(), expected);
    EXPECT_EQ(h.read(h.threads() / "chat-groups.json"), expected);
    EXPECT_EQ(h.call("chat_groups", Json::object()).value.dump(), expected);

    // An element without a name is an argument error and nothing is written.
    auto bad = h.call("set_chat_groups", {{"groups", Json::array({{{"id", "g9"}}})}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.text().starts_with("invalid args `groups` for command `set_chat_groups`")) << bad.text();
    EXPECT_EQ(h.read(h.threads() / "chat-groups.json"), expected);

    // A file with one element that breaks the rules reads as no groups.
    h.write(h.threads() / "chat-groups.json", R"([{"id":"g1","name":"A"},{"id":"g2"}])");
    EXPECT_EQ(h.call("chat_groups", Json::object()).value, Json::array());
}

TEST(ChatGroups, RemovingAGroupClearsItsMarksAndFolders) {
    Harness h;
    h.save_chat("chat", "a");
    h.save_chat("chat", "b");
    ASSERT_TRUE(h.call("set_chat_groups", {{"groups", Json::array({group("g1", "One"), group("g2", "Two")})}}).ok);
    ASSERT_TRUE(h.call("set_thread_flags", flags_args("a", nullptr, nullptr, "g1")).ok);
    ASSERT_TRUE(h.call("set_thread_flags", flags_args("b", true, nullptr, "g1")).ok);
    h.write(h.threads() / "chat-group-files" / "g1" / "f.txt", "x");
    h.write(h.threads() / "chat-group-files" / "g2" / "f.txt", "x");
    h.write(h.threads() / "chat-group-files" / "leftover" / "f.txt", "x");

    ASSERT_TRUE(h.call("set_chat_groups", {{"groups", Json::array({group("g2", "Two")})}}).ok);
    EXPECT_EQ(h.read(h.threads() / "flags.json"), R"({"chat__b":{"pinned":true,"archived":false}})");
    EXPECT_FALSE(fs::exists(h.threads() / "chat-group-files" / "g1"));
    EXPECT_FALSE(fs::exists(h.threads() / "chat-group-files" / "leftover"));
    EXPECT_TRUE(fs::exists(h.threads() / "chat-group-files" / "g2" / "f.txt"));

    ASSERT_TRUE(h.call("set_chat_groups", {{"groups", Json::array()}}).ok);
    EXPECT_EQ(h.read(h.threads() / "chat-groups.json"), "[]");
    EXPECT_FALSE(fs::exists(h.threads() / "chat-group-files" / "g2"));
}

// ---------------------------------------------------------------------------------------
// group files

class GroupFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.call("set_chat_groups", {{"groups", Json::array({group("g1", "One")})}}).ok);
        src = h.root() / "src";
        fs::create_directories(src);
    }
    fs::path file(const std::string& name, std::string_view bytes) {
        h.write(src / name, bytes);
        return src / name;
    }
    Answer add(std::vector<std::string> paths) { return h.call("add_chat_group_files", {{"group", "g1"}, {"paths", paths}}); }
    std::vector<std::string> names(const Json& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f["name"]);
        return out;
    }
    fs::path folder() const { return h.threads() / "chat-group-files" / "g1"; }

    Harness h;
    fs::path src;
};

TEST_F(GroupFiles, CopiesNamesAndRefusals) {
    const fs::path report = file("report.pdf", "one");
    fs::create_directories(src / "other");
    const fs::path other = file("other/report.pdf", "second");
    h.write(src / "third/report.pdf", "third!!");
    fs::create_symlink(file("B.txt", "bee"), src / "link.txt");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    {
        std::ofstream big(src / "big.bin");
    }
    fs::resize_file(src / "big.bin", 52'428'801);
    {
        std::ofstream edge(src / "edge.bin");
    }
    fs::resize_file(src / "edge.bin", 52'428'800);
    const std::string ssh = (h.root() / "home/.ssh/id_rsa").string();

    auto a = add({report.string(), report.string(), other.string(), (src / "third/report.pdf").string(),
                  (src / "link.txt").string(), (src / "other").string(), (src / "missing").string(),
                  (src / "fifo").string(), (src / "big.bin").string(), ssh, (src / "edge.bin").string()});
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_EQ(names(a.value["files"]), (std::vector<std::string>{"edge.bin", "link.txt", "report 2.pdf",
                                                                  "report 3.pdf", "report.pdf"}));
    EXPECT_EQ(a.value["refused"], (Json{"other: not a file", "missing: not a file", "fifo: not a file",
                                        "big.bin: over 50 MB", "id_rsa: blocked for safety (keys and secrets)"}));
    EXPECT_EQ(h.read(folder() / "report 2.pdf"), "second");
    EXPECT_EQ(h.read(folder() / "link.txt"), "bee");
    EXPECT_FALSE(fs::is_symlink(folder() / "link.txt"));
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(h.call("chat_group_files", {{"group", "g1"}}).value, a.value["files"]);
}

TEST_F(GroupFiles, TwentyFilesAtMostButTheSameFileIsSkippedSilently) {
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back(file("f" + std::to_string(i) + ".txt", "x").string());
    ASSERT_TRUE(add(paths).ok);
    auto a = add({paths[3], file("one-more.txt", "y").string()});
    EXPECT_EQ(a.value["files"].size(), 20u);
    EXPECT_EQ(a.value["refused"], (Json{"one-more.txt: the group already has 20 files"}));
}

TEST_F(GroupFiles, SortingRemovalAndGoneGroups) {
    ASSERT_TRUE(add({file("c.txt", "c").string(), file("B.txt", "b").string(), file("a.txt", "a").string()}).ok);
    // A copy still being written and a folder are not the group's files.
    h.write(folder() / ".brind-copy-1-0.tmp", "half");
    fs::create_directories(folder() / "sub");
    EXPECT_EQ(names(h.call("chat_group_files", {{"group", "g1"}}).value),
              (std::vector<std::string>{"a.txt", "B.txt", "c.txt"}));

    for (const std::string bad : {"../x", "a/b", "..", ".", ""}) {
        auto r = h.call("remove_chat_group_file", {{"group", "g1"}, {"name", bad}});
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_EQ(r.text(), "invalid file name") << bad;
    }
    EXPECT_EQ(names(h.call("remove_chat_group_file", {{"group", "g1"}, {"name", "nope"}}).value).size(), 3u);
    EXPECT_EQ(names(h.call("remove_chat_group_file", {{"group", "g1"}, {"name", "B.txt"}}).value),
              (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_TRUE(fs::exists(src / "B.txt"));  // only the copy goes

    for (const std::string gone : {"never", "a b", ""}) {
        EXPECT_EQ(h.call("chat_group_files", {{"group", gone}}).text(), "that group is gone");
        EXPECT_EQ(h.call("add_chat_group_files", {{"group", gone}, {"paths", Json::array()}}).text(),
                  "that group is gone");
    }
}

// ---------------------------------------------------------------------------------------
// read_file_preview

TEST(ReadFilePreview, EdgeCases) {
    Harness h;
    const fs::path project = h.root() / "project";
    const fs::path outside = h.root() / "outside";
    h.write(project / "in.txt", "inside");
    h.write(outside / "o.txt", "outside");
    h.write(outside / "bad.txt", "\xff\xfe\x80\x81\x82\x83\x84\x85\x86\x87");
    h.write(outside / "empty.txt", "");
    h.write(outside / "edge.txt", std::string(300'000, 'a'));
    h.write(outside / "over.txt", std::string(300'001, 'a'));
    struct Case {
        Json args;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {{{"path", "in.txt"}, {"folder", "   "}}, true, "inside"},
        {{{"path", (outside / "o.txt").string()}}, true, "outside"},
        {{{"path", "../project/in.txt"}, {"folder", outside.string()}}, false, "path escapes the workspace root"},
        {{{"path", "o.txt"}, {"folder", (h.root() / "nope").string()}}, false, "folder does not exist"},
        {{{"path", "  "}}, false, "path is empty"},
        {{{"path", (outside / "bad.txt").string()}}, false, "read " + (outside / "bad.txt").string() + ": stream did not contain valid UTF-8"},
        {{{"path", (outside / "empty.txt").string()}}, true, ""},
        {{{"path", (outside / "edge.txt").string()}}, true, std::string(300'000, 'a')},
        {{{"path", (outside / "over.txt").string()}}, false, "file too large to preview"},
        {{{"path", outside.string()}}, false, "cannot preview a directory"},
        {{{"path", (outside / "missing").string()}}, false, "file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto a = h.call("read_file_preview", c.args);
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.text(), c.text);
    }
}

TEST(ReadFilePreview, AFifoFailsAtOnce) {
    Harness h;
    const fs::path fifo = h.root() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return h.call("read_file_preview", {{"path", fifo.string()}}); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let a blocked reader go, so the failure is reported instead of hanging.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        FAIL() << "read_file_preview waited on a FIFO";
    }
    const Answer a = pending.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), "read " + fifo.string() + ": not a regular file");
}

}  // namespace
