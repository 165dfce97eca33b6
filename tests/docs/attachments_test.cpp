// The attachment store against real files in a scratch folder.
#include "docs/attachments.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include "fixtures/kill_points.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/temp_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::docs;
using nlohmann::ordered_json;

namespace {

void write(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(files::write_file_plain(p, bytes)); }

std::string error_of(const Result<ordered_json>& r) { return r ? "<ok>" : r.error().message(); }

class Attachments : public ::testing::Test {
protected:
    brind::testing::TempDir tmp_;
    const fs::path src_ = tmp_.path() / "src";
    const fs::path store_ = tmp_.path() / "store" / "attachments";
    void SetUp() override { fs::create_directories(src_); }
};

}  // namespace

TEST(AttachmentKinds, KindAndMediaTypeFollowTheLowerCasedLastExtension) {
    struct Case {
        const char* name;
        const char* kind;
        const char* mime;
    } cases[] = {
        {"photo.PNG", "image", "image/png"},
        {"icon.svg", "image", "image/svg+xml"},
        {"clip.MP4", "video", "video/mp4"},
        {"clip.m4v", "video", "application/octet-stream"},
        {"song.opus", "audio", "application/octet-stream"},
        {"voice.m4a", "audio", "audio/mp4"},
        {"notes.md", "file", "text/plain"},
        {"sheet.xlsx", "file", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"x.tar.gz", "file", "application/octet-stream"},
        {".png", "file", "application/octet-stream"},
        {"README", "file", "application/octet-stream"},
        {"dir.png/inner", "file", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attachment_kind_for_extension(c.name), c.kind) << c.name;
        EXPECT_EQ(mime_for_extension(c.name), c.mime) << c.name;
    }
}

TEST(AttachmentNames, Base64AndSafeNames) {
    EXPECT_EQ(encode_base64("abc"), "YWJj");
    EXPECT_EQ(encode_base64("ab"), "YWI=");
    EXPECT_EQ(encode_base64("a"), "YQ==");
    EXPECT_EQ(encode_base64(""), "");
    EXPECT_EQ(encode_base64(std::string("\xff\x00\xfe", 3)), "/wD+");

    const std::string long_name(200, 'n');
    const std::string long_png = std::string(126, 'p') + ".png";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "attachment"},       {"..", "attachment"},          {"...", "attachment"},
        {"   ", "attachment"},    {" . ", "attachment"},         {"what?.png", "what_.png"},
        {" name.", "name"},       {"../x.png", "x.png"},         {"a/b/", "b"},
        {"tab\tname|x", "tab_name_x"}, {"k\xff.txt", "k\uFFFD.txt"}, {"caf\u00e9 \u007f.md", "caf\u00e9 \u007f.md"},
        {long_name, std::string(120, 'n')},
        // The cut can take the extension with it.
        {long_png, std::string(120, 'p')},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_display_name(c.in), c.out) << '"' << c.in << '"';
}

TEST(AttachmentNames, ASequenceCutShortByTheEndIsReplacedWithoutReadingPastIt) {
    // Each name sits in a heap block of exactly its size, so a decoder that trusts a lead
    // byte's length reads past the block, which AddressSanitizer reports.
    const std::pair<std::string, std::string> cases[] = {
        {"name\xE2\x82", "name\uFFFD"},      {"x\xF0\x9F\x98", "x\uFFFD"}, {"n\xC3", "n\uFFFD"},
        {"\xF4", "\uFFFD"},                  {"a\xE2\x82" "b", "a\uFFFD" "b"},
        {"caf\xC3\xA9\xE2", "caf\u00e9\uFFFD"},
    };
    for (const auto& [in, out] : cases) {
        auto block = std::make_unique<char[]>(in.size());
        std::memcpy(block.get(), in.data(), in.size());
        EXPECT_EQ(attachment_display_name(std::string_view(block.get(), in.size())), out) << in;
    }
}

