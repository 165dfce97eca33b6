#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "tools/programs/output_capture.hpp"

namespace brind::tools {
namespace {

using namespace std::chrono_literals;
using Line = std::pair<std::string, std::string>;  // stream, text

constexpr auto k_generous = 60s;

struct OutputRecorder {
    std::mutex mutex;
    std::vector<Line> lines;
    std::size_t total_bytes = 0;
    std::size_t longest = 0;
    bool keep = true;  // false: only count, for outputs too large to keep

    std::shared_ptr<const OutputSink> sink(const std::shared_ptr<OutputRecorder>& self) {
        return std::make_shared<const OutputSink>([self](std::string_view stream, std::string_view text) {
            std::lock_guard lock(self->mutex);
            self->total_bytes += text.size();
            self->longest = std::max(self->longest, text.size());
            if (self->keep) self->lines.emplace_back(stream, text);
        });
    }
};

struct Captured {
    std::string out, err;
    std::vector<Line> lines;
    std::size_t peak_line_bytes = 0;
};

std::unique_ptr<process::Child> start_child(std::vector<std::string> argv) {
    process::SpawnOptions options;
    options.argv = std::move(argv);
    auto child = process::spawn(std::move(options));
    EXPECT_TRUE(child) << child.error().long_form();
    return std::move(*child);
}

Captured capture(const std::string& script, const std::shared_ptr<OutputRecorder>& recorder = nullptr) {
    auto rec = recorder ? recorder : std::make_shared<OutputRecorder>();
    auto child = start_child({"sh", "-c", script});
    auto cap = OutputCapture::start(*child, rec->sink(rec));
    EXPECT_TRUE(cap) << cap.error().message();
    EXPECT_TRUE(child->wait());
    EXPECT_TRUE(cap->wait_finished(k_generous)) << script;
    std::lock_guard lock(rec->mutex);
    return {cap->out()->copy(), cap->err()->copy(), rec->lines, cap->out()->peak_line_bytes.load()};
}

// A file of the given bytes that the children read; removed with the fixture.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/brind-capture-XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(1234);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

using brind::testing::eventually;

std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(OutputCapture, KeepsTheEndsOfLongOutput) {
    const std::string written = random_bytes(1'000'000);
    const TempFile file(written);
    for (std::size_t n : {std::size_t{50'000}, std::size_t{50'001}, std::size_t{1'000'000}}) {
        SCOPED_TRACE(n);
        const auto got = capture("head -c " + std::to_string(n) + " '" + file.path() + "'");
        const std::string_view sent = std::string_view(written).substr(0, n);
        if (n <= k_capture_limit_bytes) {
            EXPECT_EQ(got.out, sent);
            continue;
        }
        ASSERT_EQ(got.out.size(), 50'036u);
        EXPECT_EQ(k_middle_marker.size(), 36u);
        EXPECT_EQ(got.out.substr(0, 8'000), sent.substr(0, 8'000));
        EXPECT_EQ(got.out.substr(8'000, 36), k_middle_marker);
        EXPECT_EQ(got.out.substr(8'036), sent.substr(n - 42'000));
        EXPECT_EQ(count_of(got.out, k_middle_marker), 1u);
        EXPECT_TRUE(got.err.empty());
    }
}

TEST(OutputCapture, EndlessLineStaysBounded) {
    auto rec = std::make_shared<OutputRecorder>();
    rec->keep = false;
    const auto got = capture("head -c 100000000 /dev/zero", rec);
    EXPECT_EQ(got.out.size(), 50'036u);
    // Every byte reaches the callback, in pieces no longer than the line limit, while the text
    // held back never grew past one piece and a chunk.
    EXPECT_EQ(rec->total_bytes, 100'000'000u);
    EXPECT_EQ(rec->longest, k_max_line_bytes);
    EXPECT_GT(got.peak_line_bytes, 0u);
    EXPECT_LE(got.peak_line_bytes, k_max_line_bytes + 4 * k_read_chunk_bytes);
}

TEST(OutputCapture, LinesReachTheCallback) {
    const std::string a10000(10'000, 'a');
    const std::string a150000(150'000, 'a');
    std::string e_line = "a";
    for (int i = 0; i < 40'000; ++i) e_line += "é";
    const TempFile e_file(e_line + "\n");
    const TempFile long_file(a150000 + "\n" + a10000 + "\n");

    struct Case {
        std::string script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"(printf 'a\r\nb\n\nc')", {"a", "b", "", "c"}},
        {R"(printf 'x\r\r\n\n')", {"x", ""}},
        {R"(printf 'one\n  \t ')", {"one"}},       // a blank last fragment is dropped
        {R"(printf 'one\n  keep ')", {"one", "  keep "}},  // a last line is passed on unstripped
        {R"(printf 'a\377b\n')", {"a\uFFFDb"}},
        {R"(printf '\342\202')", {"\uFFFD"}},        // a character the stream never completes
        // A character split between two writes (and most likely two reads) arrives whole.
        {R"(printf 'x\342\202'; sleep 0.2; printf '\254\n')", {"x€"}},
        // One line of 10,000 bytes reaches the callback once; one of 150,000 in 64 KiB pieces.
        {"cat '" + long_file.path() + "'", {std::string(65'536, 'a'), std::string(65'536, 'a'),
                                            std::string(150'000 - 2 * 65'536, 'a'), a10000}},
        // Pieces are cut at a character boundary.
        {"cat '" + e_file.path() + "'", {e_line.substr(0, 65'535), e_line.substr(65'535)}},
    };
    for (const auto& c : cases) {
        const auto got = capture(c.script);
        std::vector<Line> want;
        for (const auto& l : c.lines) want.emplace_back("stdout", l);
        EXPECT_EQ(got.lines, want) << c.script;
    }
    // The buffer keeps raw bytes; only the lines are repaired.
    EXPECT_EQ(capture(R"(printf 'a\377b\n')").out, "a\377b\n");
}

TEST(OutputCapture, StreamsStayApart) {
    const auto got = capture(R"(printf 'o1\n'; printf 'e1\n' >&2; printf 'o2')");
    EXPECT_EQ(got.out, "o1\no2");
    EXPECT_EQ(got.err, "e1\n");
    const std::vector<Line> want_out{{"stdout", "o1"}, {"stdout", "o2"}};
    std::vector<Line> out_lines, err_lines;
    for (const auto& l : got.lines) (l.first == "stdout" ? out_lines : err_lines).push_back(l);
    EXPECT_EQ(out_lines, want_out);
    EXPECT_EQ(err_lines, (std::vector<Line>{{"stderr", "e1"}}));

    // Without a line callback the buffers are filled all the same.
    auto child = start_child({"sh", "-c", R"(printf 'o\n'; printf 'e' >&2)"});
    auto cap = OutputCapture::start(*child);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->wait_finished(k_generous));
    EXPECT_EQ(cap->out()->copy(), "o\n");
    EXPECT_EQ(cap->err()->copy(), "e");
}

TEST(OutputCapture, ChildThatClosesItsOutputAtOnce) {
    auto rec = std::make_shared<OutputRecorder>();
    auto child = start_child({"sh", "-c", "exec >&- 2>&-; exec sleep 30"});
    auto cap = OutputCapture::start(*child, rec->sink(rec));
    ASSERT_TRUE(cap);
    // Both readers finish while the child still runs.
    EXPECT_TRUE(cap->wait_finished(k_generous));
    EXPECT_EQ(cap->out()->copy(), "");
    EXPECT_EQ(cap->err()->copy(), "");
    EXPECT_TRUE(rec->lines.empty());
    EXPECT_FALSE(child->try_wait().value());
}

TEST(OutputCapture, RunnerEndsReadersAGrandchildKeepsWaiting) {
    // Bulk output too: after a read of a page or more the reader polls the empty pipe for a
    // moment before it sleeps, and must end from either.
    std::string bulk;
    std::vector<Line> bulk_lines;
    for (int i = 0; i < 2'000; ++i) {
        bulk += "line " + std::to_string(i) + "\n";
        bulk_lines.emplace_back("stdout", "line " + std::to_string(i));
    }
    const TempFile file(bulk);
    struct Case {
        std::string script;
        std::string out;
        std::vector<Line> lines;
    };
    std::vector<Line> twice = bulk_lines;
    twice.insert(twice.end(), bulk_lines.begin(), bulk_lines.end());
    twice.emplace_back("stdout", "partial");
    const Case cases[] = {
        {R"(sleep 30 & printf 'started\npartial')", "started\npartial", {{"stdout", "started"}, {"stdout", "partial"}}},
        {"sleep 30 & cat '" + file.path() + "'; sleep 0.05; cat '" + file.path() + "'; printf partial",
         bulk + bulk + "partial", twice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto rec = std::make_shared<OutputRecorder>();
        auto child = start_child({"sh", "-c", c.script});
        auto cap = OutputCapture::start(*child, rec->sink(rec));
        ASSERT_TRUE(cap);
        ASSERT_TRUE(child->wait());
        // The grandchild holds both pipes open, so the readers are still waiting.
        EXPECT_FALSE(cap->wait_finished(0ms));
        cap->end();
        ASSERT_TRUE(cap->wait_finished(k_generous));
        EXPECT_EQ(cap->out()->copy(), c.out);
        std::lock_guard lock(rec->mutex);
        EXPECT_EQ(rec->lines, c.lines);
        process::kill_process_group(*child);
    }
}

TEST(OutputCapture, StoppedReaderKeepsWhatThePipeHolds) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    process::UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), "one\ntwo", 7), 7);
    auto stop = ReaderStop::create();
    ASSERT_TRUE(stop);
    (*stop)->raise();
    auto rec = std::make_shared<OutputRecorder>();
    auto buffer = std::make_shared<OutputBuffer>();
    auto done = std::make_shared<ReaderDone>();
    // Runs here and returns although the write end stays open.
    read_command_stderr(ReaderJob{std::move(read_end), buffer, rec->sink(rec), done, *stop});
    EXPECT_EQ(buffer->copy(), "one\ntwo");
    EXPECT_EQ(rec->lines, (std::vector<Line>{{"stderr", "one"}, {"stderr", "two"}}));
    EXPECT_EQ(done->received(), 1u);
}

TEST(OutputCapture, ReadersOutliveAnAbandonedCapture) {
    auto rec = std::make_shared<OutputRecorder>();
    auto child = start_child({"sh", "-c", "echo hi; exec sleep 30"});
    std::weak_ptr<OutputBuffer> out;
    {
        auto cap = OutputCapture::start(*child, rec->sink(rec));
        ASSERT_TRUE(cap);
        out = cap->out();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(rec->mutex);
            return !rec->lines.empty();
        }));
    }
    // The runner has let go; ending the child lets the readers finish on what they own.
    process::kill_process_group(*child);
    EXPECT_TRUE(eventually([&] { return out.expired(); }));
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->lines, (std::vector<Line>{{"stdout", "hi"}}));
}

