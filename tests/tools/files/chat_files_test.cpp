// The chat's own file tools in a scratch home: listing, searching and reading, with the chat
// guard of the approval module keeping them out of protected places.

#include "tools/files/chat_files.hpp"

#include "approval/chat_guard.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// Its own namespace: the tests are built in unity batches.
namespace brind::tools::chat_files_test {

using brind::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path k_pdf_fixtures = BRIND_PDF_FIXTURES;
const fs::path k_office_fixtures = BRIND_OFFICE_FIXTURES;

void write(const fs::path& path, const std::string& bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

void set_mtime(const fs::path& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A clock whose monotonic time moves a second each time it is read, and that can raise a stop
// flag at its n-th reading: the search reads it once per item, so both land mid-walk.
class SteppingClock : public runtime::Clock {
public:
    std::chrono::steady_clock::time_point mono() const override {
        const auto n = ++reads;
        if (stop && n == stop_at) stop->raise();
        return base + std::chrono::seconds(step_seconds ? n : 0);
    }
    mutable std::atomic<std::uint64_t> reads{0};
    runtime::CancelToken stop;
    std::uint64_t stop_at = 0;
    bool step_seconds = false;
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
};

struct ScopedClock {
    explicit ScopedClock(const runtime::Clock& c) { runtime::set_clock_for_tests(&c); }
    ~ScopedClock() { runtime::set_clock_for_tests(nullptr); }
};

class ChatFiles : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() / "home";
        fs::create_directories(home);
        approval::ChatGuardPlaces places;
        places.home = home;
        places.data_home = home / ".local/share";
        places.config_home = home / ".config";
        places.cache_home = home / ".cache";
        places.identifier = "com.example.workbench";
        guard = std::make_shared<const approval::ChatGuard>(approval::build_chat_guard(places));
        services.guard = [g = guard] {
            return ChatFileGuard{g->home, [g](std::string_view path) -> std::optional<std::string> {
                                     if (auto found = approval::classify_chat_path(path, *g)) return std::string(*found);
                                     return std::nullopt;
                                 }};
        };
        services.pdf.program = BRIND_PDF_CHILD;
        services.page_folder = dir.path() / "pages";
        services.everyday_folders = [](const fs::path& h) {
            return std::vector<fs::path>{h / "Desktop", h / "Documents", h / "Downloads", h / "Pictures"};
        };
        ctx.app = reinterpret_cast<brind::shell::App*>(&app_stand_in);  // present, never touched
        ctx.stop = runtime::make_cancel_token();
    }

    Result<json> call(std::string_view tool, const json& args) { return tool_chat_files(services, ctx, tool, args); }
    std::string failure(std::string_view tool, const json& args) {
        auto r = call(tool, args);
        return r ? "<answered " + r->dump() + ">" : r.error().message();
    }
    static std::vector<std::string> names_of(const json& listing) {
        std::vector<std::string> names;
        for (const auto& e : listing["entries"]) names.push_back(e["name"].get<std::string>());
        return names;
    }
    static std::vector<std::string> found(const json& answer) {
        std::vector<std::string> paths;
        for (const auto& m : answer["matches"]) paths.push_back(fs::path(m["path"].get<std::string>()).filename());
        return paths;
    }

    TempDir dir{"brind-chat-files"};
    fs::path home;
    std::shared_ptr<const approval::ChatGuard> guard;
    ChatFileServices services;
    ToolContext ctx;
    int app_stand_in = 0;
};

}  // namespace

