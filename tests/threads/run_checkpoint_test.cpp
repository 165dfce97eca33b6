// The run checkpoint's file, its recordings, restoring and discarding, on real files.
#include "threads/run_checkpoint.hpp"

#include "fixtures/as_test_user.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string get(const fs::path& p) {
    auto r = files::read_file(p);
    return r ? *r : std::string("<missing>");
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

struct Fixture : ::testing::Test {
    brind::testing::TempDir tmp;
    fs::path dir = tmp.path() / "data" / "checkpoints";
    fs::path work = tmp.path() / "work";
    const std::string session = "chat-1";

    std::optional<std::string> before(std::initializer_list<fs::path> paths) {
        std::vector<fs::path> list(paths);
        auto r = checkpoint_before_change(dir, session, list);
        EXPECT_TRUE(r) << r.error().long_form();
        return r ? *r : std::nullopt;
    }
    RunCheckpoint loaded() {
        auto r = load_run_checkpoint(dir, session);
        EXPECT_TRUE(r) << r.error().long_form();
        return r ? *r : RunCheckpoint{};
    }
};

using Checkpoint = Fixture;

TEST_F(Checkpoint, TheFileIsWrittenByteForByteInFieldOrder) {
    put(work / "a.txt", "abc");
    ::chmod((work / "a.txt").c_str(), 0640);
    before({work / "a.txt", work / "new.txt"});
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "a.txt", work / "b.txt"));
    checkpoint_record_written(dir, session, work / "b.txt");
    checkpoint_record_written(dir, session, work / "a.txt");
    // The run's records are folded into the one file when it ends.
    ASSERT_TRUE(compact_run_checkpoint(dir, session));
    EXPECT_FALSE(fs::exists(dir / "chat-1.log"));
    const std::string w = work.string();
    const std::string golden = "{\n"
                               "  \"session_id\": \"chat-1\",\n"
                               "  \"snapshots\": [\n"
                               "    {\n"
                               "      \"absolute_path\": \"" + w + "/a.txt\",\n"
                               "      \"existed\": true,\n"
                               "      \"blob\": \"0.bin\",\n"
                               "      \"mode\": 416\n"
                               "    },\n"
                               "    {\n"
                               "      \"absolute_path\": \"" + w + "/new.txt\",\n"
                               "      \"existed\": false\n"
                               "    },\n"
                               "    {\n"
                               "      \"absolute_path\": \"" + w + "/b.txt\",\n"
                               "      \"existed\": false,\n"
                               "      \"moved_from\": \"" + w + "/a.txt\"\n"
                               "    }\n"
                               "  ],\n"
                               "  \"written\": [\n"
                               "    {\n"
                               "      \"absolute_path\": \"" + w + "/b.txt\",\n"
                               "      \"present\": false,\n"
                               "      \"len\": 0,\n"
                               "      \"hash\": 0\n"
                               "    },\n"
                               "    {\n"
                               "      \"absolute_path\": \"" + w + "/a.txt\",\n"
                               "      \"present\": true,\n"
                               "      \"len\": 3,\n"
                               "      \"hash\": 16654208175385433931\n"
                               "    }\n"
                               "  ]\n"
                               "}";
    EXPECT_EQ(get(dir / "chat-1.json"), golden);
    EXPECT_EQ(get(dir / "chat-1.blobs" / "0.bin"), "abc");
    // The copies of the user's files are the user's alone.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "chat-1.blobs"), 0700u);
    // And the text reads back as the same record.
    RunCheckpoint c = loaded();
    EXPECT_EQ(serialize_run_checkpoint(c), golden);
}

TEST_F(Checkpoint, EmptyListsAndOptionalKeysAreWrittenAsThePartsSay) {
    RunCheckpoint c{"s", {FileSnapshot{"/x", true, std::string("inline"), std::nullopt, std::nullopt, std::nullopt}}, {}};
    EXPECT_EQ(serialize_run_checkpoint(c),
              "{\n  \"session_id\": \"s\",\n  \"snapshots\": [\n    {\n      \"absolute_path\": \"/x\",\n"
              "      \"existed\": true,\n      \"content\": \"inline\"\n    }\n  ],\n  \"written\": []\n}");
    // A call naming no path still creates the folder and saves.
    EXPECT_EQ(before({}), std::nullopt);
    EXPECT_EQ(get(dir / "chat-1.json"), "{\n  \"session_id\": \"chat-1\",\n  \"snapshots\": [],\n  \"written\": []\n}");
}