// The buffer holds exactly what the keep-ends rule keeps, however the output comes in pieces:
// under the cap, crossing it, and pieces longer than the kept tail.
TEST(OutputBuffer, HoldsWhatTheKeepEndsRuleKeeps) {
    const std::string written = random_bytes(400'000);
    const std::vector<std::size_t> sizes[] = {
        {4096},
        {1, 7, 4096, 13},
        {49'999, 1, 1, 41'999, 2},
        {50'001},
        {45'000, 100'000, 3},
    };
    for (const auto& pattern : sizes) {
        OutputBuffer buffer;
        std::string expected;
        std::size_t at = 0;
        for (std::size_t step = 0; at < written.size(); ++step) {
            const std::string_view chunk = std::string_view(written).substr(at, pattern[step % pattern.size()]);
            at += chunk.size();
            buffer.append(chunk);
            append_output_keep_ends(expected, chunk);
            if (step % 17 == 0 || at == written.size()) ASSERT_EQ(buffer.copy(), expected) << pattern[0] << " at " << at;
        }
    }
}

// Reads `sent` as stdout from a pipe that holds all of it before the reader starts, so the
// reads end after exactly k_read_chunk_bytes each.
std::vector<Line> lines_of_one_pipe_load(const std::string& sent, std::string* kept = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    process::UniqueFd read_end(fds[0]), write_end(fds[1]);
    EXPECT_GE(::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(sent.size() + k_read_chunk_bytes)), 0);
    EXPECT_EQ(::write(write_end.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    write_end.reset();
    auto rec = std::make_shared<OutputRecorder>();
    auto buffer = std::make_shared<OutputBuffer>();
    read_command_stdout(ReaderJob{std::move(read_end), buffer, rec->sink(rec), nullptr, nullptr});
    if (kept) *kept = buffer->copy();
    return rec->lines;
}

// A character cut by a read's end is decoded whole, and invalid bytes each way become one
// U+FFFD each, wherever the first read ends in them.
TEST(OutputCapture, LinesAreDecodedAcrossEveryCut) {
    const std::string mixed = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98" "A\xE2\x82\xFFz\xED\xA0\x80\xC3";
    for (std::size_t shift = 0; shift <= mixed.size(); ++shift) {
        SCOPED_TRACE(shift);
        // Lines before the cut too, so the line that crosses it starts inside the first read
        // and stays under the line limit.
        const std::string before = "x\n\xC3\xA9\n" + std::string(300, 'b') + "\n";
        const std::string line = std::string(k_read_chunk_bytes - shift - before.size(), 'a') + mixed;
        const std::string sent = before + line + "\n";
        std::string kept;
        const auto lines = lines_of_one_pipe_load(sent, &kept);
        EXPECT_EQ(lines, (std::vector<Line>{{"stdout", "x"}, {"stdout", "\xC3\xA9"}, {"stdout", std::string(300, 'b')},
                                            {"stdout", text::lossy_utf8(line)}}));
        std::string expected;
        append_output_keep_ends(expected, sent);
        EXPECT_EQ(kept, expected);
    }
}

// A long line is cut into the same pieces whether its end comes in the read that takes it past
// the limit or in a later one; a CR before the line feed is stripped from the last piece only.
TEST(OutputCapture, LongLinesArePiecedAlikeWhereverTheReadsEnd) {
    const std::string limit(k_max_line_bytes, 'a');
    struct Case {
        std::string sent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {limit + "bb\nc\n", {limit, "bb", "c"}},  // its end in a later read
        {"z\n" + limit + "bb\n", {"z", limit, "bb"}},  // in the same read
        {"z\n" + limit + "\r\n", {"z", limit, ""}},
        {"z\n" + limit + "\n", {"z", limit}},
        {"z\n" + limit + limit + "\n", {"z", limit, limit}},
    };
    for (const auto& c : cases) {
        std::vector<Line> want;
        for (const auto& l : c.lines) want.emplace_back("stdout", l);
        EXPECT_EQ(lines_of_one_pipe_load(c.sent), want) << c.sent.size();
    }
}

// Text of short lines with every kind of byte, written in pieces of every size, splits into
// the lines of the whole text decoded at once.
TEST(OutputCapture, PiecewiseTextSplitsLikeTheWholeDecoded) {
    const std::string_view alphabet[] = {"a", "b c", "\r", "\n", "\n", "\xC3\xA9", "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\t"};
    std::mt19937 gen(99);
    std::string sent;
    while (sent.size() < 600'000) sent += alphabet[gen() % std::size(alphabet)];
    sent += "\n";
    const std::string decoded = text::lossy_utf8(sent);
    std::vector<Line> want;
    for (std::string_view line : text::split(decoded, "\n")) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        want.emplace_back("stdout", line);
    }
    want.pop_back();  // after the last line feed

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    process::UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::thread writer([&] {
        std::mt19937 sizes(7);
        for (std::size_t at = 0; at < sent.size();) {
            const std::size_t n = std::min<std::size_t>(sent.size() - at, 1 + sizes() % 9000);
            if (::write(write_end.get(), sent.data() + at, n) != static_cast<ssize_t>(n)) {
                ADD_FAILURE() << "write at " << at;
                break;
            }
            at += n;
        }
        write_end.reset();
    });
    auto rec = std::make_shared<OutputRecorder>();
    auto buffer = std::make_shared<OutputBuffer>();
    read_command_stdout(ReaderJob{std::move(read_end), buffer, rec->sink(rec), nullptr, nullptr});
    writer.join();
    ASSERT_EQ(rec->lines.size(), want.size());
    EXPECT_TRUE(rec->lines == want);
}

TEST(ReadPipeToString, ReadsAllAndRepairs) {
    EXPECT_EQ(read_pipe_to_string(process::UniqueFd()), "");
    auto child = start_child({"sh", "-c", R"(printf 'a\377b\n'; head -c 9000 /dev/zero)"});
    const std::string got = read_pipe_to_string(child->take_stdout());
    EXPECT_EQ(got, "a\uFFFDb\n" + std::string(9000, '\0'));
    EXPECT_TRUE(child->wait());
}

}  // namespace
}  // namespace brind::tools