TEST_F(Attachments, ImportCopiesDescribesAndReusesIdenticalContent) {
    const std::string png = "\x89PNG fake picture bytes";
    write(src_ / "photo.png", png);
    auto first = import_attachment_file(store_, src_ / "photo.png");
    ASSERT_TRUE(first) << error_of(first);
    const fs::path stored = store_ / "photo.png";
    EXPECT_EQ(files::read_file(stored).value_or(""), png);
    const ordered_json expected = {{"path", stored.string()},
                                   {"name", "photo.png"},
                                   {"kind", "image"},
                                   {"mime", "image/png"},
                                   {"size", png.size()},
                                   {"previewDataUrl", "data:image/png;base64," + encode_base64(png)}};
    EXPECT_EQ(first->dump(), expected.dump()) << "the six keys in their order";

    // The same file again, or the same bytes under another name: the stored copy.
    auto again = import_attachment_file(store_, src_ / "photo.png");
    write(src_ / "renamed.png", png);
    auto renamed = import_attachment_file(store_, src_ / "renamed.png");
    ASSERT_TRUE(again && renamed);
    EXPECT_EQ((*again)["path"], stored.string());
    EXPECT_EQ((*renamed)["name"], "photo.png");

    // Other content under a taken name gets the next free number, blocks compared whole.
    std::string other = png;
    other.back() = '!';
    write(src_ / "photo.png", other);
    auto second = import_attachment_file(store_, src_ / "photo.png");
    write(src_ / "photo.png", std::string(300'000, 'x'));
    auto third = import_attachment_file(store_, src_ / "photo.png");
    write(src_ / "photo.png", std::string(300'000, 'x') + "y");
    auto fourth = import_attachment_file(store_, src_ / " photo.png");
    ASSERT_TRUE(second && third) << error_of(second) << error_of(third);
    EXPECT_EQ((*second)["path"], (store_ / "photo 2.png").string());
    EXPECT_EQ((*third)["path"], (store_ / "photo 3.png").string());
    EXPECT_EQ(error_of(fourth), "stat " + (src_ / " photo.png").string()) << "callers trim, the store does not";
}

TEST_F(Attachments, PreviewsOnlyForPicturesUpToTheLimit) {
    write(src_ / "at-limit.png", std::string(k_max_preview_bytes, 'a'));
    write(src_ / "over.png", std::string(k_max_preview_bytes + 1, 'b'));
    write(src_ / "logo.svg", "<svg/>");
    write(src_ / "notes.txt", "text");
    auto at = import_attachment_file(store_, src_ / "at-limit.png");
    auto over = import_attachment_file(store_, src_ / "over.png");
    auto svg = import_attachment_file(store_, src_ / "logo.svg");
    auto txt = import_attachment_file(store_, src_ / "notes.txt");
    ASSERT_TRUE(at && over && svg && txt);
    EXPECT_TRUE((*at)["previewDataUrl"].is_string());
    EXPECT_TRUE((*over)["previewDataUrl"].is_null());
    EXPECT_EQ((*svg)["previewDataUrl"], "data:image/svg+xml;base64," + encode_base64("<svg/>"));
    EXPECT_TRUE((*txt)["previewDataUrl"].is_null());
    EXPECT_EQ((*txt)["kind"], "file");
}

TEST_F(Attachments, LargeFilesStayWhereTheyLieAndFailuresNameTheStep) {
    const fs::path big = src_ / "movie.mp4";
    write(big, "");
    fs::resize_file(big, k_max_copied_bytes + 1);  // sparse: no real 64 MiB written
    auto described = import_attachment_file(store_, big);
    ASSERT_TRUE(described) << error_of(described);
    EXPECT_EQ((*described)["path"], big.string());
    EXPECT_EQ((*described)["size"], k_max_copied_bytes + 1);
    EXPECT_FALSE(fs::exists(store_)) << "nothing is copied, no folder is made";

    write(src_ / "a.txt", "a");
    const fs::path blocked = src_ / "a.txt" / "attachments";  // its parent is a file
    struct Case {
        fs::path folder, source;
        std::string error;
        bool os_text_beneath;
    } cases[] = {
        {store_, src_ / "missing.txt", "stat " + (src_ / "missing.txt").string(), true},
        {store_, src_, src_.string() + " is not a file", false},
        {blocked, src_ / "a.txt", "create " + blocked.string(), true},
    };
    for (const auto& c : cases) {
        auto r = import_attachment_file(c.folder, c.source);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().cause() != nullptr, c.os_text_beneath) << c.error;
    }
}

TEST_F(Attachments, FreeNamesRunOutIntoATimeStamp) {
    fs::create_directories(store_);
    EXPECT_EQ(unique_path_in_folder(store_, ".bashrc"), store_ / ".bashrc");
    write(store_ / ".bashrc", "");
    write(store_ / "archive.tar.gz", "");
    EXPECT_EQ(unique_path_in_folder(store_, ".bashrc"), store_ / ".bashrc 2");
    EXPECT_EQ(unique_path_in_folder(store_, "archive.tar.gz"), store_ / "archive.tar 2.gz");

    write(store_ / "a.png", "");
    for (int n = 2; n <= 9999; ++n) write(store_ / ("a " + std::to_string(n) + ".png"), "");
    runtime::ManualClock clock(1'750'000'000'000ULL);
    runtime::set_clock_for_tests(&clock);
    EXPECT_EQ(unique_path_in_folder(store_, "a.png"), store_ / "a-1750000000000.png");
    runtime::set_clock_for_tests(nullptr);
}

TEST(AttachmentNames, TolerantBase64Decoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"YWJj", "abc"},         {"YW Jj\n", "abc"}, {"YWI=", "ab"},    {"YQ==YWJj", "a"},
        {"Y", ""},               {"", ""},           {"====", ""},      {"-_:,;\xc3\xa9", ""},
        {"/wD+", std::string("\xff\x00\xfe", 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_base64(in), out) << '"' << in << '"';
    // A data-URL head is not recognised: its letters are decoded as data.
    EXPECT_NE(decode_base64("data:image/png;base64,YWJj"), "abc");
}

TEST_F(Attachments, StoredBytesGetSafeFreeNamesAndReuseIdenticalContent) {
    auto first = store_attachment_bytes(store_, "../shots/what?.png", "one");
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ((*first)["path"], (store_ / "what_.png").string());
    EXPECT_EQ((*first)["previewDataUrl"], "data:image/png;base64," + encode_base64("one"));

    // Identical content under another name is the earlier file, name and all.
    auto again = store_attachment_bytes(store_, "other.png", "one");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["path"], (store_ / "what_.png").string());
    EXPECT_EQ((*again)["name"], "what_.png");

    struct Case {
        std::string name, bytes, stored, kind;
    } cases[] = {
        {"what?.png", "two", "what_ 2.png", "image"},
        {"what?.png", "three", "what_ 3.png", "image"},
        {" .", "four", "attachment", "file"},
        {std::string(126, 'p') + ".png", "five", std::string(120, 'p'), "file"},
    };
    for (const auto& c : cases) {
        auto r = store_attachment_bytes(store_, c.name, c.bytes);
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ((*r)["path"], (store_ / c.stored).string()) << c.name;
        EXPECT_EQ((*r)["kind"], c.kind) << c.name;
        EXPECT_EQ(files::read_file(store_ / c.stored).value_or("?"), c.bytes) << c.name;
    }

    write(src_ / "a.txt", "a");
    const fs::path blocked = src_ / "a.txt" / "attachments";
    EXPECT_EQ(error_of(store_attachment_bytes(blocked, "x.txt", "x")), "create " + blocked.string());
}

TEST_F(Attachments, AVideoOfAHundredMegabytesIsDescribedWhereItLies) {
    const fs::path big = src_ / "holiday.mp4";
    write(big, "");
    fs::resize_file(big, 100ull << 20);  // sparse
    auto r = import_attachment_file(store_, big);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)["path"], big.string());
    EXPECT_EQ((*r)["kind"], "video");
    EXPECT_TRUE((*r)["previewDataUrl"].is_null());
    EXPECT_FALSE(fs::exists(store_));
}