TEST_F(Checkpoint, FilesOfTheWrongShapeFailToLoadAndMissingOptionalKeysDefault) {
    struct Case {
        const char* text;
        bool loads;
    };
    const Case cases[] = {
        {"not json", false},
        {"{\"session_id\":\"s\",\"snapshots\":[]} x", false},
        {"{\"session_id\":\"s\",\"snapshots\":[],\"session_id\":\"t\"}", false},
        {"{\"snapshots\":[]}", false},
        {"{\"session_id\":\"s\"}", false},
        {"{\"session_id\":\"s\",\"snapshots\":{}}", false},
        {"{\"session_id\":\"s\",\"snapshots\":[{\"absolute_path\":\"/a\"}]}", false},
        {"{\"session_id\":\"s\",\"snapshots\":[{\"existed\":true}]}", false},
        {"{\"session_id\":\"s\",\"snapshots\":[{\"absolute_path\":\"/a\",\"existed\":\"yes\"}]}", false},
        {"{\"session_id\":\"s\",\"snapshots\":[],\"written\":[{\"absolute_path\":\"/a\"}]}", false},
        {"{\"session_id\":\"s\",\"snapshots\":[],\"written\":[{\"absolute_path\":\"/a\",\"present\":true,\"len\":-1}]}",
         false},
        {"[]", false},
        {"{\"session_id\":\"s\",\"snapshots\":[]}", true},
        {"{\"session_id\":\"s\",\"snapshots\":[{\"absolute_path\":\"/a\",\"existed\":false,\"extra\":1}],"
         "\"written\":[{\"absolute_path\":\"/a\",\"present\":true}],\"later\":{}}",
         true},
    };
    fs::create_directories(dir);
    for (const auto& c : cases) {
        put(dir / "chat-1.json", c.text);
        auto r = load_run_checkpoint(dir, session);
        EXPECT_EQ(r.has_value(), c.loads) << c.text;
    }
    // The last case: unknown keys ignored, len and hash default to 0, the stored id is kept.
    RunCheckpoint c = loaded();
    EXPECT_EQ(c.session_id, "s");
    ASSERT_EQ(c.written.size(), 1u);
    EXPECT_EQ(c.written[0], (WrittenFile{"/a", true, 0, 0}));
    // A recording over a damaged file fails before anything changes.
    put(dir / "chat-1.json", "{");
    put(work / "f.txt", "x");
    std::vector<fs::path> one{work / "f.txt"};
    EXPECT_FALSE(checkpoint_before_change(dir, session, one));
    EXPECT_FALSE(checkpoint_record_move(dir, session, work / "f.txt", work / "g.txt"));
    checkpoint_record_written(dir, session, work / "f.txt");
    EXPECT_EQ(get(dir / "chat-1.json"), "{");
    EXPECT_FALSE(restore_run_checkpoint(dir, session));
}

TEST_F(Checkpoint, SessionIdsAreCheckedByEveryOperation) {
    const std::string ok64(64, 'a');
    const struct {
        std::string id;
        bool valid;
    } cases[] = {{ok64, true}, {"Az09-_", true}, {ok64 + "a", false}, {"", false}, {"a.b", false},
                 {"caf\xc3\xa9", false}, {"../x", false}, {"a b", false}};
    for (const auto& c : cases) {
        auto path = checkpoint_file_path(dir, c.id);
        EXPECT_EQ(path.has_value(), c.valid) << c.id;
        if (c.valid) {
            EXPECT_EQ(*path, dir / (c.id + ".json"));
            continue;
        }
        EXPECT_EQ(path.error().message(), "invalid session id");
        std::vector<fs::path> none;
        EXPECT_EQ(checkpoint_before_change(dir, c.id, none).error().message(), "invalid session id");
        EXPECT_EQ(checkpoint_record_move(dir, c.id, "/a", "/b").error().message(), "invalid session id");
        EXPECT_EQ(restore_run_checkpoint(dir, c.id).error().message(), "invalid session id");
        EXPECT_EQ(discard_run_checkpoint(dir, c.id).error().message(), "invalid session id");
        EXPECT_EQ(load_run_checkpoint(dir, c.id).error().message(), "invalid session id");
    }
}