TEST_F(ChatFiles, PathsResolveFromHomeAndListingsSortAndCap) {
    write(home / "Documents/b/inner.txt");
    write(home / "Documents/A.txt", "12345");
    write(home / "Documents/a.txt");
    write(home / "Documents/B.txt");
    write(home / "Documents/b.txt");
    fs::create_symlink(home / "Documents/A.txt", home / "Documents/link");
    set_mtime(home / "Documents/A.txt", 0);
    for (const char* given : {"Documents", "~/Documents", "~\\Documents", "~//Documents"}) {
        auto listing = call("list_folder", {{"path", given}});
        ASSERT_TRUE(listing) << given << ": " << listing.error().message();
        EXPECT_EQ((*listing)["folder"], (home / "Documents").string()) << given;
        EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"b", "A.txt", "a.txt", "B.txt", "b.txt", "link"}))
            << given;
    }
    auto listing = *call("list_folder", {{"path", (home / "Documents").string()}});
    const auto& entries = listing["entries"];
    EXPECT_EQ(entries[0]["kind"], "folder");
    EXPECT_EQ(entries[0]["size"], nullptr);
    EXPECT_EQ(entries[1], (json{{"kind", "file"}, {"modified", "1970-01-01T00:00:00Z"}, {"name", "A.txt"}, {"size", 5}}));
    EXPECT_EQ(entries[5]["kind"], "link");
    EXPECT_EQ(entries[5]["size"], nullptr);
    EXPECT_EQ(listing["more"], 0);
    EXPECT_EQ((*call("list_folder", {{"path", "~"}}))["folder"], home.string());

    // 250 entries answer 200 and 50 more; a protected entry is neither shown nor counted.
    for (int i = 0; i < 250; ++i) write(home / "many" / ("f" + std::to_string(1000 + i)));
    write(home / "many/id_rsa");
    write(home / "many/.env");
    auto many = *call("list_folder", {{"path", "many"}});
    EXPECT_EQ(many["entries"].size(), 200u);
    EXPECT_EQ(many["more"], 50);
    write(home / ".ssh/id_rsa");
    auto at_home = *call("list_folder", {{"path", "~"}});
    const auto home_names = names_of(at_home);
    EXPECT_EQ(std::count(home_names.begin(), home_names.end(), ".ssh"), 0);
}

TEST_F(ChatFiles, ListingAndArgumentFailures) {
    write(home / "file.txt");
    const std::string file = (home / "file.txt").string();
    struct Case {
        const char* tool;
        json args;
        std::string want;
    };
    const Case cases[] = {
        {"list_folder", json::object(), "Name the folder to list."},
        {"list_folder", {{"path", "   "}}, "Name the folder to list."},
        {"list_folder", {{"path", 7}}, "Name the folder to list."},
        {"list_folder", {{"path", "nowhere"}}, (home / "nowhere").string() + " doesn't exist."},
        {"list_folder", {{"path", "file.txt"}}, file + " is not a folder."},
        {"read_document", {{"path", ""}}, "Name the file to read."},
        {"find_files", {{"name", "   "}}, "Give a file name, or part of one, to look for."},
        {"find_files", {{"name", "x"}}, "There is no folder to search in."},
        {"find_files", {{"name", "x"}, {"folder", "file.txt"}}, file + " is not a folder."},
        {"find_files", {{"name", "x"}, {"folder", "~/.ssh"}}, "keys and secrets is blocked for safety; don't try another way."},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.tool, c.args), c.want) << c.tool << " " << c.args.dump();
    ctx.app = nullptr;
    EXPECT_EQ(failure("list_folder", {{"path", "~"}}), "This needs the desktop app.");
}