TEST_F(Attachments, StoresRunningAtOnceNeverShareAName) {
    // Both ways into the store, each with sixteen different contents under one name.
    using Store = std::function<Result<ordered_json>(int)>;
    const std::pair<std::string, Store> ways[] = {
        {"bytes", [&](int i) { return store_attachment_bytes(store_ / "bytes", "shot.png", "picture " + std::to_string(i)); }},
        {"files",
         [&](int i) {
             const fs::path dir = src_ / std::to_string(i);
             return import_attachment_file(store_ / "files", dir / "shot.png");
         }},
    };
    for (int i = 0; i < 16; ++i) {
        fs::create_directories(src_ / std::to_string(i));
        write(src_ / std::to_string(i) / "shot.png", "picture " + std::to_string(i));
    }
    for (const auto& [way, store] : ways) {
        std::vector<Result<ordered_json>> results(16);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < 16) std::this_thread::yield();  // all start together
                results[i] = store(i);
            });
        for (auto& t : threads) t.join();
        std::set<std::string> paths;
        for (int i = 0; i < 16; ++i) {
            ASSERT_TRUE(results[i]) << way << ": " << error_of(results[i]);
            const std::string path = (*results[i])["path"];
            paths.insert(path);
            EXPECT_EQ(files::read_file(path).value_or("?"), "picture " + std::to_string(i)) << way << ": " << path;
        }
        EXPECT_EQ(paths.size(), 16u) << way;
    }
}

