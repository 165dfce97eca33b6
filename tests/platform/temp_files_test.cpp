// Our temporary files and their journal, against real files and a real killed process.
#include "platform/temp_files.hpp"

#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace brind;

namespace {

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string text_of(const fs::path& p) { return files::read_file(p).value_or("<missing>"); }

}  // namespace

TEST(TempFiles, RandomHexGivesExactlyTheDigitsAskedFor) {
    for (const std::size_t digits : {0u, 1u, 64u, 65u, 200u}) {
        SCOPED_TRACE(digits);
        const std::string a = files::random_hex(digits);
        ASSERT_EQ(a.size(), digits);
        EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) << a;
        // Past the first draw the digits are still random, not a repeat or a zero tail.
        if (digits >= 64) {
            EXPECT_NE(a, files::random_hex(digits));
        }
        if (digits == 200) {
            EXPECT_NE(a.substr(64, 64), std::string(64, '0'));
        }
    }
}

TEST(TempFiles, OurNamesHaveOneFormThatUserFilesDoNot) {
    brind::testing::TempDir s("brind-temps");
    auto temp = files::TempEntry::file_beside(s.path() / "settings.json");
    ASSERT_TRUE(temp) << temp.error().long_form();
    const std::string made = temp->path().filename().string();
    EXPECT_TRUE(made.starts_with(".settings.json.brind-")) << made;
    EXPECT_TRUE(files::is_temp_name(made)) << made;
    // A long name is cut so the whole stays a legal file name.
    auto long_one = files::TempEntry::file_beside(s.path() / std::string(250, 'x'));
    ASSERT_TRUE(long_one) << long_one.error().long_form();
    EXPECT_TRUE(files::is_temp_name(long_one->path().filename().string()));
    for (const char* name : {"settings.json.4711.0.tmp", "settings.json.tmp", ".a.brind-0123456789abcdeg.tmp",
                             ".a.brind-0123456789abcde.tmp", "a.brind-0123456789abcdef.tmp",
                             ".a.brind-0123456789ABCDEF.tmp", ".a.brind-0123456789abcdef.tmp.bak", ".brind-x.tmp"})
        EXPECT_FALSE(files::is_temp_name(name)) << name;
    EXPECT_TRUE(files::is_temp_name(".a.brind-0123456789abcdef.tmp"));
}