TEST(CheckpointHash, IsSixtyFourBitFnv1a) {
    EXPECT_EQ(fnv1a_64(""), 14695981039346656037ull);
    EXPECT_EQ(fnv1a_64("a"), 12638187200555641996ull);
    EXPECT_EQ(fnv1a_64("abc"), 16654208175385433931ull);
    // Continued over pieces, as the streamed file hash does.
    EXPECT_EQ(fnv1a_64("c", fnv1a_64("ab")), fnv1a_64("abc"));
}

TEST_F(Checkpoint, WrittenEntriesAreStreamedHashesOnePerPath) {
    put(work / "empty", "");
    std::string big(3 * 65536 + 7, 'q');
    put(work / "big", big);
    checkpoint_record_written(dir, session, work / "big");
    checkpoint_record_written(dir, session, work / "empty");
    checkpoint_record_written(dir, session, work / "big");
    fs::create_directories(work / "folder");
    checkpoint_record_written(dir, session, work / "folder");
    checkpoint_record_written(dir, session, work / "gone");
    const std::string w = work.string();
    const std::vector<WrittenFile> expected{{w + "/empty", true, 0, 14695981039346656037ull},
                                            {w + "/big", true, big.size(), fnv1a_64(big)},
                                            {w + "/folder", true, 0, 0},
                                            {w + "/gone", false, 0, 0}};
    EXPECT_EQ(loaded().written, expected);
}

TEST_F(Checkpoint, TheFirstStateOfAPathIsKeptOnceAndBlobNumbersAreEntryPositions) {
    put(work / "a", "one");
    before({work / "a"});
    put(work / "a", "two");
    before({work / "a"});  // a later change adds nothing
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "a", work / "b"));
    fs::rename(work / "a", work / "b");
    put(work / "b", "three");
    before({work / "b"});  // a move entry is never the earlier state of its path
    RunCheckpoint c = loaded();
    ASSERT_EQ(c.snapshots.size(), 3u);
    EXPECT_EQ(c.snapshots[0].blob, "0.bin");
    EXPECT_EQ(c.snapshots[1].moved_from, (work / "a").string());
    EXPECT_EQ(c.snapshots[2].absolute_path, (work / "b").string());
    EXPECT_EQ(c.snapshots[2].blob, "2.bin");
    EXPECT_EQ(get(dir / "chat-1.blobs/0.bin"), "one");
    EXPECT_EQ(get(dir / "chat-1.blobs/2.bin"), "three");
    // A file the run creates gets no copy and no note.
    EXPECT_EQ(before({work / "fresh"}), std::nullopt);
    EXPECT_FALSE(loaded().snapshots.back().existed);
}

// A 60 MB file, a folder and an unreadable file: entries without copies and the one note,
// again on every later call. Run as an ordinary user, since root reads every file.
TEST_F(Checkpoint, WhatCannotBeCopiedIsNamedInTheNoteEveryTime) {
    ASSERT_TRUE(brind::testing::test_user_ids()) << "the user brind-test is missing: run scripts/setup";
    fs::create_directories(work / "folder");
    put(work / "big.bin", "");
    ASSERT_EQ(::truncate((work / "big.bin").c_str(), 60'000'000), 0);
    put(work / "secret", "s");
    ::chmod((work / "secret").c_str(), 0600);
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(tmp.path() / "data");
    brind::testing::give_to_test_user(tmp.path() / "data");
    const std::vector<fs::path> paths{work / "big.bin", work / "folder", work / "secret"};
    auto note = brind::testing::run_as_test_user([&] {
        auto first = checkpoint_before_change(dir, session, paths);
        auto again = checkpoint_before_change(dir, session, std::span(paths).subspan(2));
        if (!first || !again) return std::string("error");
        return first->value_or("none") + "|" + again->value_or("none");
    });
    ASSERT_TRUE(note);
    const std::string w = work.string();
    EXPECT_EQ(*note, "Undo cannot put back " + w + "/big.bin, " + w + "/folder, " + w +
                         "/secret: no copy was kept (larger than 50 MB, or it could not be read).|"
                         "Undo cannot put back " + w +
                         "/secret: no copy was kept (larger than 50 MB, or it could not be read).");
    for (const auto& s : loaded().snapshots) {
        EXPECT_TRUE(s.existed);
        EXPECT_FALSE(s.blob) << s.absolute_path;
    }
}