TEST_F(ChatFiles, ProtectedPlacesAreNeverOpened) {
    write(home / ".ssh/id_rsa", "PRIVATE KEY");
    write(home / ".config/chromium/Default/Preferences");
    write(home / ".local/share/com.example.workbench/settings.json");
    fs::create_directories(home / "Documents");
    fs::create_symlink(home / ".ssh", home / "Documents/keys");
    struct Case {
        std::string path;
        const char* label;
    };
    const Case cases[] = {
        {"~/.ssh/id_rsa", "keys and secrets"},
        {"Documents/keys/id_rsa", "keys and secrets"},
        {"~/.config/chromium/Default/Preferences", "browser data"},
        {(home / ".local/share/com.example.workbench/settings.json").string(), "the app's own data"},
        {"/etc/shadow", "system folders"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure("read_document", {{"path", c.path}}),
                  std::string(c.label) + " is blocked for safety; don't try another way.")
            << c.path;
        EXPECT_EQ(failure("list_folder", {{"path", fs::path(c.path).parent_path().string()}}).find("blocked for safety") !=
                      std::string::npos,
                  true)
            << c.path;
    }
    // A search of Documents neither enters the link nor names the key.
    auto search = call("find_files", {{"name", "id_rsa"}, {"folder", "Documents"}});
    ASSERT_TRUE(search) << search.error().message();
    EXPECT_EQ((*search)["matches"].size(), 0u);

    // Seen from outside: strace, attached to this process, records no openat of the key.
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const fs::path log = dir.path() / "openat.log";
    process::SpawnOptions o;
    o.argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,open,openat2", "-o", log.string(), "-p",
              std::to_string(::getpid())};
    o.err = process::SpawnOptions::Stdio::null;
    auto strace = process::spawn(o);
    ASSERT_TRUE(strace) << strace.error().message();
    const bool attached = brind::testing::eventually([] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10)) != 0;
        return false;
    }, std::chrono::seconds(20));
    if (!attached) GTEST_SKIP() << "strace could not attach here";
    // A marker open that must show in the log proves the trace was live.
    const fs::path marker = dir.path() / "marker-open";
    EXPECT_NE(failure("read_document", {{"path", "~/.ssh/id_rsa"}}), "");
    EXPECT_NE(failure("read_document", {{"path", "Documents/keys/id_rsa"}}), "");
    ::close(::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(brind::testing::eventually([&] {
        auto text = files::read_file(log);
        return text && text->find("marker-open") != std::string::npos;
    }, std::chrono::seconds(20)));
    ::kill((*strace)->pid(), SIGINT);
    (void)(*strace)->wait();
    const auto text = files::read_file(log).value_or("");
    EXPECT_EQ(text.find("id_rsa"), std::string::npos) << text;
}

TEST_F(ChatFiles, FindFilesNamesDepthSkippedFoldersAndOrder) {
    write(home / "Documents/a.pdf");
    write(home / "Documents/a.pdf.bak");
    write(home / "Documents/Report.docx");
    write(home / "Documents/treasure");
    write(home / "Documents/project/.git/objects/a.pdf");
    write(home / "Documents/web/Node_Modules/x/a.pdf");
    write(home / "Documents/1/2/3/4/5/six.pdf");
    write(home / "Documents/1/2/3/4/5/6/seven.pdf");
    fs::create_symlink(home / "Documents/a.pdf", home / "Documents/linked.pdf");
    auto pdfs = call("find_files", {{"name", "*.PDF"}});
    ASSERT_TRUE(pdfs) << pdfs.error().message();
    auto names = found(*pdfs);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "a.pdf.bak", "six.pdf"}));
    EXPECT_EQ((*pdfs)["cut_short"], false);
    EXPECT_EQ(found(*call("find_files", {{"name", "re*rt"}})), (std::vector<std::string>{"Report.docx"}));

    // Sixty matches: 50 of them, newest first, and 10 more; Documents linked to Desktop is
    // searched once.
    fs::remove_all(home / "Documents");
    for (int i = 0; i < 60; ++i) {
        write(home / "Desktop" / ("note" + std::to_string(i) + ".txt"));
        set_mtime(home / "Desktop" / ("note" + std::to_string(i) + ".txt"), 1'600'000'000 + i);
    }
    fs::create_symlink(home / "Desktop", home / "Documents");
    auto notes = *call("find_files", {{"name", "note"}});
    EXPECT_EQ(notes["matches"].size(), 50u);
    EXPECT_EQ(notes["more"], 10);
    EXPECT_EQ(notes["matches"][0], (json{{"modified", "2020-09-13T12:27:39Z"},
                                         {"path", (home / "Desktop/note59.txt").string()},
                                         {"size", 1}}));
    EXPECT_EQ(found(notes)[49], "note10.txt");
}