// While a temporary file exists the journal names it; once it is renamed over its target or
// dropped, the journal no longer holds anything, and a journal closed in order is removed.
TEST(TempFiles, TheJournalNamesEachTemporaryFileWhileItExists) {
    brind::testing::TempDir s("brind-temps");
    const fs::path journals = s.path() / "data" / "temp-journal";
    auto journal = files::TempJournal::open(journals);
    ASSERT_TRUE(journal) << journal.error().long_form();
    EXPECT_FALSE(files::TempJournal::open(journals)) << "one journal a process";
    const fs::path target = s.path() / "work" / "notes.txt";
    fs::create_directories(target.parent_path());
    {
        auto temp = files::TempEntry::file_beside(target);
        ASSERT_TRUE(temp);
        EXPECT_EQ(text_of((*journal)->path()), "+" + temp->path().string() + "\n");
        ASSERT_TRUE(temp->close());
        ASSERT_TRUE(temp->rename_over(target));
        EXPECT_EQ(text_of((*journal)->path()), "");
        auto dropped = files::TempEntry::file_beside(target);
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(text_of((*journal)->path()), "");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"notes.txt"});
    // A name that is not plain text is kept byte for byte in the journal.
    {
        const fs::path odd = s.path() / "work" / "a b%\n\xff.txt";
        auto temp = files::TempEntry::file_beside(odd);
        ASSERT_TRUE(temp);
        const std::string line = text_of((*journal)->path());
        EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
        EXPECT_EQ(line.find(' '), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
    const fs::path path = (*journal)->path();
    journal->reset();
    EXPECT_FALSE(fs::exists(path));
}

// A writer killed while its temporary files existed: the next start removes exactly those,
// and leaves every other file, whatever its name, and the files of a journal still in use.
TEST(TempFiles, TheCleanUpRemovesOnlyWhatADeadWritersJournalNames) {
    brind::testing::TempDir s("brind-temps");
    const fs::path journals = s.path() / "temp-journal";
    const fs::path work = s.path() / "project";
    put(work / "notes.txt", "mine");
    put(work / "notes.txt.4711.0.tmp", "an old-style name, but the user's");
    put(work / ".notes.txt.brind-0123456789abcdef.tmp", "our form, but no journal names it");
    put(work / "important.txt", "named by a damaged journal");
    put(journals / "1-damaged.journal", "+" + (work / "important.txt").string() + "\n");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto journal = files::TempJournal::open(journals);
        if (!journal) std::_Exit(2);
        auto a = files::TempEntry::file_beside(work / "notes.txt");
        auto b = files::TempEntry::link_beside(work / "link", "notes.txt");
        auto c = files::TempEntry::file_beside(work / "done.txt");
        if (!a || !b || !c || !c->close() || !c->rename_over(work / "done.txt")) std::_Exit(3);
        if (::write(a->fd(), "half", 4) != 4) std::_Exit(4);
        ::kill(::getpid(), SIGKILL);
        std::_Exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    const std::set<std::string> users = {"notes.txt", "notes.txt.4711.0.tmp", ".notes.txt.brind-0123456789abcdef.tmp",
                                         "important.txt", "done.txt"};
    std::set<std::string> left_behind = names_in(work);
    ASSERT_EQ(left_behind.size(), users.size() + 2);

    // This process's own journal is in use: its file stays.
    auto own = files::TempJournal::open(journals);
    ASSERT_TRUE(own);
    auto mine = files::TempEntry::file_beside(work / "mine.txt");
    ASSERT_TRUE(mine);

    const auto removed = files::remove_journaled_leftovers(journals);
    EXPECT_EQ(removed.size(), 2u);
    std::set<std::string> expected = users;
    expected.insert(mine->path().filename().string());
    EXPECT_EQ(names_in(work), expected);
    EXPECT_EQ(text_of(work / "important.txt"), "named by a damaged journal");
    // The dead writer's journal is gone, the damaged one too (it named nothing of ours); ours stays.
    EXPECT_EQ(names_in(journals), std::set<std::string>{(*own)->path().filename().string()});
}

// The states a killed process still held reach the next start's sweep, each with its last
// value, kept through the journal's emptying when its last temporary entry goes; the states
// it ended do not.
TEST(TempFiles, AKilledProcesssHeldStatesReachTheSweep) {
    brind::testing::TempDir s("brind-states");
    const fs::path journals = s.path() / "journals";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto journal = files::TempJournal::open(journals);
        if (!journal) std::_Exit(2);
        files::note_journal_state("held", "first");
        files::note_journal_state("ended", "soon gone");
        {
            auto temp = files::TempEntry::file_beside(s.path() / "file");
            if (!temp) std::_Exit(3);
        }
        files::note_journal_state("held", "keys=1,2; display=:9 %\n");
        files::note_journal_state("ended", "");
        ::kill(::getpid(), SIGKILL);
        std::_Exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    std::vector<std::pair<std::string, std::string>> seen;
    files::remove_journaled_leftovers(journals, [&](std::string_view name, std::string_view value) {
        seen.emplace_back(name, value);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"held", "keys=1,2; display=:9 %\n"}}));
    EXPECT_TRUE(names_in(journals).empty());

    // A process that ended every state before it was killed leaves none.
    const pid_t tidy = ::fork();
    ASSERT_GE(tidy, 0);
    if (tidy == 0) {
        auto journal = files::TempJournal::open(journals);
        if (!journal) std::_Exit(2);
        files::note_journal_state("held", "x");
        files::note_journal_state("held", "");
        ::kill(::getpid(), SIGKILL);
        std::_Exit(5);
    }
    ASSERT_EQ(::waitpid(tidy, &status, 0), tidy);
    seen.clear();
    files::remove_journaled_leftovers(journals, [&](std::string_view name, std::string_view value) {
        seen.emplace_back(name, value);
    });
    EXPECT_TRUE(seen.empty());
}