TEST_F(Checkpoint, ACopyThatCannotBeWrittenFailsTheCallAndLeavesTheFileAsItWas) {
    put(work / "a", "a");
    before({});
    const std::string saved = get(dir / "chat-1.json");
    put(dir / "chat-1.blobs", "a file where the folder goes");
    EXPECT_FALSE(checkpoint_before_change(dir, session, std::vector<fs::path>{work / "a"}));
    EXPECT_EQ(get(dir / "chat-1.json"), saved);
}

using Restore = Fixture;

TEST_F(Restore, PutsBackNewestFirstWithContentAndModeAndCounts) {
    put(work / "twice.txt", "before");
    ::chmod((work / "twice.txt").c_str(), 0751);
    before({work / "twice.txt"});
    put(work / "twice.txt", "first");
    before({work / "twice.txt"});
    put(work / "twice.txt", "second");
    ::chmod((work / "twice.txt").c_str(), 0600);
    before({work / "made/new.txt"});
    put(work / "made/new.txt", "new");
    // Moved A to B, then B edited: B goes back to its content after the move, then to A.
    put(work / "A", "moved");
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "A", work / "B"));
    fs::rename(work / "A", work / "B");
    before({work / "B"});
    put(work / "B", "edited");
    // No copy and no inline content: skipped, not counted, no problem.
    RunCheckpoint c = loaded();
    c.snapshots.push_back(FileSnapshot{(work / "nocopy").string(), true, {}, {}, {}, {}});
    ASSERT_TRUE(save_run_checkpoint(dir, c));

    auto count = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(count) << count.error().long_form();
    EXPECT_EQ(count->files, 4u);
    EXPECT_EQ(get(work / "twice.txt"), "before");
    EXPECT_EQ(mode_of(work / "twice.txt"), 0751u);
    EXPECT_FALSE(fs::exists(work / "made/new.txt"));
    EXPECT_TRUE(fs::is_directory(work / "made"));  // folders the run made stay
    EXPECT_EQ(get(work / "A"), "moved");
    EXPECT_FALSE(fs::exists(work / "B"));
    // The checkpoint stays until it is discarded.
    EXPECT_TRUE(fs::exists(dir / "chat-1.json"));
    ASSERT_TRUE(discard_run_checkpoint(dir, session));
    EXPECT_FALSE(fs::exists(dir / "chat-1.json"));
    EXPECT_FALSE(fs::exists(dir / "chat-1.blobs"));
    EXPECT_TRUE(discard_run_checkpoint(dir, session));
}

TEST_F(Restore, ASessionWithoutACheckpointCreatesTheFolderAndCountsNothing) {
    auto count = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->files, 0u);
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(Restore, ProblemsAreListedInWalkOrderAndTheRestStillGoesBack) {
    put(work / "ok.txt", "old");
    before({work / "ok.txt"});
    put(work / "ok.txt", "new");
    put(work / "a1", "1");
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "a1", work / "b1"));
    fs::rename(work / "a1", work / "b1");
    put(work / "a2", "2");
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "a2", work / "b2"));
    fs::rename(work / "a2", work / "b2");
    put(work / "a1", "recreated");
    put(work / "a2", "recreated");
    auto r = restore_run_checkpoint(dir, session);
    ASSERT_FALSE(r);
    const std::string w = work.string();
    EXPECT_EQ(r.error().message(), "2 file(s) could not be put back: " + w + "/b2 (" + w + "/a2 is in the way); " +
                                       w + "/b1 (" + w + "/a1 is in the way)");
    EXPECT_EQ(get(work / "ok.txt"), "old");
    EXPECT_EQ(get(work / "b1"), "1");
}

TEST_F(Restore, AMissingBlobIsAProblemOfItsEntry) {
    put(work / "f", "x");
    before({work / "f"});
    fs::remove(dir / "chat-1.blobs/0.bin");
    auto r = restore_run_checkpoint(dir, session);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("1 file(s) could not be put back: " + (work / "f").string() + " ("))
        << r.error().message();
}