// Runs inside a mount namespace of its own with a full 1 MiB tmpfs at BRIND_FULL_DISK_DIR,
// started by the test below; skipped anywhere else.
TEST(AttachmentsFullDisk, InsideTheNamespace) {
    const char* dir = std::getenv("BRIND_FULL_DISK_DIR");
    const char* source = std::getenv("BRIND_FULL_DISK_SOURCE");
    if (!dir || !source) GTEST_SKIP() << "started by AttachmentsFullDisk.CopiesAndWritesLeaveNoHalfFile";
    const fs::path folder = fs::path(dir) / "attachments";
    const std::string big(2 << 20, 'z');
    auto copied = import_attachment_file(folder, source);
    EXPECT_EQ(error_of(copied), "copy " + std::string(source) + " -> " + (folder / "big.bin").string());
    EXPECT_NE(copied ? nullptr : copied.error().cause(), nullptr) << "the OS text stays beneath";
    auto written = store_attachment_bytes(folder, "big.bin", big);
    EXPECT_EQ(error_of(written), "write " + (folder / "big.bin").string());
    EXPECT_TRUE(fs::is_empty(folder)) << "no half file is left to be reused";
    // The space came back: a small file still fits, under the first name.
    auto small = store_attachment_bytes(folder, "big.bin", "small");
    ASSERT_TRUE(small) << error_of(small);
    EXPECT_EQ((*small)["path"], (folder / "big.bin").string());
}

TEST(AttachmentsFullDisk, CopiesAndWritesLeaveNoHalfFile) {
    brind::testing::TempDir tmp;
    const fs::path mount_point = tmp.path() / "disk", source = tmp.path() / "big.bin";
    fs::create_directories(mount_point);
    write(source, std::string(2 << 20, 'y'));
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto out = process::run(
        {.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 77; exec \"$0\" "
                  "--gtest_filter=AttachmentsFullDisk.InsideTheNamespace",
                  self, mount_point.string()},
         .env_set = {{"BRIND_FULL_DISK_DIR", mount_point.string()}, {"BRIND_FULL_DISK_SOURCE", source.string()}}},
        std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(out) << out.error().long_form();
    if (out->out.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << out->err;
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

// A store killed at any moment of its writes leaves no attachment or a whole one, and the
// next start's clean-up removes the temporary file it left. The writer is
// tests/programs/attachment_writer, killed before, halfway through and after each write,
// fsync and rename of a round (see tests/fixtures/kill_points.hpp).
TEST(AttachmentKills, AKilledStoreLeavesNothingOrTheWholeFile) {
    namespace kp = brind::testing::kill_points;
    brind::testing::TempDir tmp;
    const fs::path folder = tmp.path() / "attachments", journals = tmp.path() / "temp-journal";
    fs::create_directories(folder);
    std::string pasted(1 << 20, 'p'), picked(1 << 20, 'q');
    pasted[12345] = 'x';
    write(tmp.path() / "pasted", pasted);
    write(tmp.path() / "source.bin", picked);
    process::SpawnOptions writer;
    writer.argv = {BRIND_ATTACHMENT_WRITER, folder.string(), (tmp.path() / "source.bin").string(),
                   (tmp.path() / "pasted").string(), journals.string()};
    writer.err = process::SpawnOptions::Stdio::inherit;
    std::string problem;
    const auto events = kp::trace(writer, folder, problem);
    ASSERT_FALSE(events.empty()) << problem;
    const std::map<std::string, const std::string*> whole = {{"big.bin", &pasted}, {"source.bin", &picked}};
    bool saw_temp = false, saw_whole = false;
    kp::Writer served(writer, folder);
    for (const auto& point : kp::points_of(events)) {
        ASSERT_EQ(served.kill_at(point), "");
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (files::is_temp_name(name)) {
                saw_temp = true;
                continue;
            }
            ASSERT_TRUE(whole.contains(name)) << "killed " << point.describe() << ": " << name;
            const std::string now = files::read_file(entry.path()).value_or("");
            ASSERT_EQ(now.size(), whole.at(name)->size()) << "killed " << point.describe() << ": " << name;
            ASSERT_TRUE(now == *whole.at(name)) << "killed " << point.describe() << ": " << name;
            saw_whole = true;
        }
        files::remove_journaled_leftovers(journals);
        for (const auto& entry : fs::directory_iterator(folder))
            ASSERT_TRUE(whole.contains(entry.path().filename().string()))
                << "killed " << point.describe() << ": " << entry.path().filename() << " left after the clean-up";
    }
    EXPECT_TRUE(saw_temp) << "no kill fell while a temporary file existed";
    EXPECT_TRUE(saw_whole);
}
