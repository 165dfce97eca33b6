// The ZIP writer read back by an independent reader and by Info-ZIP's zipinfo.
#include "platform/zip_writer.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/zip_entries.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

using namespace brind;

namespace {

std::string error_text(const Result<std::string>& r) { return r ? "<ok>" : r.error().message(); }

Result<std::string> archive(const std::vector<std::pair<std::string, std::string>>& entries,
                            zip::Limits limits = {}) {
    zip::ZipWriter writer(limits);
    for (const auto& [name, bytes] : entries) TRY(zip::write_zip_entry(writer, {}, name, bytes));
    return writer.finish();
}

std::string noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace

TEST(ZipWriter, EntriesReadBackWithFixedTimeModeAndNoExtras) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml", "<Types/>"},
        {"empty.txt", ""},
        {"dir/repeated.txt", std::string(200000, 'a')},
        {"dir/random.bin", noise(300000)},  // incompressible: more than one deflate buffer
    };
    const auto zip = archive(entries);
    ASSERT_TRUE(zip) << error_text(zip);
    const auto read = brind::testing::read_zip(*zip);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = read.entries[i];
        EXPECT_EQ(e.name, entries[i].first);
        EXPECT_EQ(e.data, entries[i].second) << e.name;
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.flags, 0) << e.name;  // no encryption, no data descriptor
        EXPECT_EQ(e.time, 0) << e.name;
        EXPECT_EQ(e.date, (1 << 5) | 1) << e.name;                   // 1980-01-01
        EXPECT_EQ(e.external >> 16, 0100644u) << e.name;             // regular file, rw-r--r--
        EXPECT_EQ(e.made_by >> 8, 3) << e.name;                      // Unix
        EXPECT_EQ(e.needed, 20) << e.name;                           // no ZIP64
        EXPECT_EQ(e.extra_central + e.extra_local, 0) << e.name;     // no time stamps, no ZIP64 fields
    }
    EXPECT_LT(zip->size(), 300000u + 2000u);  // the repeated entry was compressed
}

TEST(ZipWriter, EmptyArchiveIsJustTheEndRecord) {
    const auto zip = archive({});
    ASSERT_TRUE(zip);
    EXPECT_EQ(*zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWriter, BytesDoNotDependOnTheTimeZone) {
    brind::testing::ScopedEnv env;
    std::vector<std::string> outputs;
    for (const char* tz : {"UTC", "Pacific/Kiritimati", "America/St_Johns"}) {
        env.set("TZ", tz);
        ::tzset();
        outputs.push_back(archive({{"a.xml", "<a/>"}, {"b/c.xml", std::string(5000, 'x')}}).value_or("?"));
    }
    ::tzset();
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(ZipWriter, ZipinfoSeesDeflateModeDateAndNoZip64) {
    brind::testing::TempDir tmp;
    const auto zip = archive({{"word/document.xml", std::string(3000, 'w')}, {"_rels/.rels", "<r/>"}});
    ASSERT_TRUE(zip);
    const auto path = tmp.path() / "out.zip";
    ASSERT_TRUE(files::write_file_plain(path, *zip));
    process::SpawnOptions options;
    options.argv = {"zipinfo", "-v", path.string()};
    options.env_set = {{"TZ", "Pacific/Kiritimati"}};
    const auto run = process::run(options, std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status.success()) << run->err;
    const std::string& out = run->out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("Zip64"), std::string::npos) << out;
    std::size_t deflated = 0, dates = 0, modes = 0, pos = 0;
    while ((pos = out.find("compression method:", pos)) != std::string::npos) {
        if (out.compare(out.find_first_not_of(' ', pos + 19), 8, "deflated") == 0) ++deflated;
        ++pos;
    }
    for (pos = 0; (pos = out.find("1980 Jan 1 00:00:00", pos)) != std::string::npos; ++pos) ++dates;
    for (pos = 0; (pos = out.find("-rw-r--r--", pos)) != std::string::npos; ++pos) ++modes;
    EXPECT_EQ(deflated, 2u) << out;
    EXPECT_GE(dates, 2u) << out;
    EXPECT_EQ(modes, 2u) << out;
    EXPECT_NE(out.find("not encrypted"), std::string::npos) << out;
}

TEST(ZipWriter, AnArchiveThatWouldNeedZip64IsAnErrorAndTheWriterStaysFailed) {
    const auto too_many = archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}, zip::Limits{2, 0xFFFFFFFFull});
    EXPECT_EQ(error_text(too_many), "the archive has too many entries for a ZIP file");
    EXPECT_TRUE(archive({{"a", "1"}, {"b", "2"}}, zip::Limits{2, 0xFFFFFFFFull}));

    const auto too_big = archive({{"a", noise(6000)}, {"b", noise(6000)}}, zip::Limits{0xFFFF, 10000});
    EXPECT_EQ(error_text(too_big), "the archive is over 4 GiB, too large for a ZIP file");
    zip::ZipWriter entry_limit(zip::Limits{0xFFFF, 100});
    EXPECT_FALSE(zip::write_zip_entry(entry_limit, {}, "a", std::string(101, 'a')));
    // Once failed, nothing more is accepted and no archive comes out.
    EXPECT_FALSE(entry_limit.start_entry("b", {}));
    EXPECT_FALSE(entry_limit.finish());

    zip::ZipWriter no_name;
    EXPECT_FALSE(no_name.start_entry("", {}));
}