TEST_F(Restore, ACopyNameThatLeavesTheBlobsFolderIsRefused) {
    put(work / "f", "mine");
    before({work / "f"});
    put(dir / "elsewhere.txt", "not the copy");
    RunCheckpoint c = loaded();
    ASSERT_EQ(c.snapshots.size(), 1u);
    for (const char* name : {"../elsewhere.txt", "..", ".", "", "a/b"}) {
        c.snapshots[0].blob = name;
        ASSERT_TRUE(save_run_checkpoint(dir, c));
        put(work / "f", "changed");
        auto r = restore_run_checkpoint(dir, session);
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().message().find("invalid copy name in the checkpoint"), std::string::npos)
            << r.error().message();
        EXPECT_EQ(get(work / "f"), "changed") << name;
        EXPECT_FALSE(checkpoint_blob_path(dir, session, name)) << name;
    }
    auto good = checkpoint_blob_path(dir, session, "0.bin");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, dir / "chat-1.blobs/0.bin");
}

// Each recording adds one line to the log and leaves the file of the record alone, so its cost
// does not grow with the run; the log folds in at the end, and a crash between writing the
// folded file and removing the log loses and doubles nothing.
TEST_F(Checkpoint, RecordingsAppendAndNeverRewriteTheRecord) {
    put(work / "a", "a");
    before({work / "a"});
    const fs::path base = dir / "chat-1.json", log = dir / "chat-1.log";
    struct stat first {};
    ASSERT_EQ(::stat(base.c_str(), &first), 0);
    const std::string base_text = get(base);
    auto lines = [&] {
        const std::string text = get(log);
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(lines(), 1);
    for (int i = 0; i < 20; ++i) {
        put(work / ("f" + std::to_string(i)), "x");
        before({work / ("f" + std::to_string(i))});
        checkpoint_record_written(dir, session, work / ("f" + std::to_string(i)));
    }
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "f0", work / "g0"));
    EXPECT_EQ(lines(), 42);
    struct stat now {};
    ASSERT_EQ(::stat(base.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, first.st_ino);
    EXPECT_EQ(get(base), base_text);
    const RunCheckpoint recorded = loaded();
    EXPECT_EQ(recorded.snapshots.size(), 22u);
    EXPECT_EQ(recorded.written.size(), 20u);
    EXPECT_EQ(recorded.snapshots[21].blob, std::nullopt);
    EXPECT_EQ(recorded.snapshots[20].blob, "20.bin");

    const std::string log_text = get(log);
    ASSERT_TRUE(compact_run_checkpoint(dir, session));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(loaded(), recorded);
    put(log, log_text + "{\"n\":22,\"snapshot\":{\"absolute_path\":\"/cut");  // and a line a crash cut short
    EXPECT_EQ(loaded(), recorded);
    // The next recording starts after the whole lines.
    before({work / "late"});
    EXPECT_EQ(loaded().snapshots.size(), 23u);
}

// A checkpoint written whole, as earlier versions of the program wrote every recording, still
// loads, takes new recordings and restores.
TEST_F(Checkpoint, ARecordWrittenWholeStillTakesRecordingsAndRestores) {
    put(work / "old.txt", "changed by the run");
    put(work / "new.txt", "later");
    fs::create_directories(dir / "chat-1.blobs");
    put(dir / "chat-1.blobs/0.bin", "as it was");
    put(dir / "chat-1.json", "{\n  \"session_id\": \"chat-1\",\n  \"snapshots\": [\n    {\n      \"absolute_path\": \"" +
                                 (work / "old.txt").string() + "\",\n      \"existed\": true,\n      \"blob\": \"0.bin\"\n    }\n  ],\n"
                                 "  \"written\": [\n    {\n      \"absolute_path\": \"" + (work / "old.txt").string() +
                                 "\",\n      \"present\": true,\n      \"len\": 18,\n      \"hash\": " +
                                 std::to_string(fnv1a_64("changed by the run")) + "\n    }\n  ]\n}");
    before({work / "new.txt"});
    EXPECT_EQ(loaded().snapshots.size(), 2u);
    EXPECT_EQ(loaded().snapshots[1].blob, "1.bin");
    put(work / "new.txt", "by the run");
    checkpoint_record_written(dir, session, work / "new.txt");
    auto restored = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(restored) << restored.error().long_form();
    EXPECT_EQ(restored->files, 2u);
    EXPECT_TRUE(restored->kept_aside.empty());
    EXPECT_EQ(get(work / "old.txt"), "as it was");
    EXPECT_EQ(get(work / "new.txt"), "later");
}