TEST_F(ChatFiles, TheBudgetCutsShortAndAStopEndsTheSearch) {
    // 200,000 empty files in 200 folders, made through folder descriptors (quick even here).
    fs::create_directories(home / "Documents");
    for (int d = 0; d < 200; ++d) {
        const fs::path folder = home / "Documents" / ("d" + std::to_string(d));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dfd, 0);
        char name[16];
        for (int f = 0; f < 1000; ++f) {
            std::snprintf(name, sizeof name, "f%d.txt", f);
            ::close(::openat(dfd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        ::close(dfd);
    }
    {
        SteppingClock clock;
        clock.step_seconds = true;
        ScopedClock installed(clock);
        auto answer = call("find_files", {{"name", "nothing-by-this-name"}});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ((*answer)["cut_short"], true);
        EXPECT_LT(clock.reads.load(), 20u);
    }
    {
        SteppingClock clock;
        clock.stop = ctx.stop;
        clock.stop_at = 50'000;
        ScopedClock installed(clock);
        EXPECT_EQ(failure("find_files", {{"name", "nothing-by-this-name"}}), "Stopped.");
        EXPECT_LT(clock.reads.load(), 50'010u);
    }
}

TEST_F(ChatFiles, ReadDocumentPagesTextAndShowsPdfPages) {
    std::string long_text;
    for (int i = 0; i < 7'000; ++i) long_text += "\xC3\xA9" "bcdefghi\n";  // 70,000 characters
    write(home / "long.txt", long_text);
    struct Case {
        json args;
        std::size_t chars;
        std::uint64_t more;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {{{"path", "long.txt"}}, 30'000, 40'000, 0},
        {{{"path", "long.txt"}, {"offset", 60'000}}, 10'000, 0, 60'000},
        {{{"path", "long.txt"}, {"offset", "100000"}}, 0, 0, 100'000},
        {{{"path", "long.txt"}, {"page", 0}}, 30'000, 40'000, 0},
    };
    for (const auto& c : cases) {
        auto r = call("read_document", c.args);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(text::char_count((*r)["text"].get<std::string>()), c.chars) << c.args.dump();
        EXPECT_EQ((*r)["more"], c.more) << c.args.dump();
        EXPECT_EQ((*r)["offset"], c.offset) << c.args.dump();
        EXPECT_EQ((*r)["kind"], "text");
        EXPECT_EQ((*r)["path"], (home / "long.txt").string());
    }

    fs::copy_file(k_pdf_fixtures / "text-10.pdf", home / "ten.pdf");
    auto view = call("read_document", {{"path", "ten.pdf"}, {"page", 2}});
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ((*view)["page"], 2);
    EXPECT_EQ((*view)["end_page"], 4);
    EXPECT_EQ((*view)["scanned"], false);
    EXPECT_EQ((*view)["images"].size(), 3u);
    for (const auto& image : (*view)["images"])
        EXPECT_EQ(fs::path(image.get<std::string>()).parent_path(), dir.path() / "pages");

    // Only page numbers as text: the pages, scanned, with that text; asked further on, text.
    fs::copy_file(k_office_fixtures / "residue.pdf", home / "residue.pdf");
    auto residue = call("read_document", {{"path", "residue.pdf"}});
    ASSERT_TRUE(residue) << residue.error().message();
    EXPECT_EQ((*residue)["scanned"], true);
    EXPECT_NE((*residue)["text"].get<std::string>().find("Page 1 of 3"), std::string::npos);
    EXPECT_EQ((*residue)["images"].size(), 3u);
    auto further = call("read_document", {{"path", "residue.pdf"}, {"offset", 30'000}});
    ASSERT_TRUE(further) << further.error().message();
    EXPECT_EQ((*further)["kind"], "pdf");
    EXPECT_EQ((*further)["text"], "");

    // No text at all: the page view of page 1, scanned, without text.
    fs::copy_file(k_pdf_fixtures / "blank-text.pdf", home / "blank.pdf");
    auto blank = call("read_document", {{"path", "blank.pdf"}});
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ((*blank)["scanned"], true);
    EXPECT_FALSE(blank->contains("text"));

    // Office files come through the same reader.
    fs::copy_file(k_office_fixtures / "runs.docx", home / "runs.docx");
    auto word = call("read_document", {{"path", "runs.docx"}});
    ASSERT_TRUE(word) << word.error().message();
    EXPECT_EQ((*word)["kind"], "docx");
}

}  // namespace brind::tools::chat_files_test