// What the user changed after the run is copied aside before the restore replaces or removes
// it, and named; what the run left as it was is simply put back.
TEST_F(Restore, KeepsAsideWhatTheUserChangedAfterTheRun) {
    struct Case {
        const char* name;
        bool existed;              // before the run
        const char* by_run;        // what the run left (null: deleted it)
        const char* by_user;       // what the user made of it afterwards (null: left it)
        bool kept;
    };
    const Case cases[] = {
        {"edited", true, "run", "run, then the user", true},
        {"untouched", true, "run", nullptr, false},
        {"created", false, "run", "filled by the user", true},
        {"created-untouched", false, "run", nullptr, false},
        {"deleted-then-remade", true, nullptr, "the user's own", true},
        {"user-wrote-the-old-text", true, "run", "before", false},
    };
    for (const auto& c : cases) {
        if (c.existed) put(work / c.name, "before");
        before({work / c.name});
        if (c.by_run) put(work / c.name, c.by_run);
        else fs::remove(work / c.name);
        checkpoint_record_written(dir, session, work / c.name);
    }
    // Files in a folder the run deleted have no entry of their own: remade by hand, they are
    // the user's too.
    put(work / "gone/inner.txt", "inner");
    before({work / "gone/inner.txt"});
    fs::remove_all(work / "gone");
    checkpoint_record_written(dir, session, work / "gone");
    put(work / "gone/inner.txt", "remade");
    for (const auto& c : cases)
        if (c.by_user) put(work / c.name, c.by_user);

    auto restored = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(restored) << restored.error().long_form();
    std::map<std::string, std::string> kept;
    for (const auto& k : restored->kept_aside) kept[fs::path(k.path).filename().string()] = get(k.copy);
    std::map<std::string, std::string> expected;
    for (const auto& c : cases)
        if (c.kept) expected[c.name] = c.by_user;
    expected["inner.txt"] = "remade";
    EXPECT_EQ(kept, expected);
    for (const auto& k : restored->kept_aside) {
        EXPECT_TRUE(k.copy.starts_with(restored->kept_in + "/")) << k.copy;
        EXPECT_TRUE(k.copy.ends_with(k.path)) << "the copy keeps the whole path: " << k.copy;
    }
    EXPECT_TRUE(fs::path(restored->kept_in).parent_path() == dir / "chat-1.kept");
    for (const auto& c : cases) {
        if (c.existed) EXPECT_EQ(get(work / c.name), "before") << c.name;
        else EXPECT_FALSE(fs::exists(work / c.name)) << c.name;
    }
    EXPECT_EQ(get(work / "gone/inner.txt"), "inner");
    EXPECT_NE(kept_aside_sentence(*restored).find("were kept aside in " + restored->kept_in + "."), std::string::npos);
    // Discarding the checkpoint leaves the copies: they are the user's work.
    ASSERT_TRUE(discard_run_checkpoint(dir, session));
    EXPECT_TRUE(fs::exists(restored->kept_aside[0].copy));
}

// A restore that failed goes on from where it stopped: entries it finished are not done again,
// and an older entry on a path that a failed one has yet to put back waits for it.
TEST_F(Restore, ARetryGoesOnFromWhereTheFailedRestoreStopped) {
    // Moved A to B, edited B; then another file C whose copy cannot be read yet.
    put(work / "A", "moved");
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "A", work / "B"));
    fs::rename(work / "A", work / "B");
    checkpoint_record_written(dir, session, work / "A");
    before({work / "B"});
    put(work / "B", "edited");
    checkpoint_record_written(dir, session, work / "B");
    put(work / "C", "c before");
    before({work / "C"});
    put(work / "C", "c after");
    checkpoint_record_written(dir, session, work / "C");
    const fs::path blob_c = dir / "chat-1.blobs/2.bin";
    ASSERT_EQ(get(blob_c), "c before");
    fs::rename(blob_c, dir / "aside.bin");
    fs::create_directories(blob_c);  // a folder where the copy goes: it cannot be read

    auto first = restore_run_checkpoint(dir, session);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message().starts_with("1 file(s) could not be put back: " + (work / "C").string()))
        << first.error().message();
    EXPECT_EQ(get(work / "A"), "moved");
    EXPECT_FALSE(fs::exists(work / "B"));
    fs::remove(blob_c);
    fs::rename(dir / "aside.bin", blob_c);
    auto retry = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(retry) << retry.error().long_form();
    EXPECT_EQ(retry->files, 1u);
    EXPECT_EQ(get(work / "A"), "moved");
    EXPECT_FALSE(fs::exists(work / "B"));
    EXPECT_EQ(get(work / "C"), "c before");
    EXPECT_TRUE(retry->kept_aside.empty());

    // Now the newer entry on B fails first: the move back from B waits for it instead of
    // carrying the edited B home.
    ASSERT_TRUE(discard_run_checkpoint(dir, session));
    put(work / "A", "moved");
    ASSERT_TRUE(checkpoint_record_move(dir, session, work / "A", work / "B"));
    fs::rename(work / "A", work / "B");
    before({work / "B"});
    put(work / "B", "edited");
    checkpoint_record_written(dir, session, work / "B");
    const fs::path blob_b = dir / "chat-1.blobs/1.bin";
    fs::rename(blob_b, dir / "aside.bin");
    fs::create_directories(blob_b);
    auto blocked = restore_run_checkpoint(dir, session);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message().find((work / "B").string() + " (waits until " + (work / "B").string() +
                                             " is put back)"),
              std::string::npos)
        << blocked.error().message();
    EXPECT_EQ(get(work / "B"), "edited");
    EXPECT_FALSE(fs::exists(work / "A"));
    fs::remove(blob_b);
    fs::rename(dir / "aside.bin", blob_b);
    auto again = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(again) << again.error().long_form();
    EXPECT_EQ(again->files, 2u);
    EXPECT_EQ(get(work / "A"), "moved");
    EXPECT_FALSE(fs::exists(work / "B"));
}

// A folder removed by a recursive delete comes back even when it was empty.
TEST_F(Restore, FoldersARecursiveDeleteRemovedComeBackEmpty) {
    fs::create_directories(work / "tree/empty/deeper");
    put(work / "tree/full/f.txt", "f");
    const std::vector<fs::path> folders{work / "tree", work / "tree/empty", work / "tree/empty/deeper", work / "tree/full"};
    ASSERT_TRUE(checkpoint_before_folder_removal(dir, session, folders));
    before({work / "tree/full/f.txt"});
    // A second removal names no folder twice, and folders are no "no copy" note.
    ASSERT_TRUE(checkpoint_before_folder_removal(dir, session, folders));
    EXPECT_EQ(loaded().snapshots.size(), 5u);
    EXPECT_EQ(before({work / "tree/full/f.txt"}), std::nullopt);
    fs::remove_all(work / "tree");
    checkpoint_record_written(dir, session, work / "tree");
    auto restored = restore_run_checkpoint(dir, session);
    ASSERT_TRUE(restored) << restored.error().long_form();
    EXPECT_EQ(restored->files, 1u);
    EXPECT_EQ(restored->folders, 1u);  // tree/empty/deeper with tree/empty; tree and tree/full came with f.txt
    EXPECT_TRUE(fs::is_directory(work / "tree/empty/deeper"));
    EXPECT_EQ(get(work / "tree/full/f.txt"), "f");
}

TEST_F(Restore, CheckpointsOfGoneChatsAreDiscardedAndNothingElse) {
    for (const char* s : {"chat-1", "chat-2", "chat-3"}) {
        put(work / s, "x");
        std::vector<fs::path> one{work / s};
        ASSERT_TRUE(checkpoint_before_change(dir, s, one));
    }
    put(dir / "chat-2.kept/2026-01-01T00-00-00Z/x", "the user's");
    put(dir / "notes.txt", "not a checkpoint");
    put(dir / "bad.id.json", "not a session");
    auto gone = discard_checkpoints_except(dir, [](std::string_view s) { return s == "chat-1"; });
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"chat-2", "chat-3"}));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"bad.id.json", "chat-1.blobs", "chat-1.json", "chat-1.log", "chat-2.kept",
                                           "notes.txt"}));
}

}  // namespace

}  // namespace brind::threads
