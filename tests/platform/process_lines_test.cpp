#include "platform/process_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process_search.hpp"

namespace proc = brind::process;
using Kind = proc::LineRead::Kind;

namespace {

// The read end of a pipe that a thread fills with `bytes` and then closes.
struct FedPipe {
    proc::UniqueFd read;
    std::thread writer;
    explicit FedPipe(std::string bytes) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        writer = std::thread([w = fds[1], bytes = std::move(bytes)] {
            std::string_view left = bytes;
            while (!left.empty()) {
                ssize_t n = ::write(w, left.data(), left.size());
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(w);
        });
    }
    ~FedPipe() { writer.join(); }
};

std::vector<proc::LineRead> all_lines(std::string bytes, std::size_t cap) {
    FedPipe pipe(std::move(bytes));
    proc::LineReader reader(std::move(pipe.read));
    std::vector<proc::LineRead> out;
    for (;;) {
        auto r = reader.read_line_capped(cap);
        if (r.kind != Kind::line) break;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> texts(const std::vector<proc::LineRead>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

TEST(LineReader, LineEndsAndTheLastLine) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string input;
        Lines want;
    };
    const Case cases[] = {
        {"\n", {""}},                           // a lone line feed is an empty line, not the end
        {"a\r\nb\r\r\nc\n", {"a", "b", "c"}},  // every trailing CR and LF goes
        {"\r\n\r\n", {"", ""}},
        {"x\ny\r", {"x", "y\r"}},  // the last line, cut by the end, is kept as it stands
        {"", {}},
        {"one", {"one"}},
        {"bad \xff\xfe!\n", {"bad \xEF\xBF\xBD\xEF\xBF\xBD!"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(all_lines(c.input, 1024)), c.want) << c.input;
}

TEST(LineReader, OverLongLinesAreCutAndTheNextLineFollows) {
    // Lines spanning many 8 KiB refills, cut at a cap inside them.
    const std::size_t mib = 1u << 20;
    std::string input(10 * mib, 'a');
    input += "\nnext\n";
    auto lines = all_lines(input, proc::k_json_line_cap);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.size(), 8 * mib);
    EXPECT_EQ(lines[0].text.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(lines[1].text, "next");

    // A line exactly one byte over: its line feed is what the cap drops.
    EXPECT_EQ(texts(all_lines("abcd\nef\n", 4)), (std::vector<std::string>{"abcd", "ef"}));
    // A cap that falls inside a character leaves U+FFFD for its first bytes.
    EXPECT_EQ(texts(all_lines("ab\xE2\x82\xAC\n", 4)), std::vector<std::string>{"ab\xEF\xBF\xBD"});
}

TEST(LineReader, ReadErrorIsReportedAndThenTheEnd) {
    // A descriptor that cannot be read: the error comes back instead of a line.
    proc::UniqueFd wrong(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    proc::LineReader reader(std::move(wrong));
    auto r = reader.read_line_capped(100);
    EXPECT_EQ(r.kind, Kind::error);
    EXPECT_EQ(r.error, EBADF);
    reader.close();
    EXPECT_EQ(reader.read_line_capped(100).kind, Kind::end);
}

TEST(PipeReaders, CappedReadDrainsEverything) {
    FedPipe big(std::string(300 << 10, 'x') + "tail");
    // The writer finishes (so never blocks on a full pipe) although only the cap is kept.
    EXPECT_EQ(proc::read_to_end_capped(std::move(big.read), 256 << 10), std::string(256 << 10, 'x'));
    FedPipe bad("ok\xC3");
    EXPECT_EQ(proc::read_to_end_capped(std::move(bad.read), 100), "ok\xEF\xBF\xBD");
}

TEST(PipeReaders, PipeToChannelSendsTheWholeTextOrEmptyForInvalidUtf8) {
    for (auto [input, want] : {std::pair<std::string, std::string>{"1.2.3\nmore", "1.2.3\nmore"}, {"v\xff", ""}}) {
        FedPipe pipe(input);
        auto [sender, receiver] = brind::runtime::make_channel<std::string>();
        std::thread reader(proc::read_pipe_to_channel, std::move(pipe.read), std::move(sender));
        EXPECT_EQ(receiver.recv(), want);
        EXPECT_EQ(receiver.recv(), std::nullopt) << "the sender is dropped after the text";
        reader.join();
    }
}

TEST(PipeReaders, CombinedOutputIsStdoutLineFeedStderrEachCapped) {
    auto collect = [](std::string out, std::string err) {
        FedPipe o(std::move(out)), e(std::move(err));
        auto [sender, receiver] = brind::runtime::make_channel<std::string>();
        std::thread t(proc::collect_command_output, std::move(sender), std::move(o.read), std::move(e.read));
        auto text = receiver.recv();
        t.join();
        return text.value_or("<none>");
    };
    EXPECT_EQ(collect("ok", ""), "ok\n");
    EXPECT_EQ(collect(std::string(300 << 10, 'o'), "warn"), std::string(256 << 10, 'o') + "\nwarn");
}

TEST(StdinSlot, AbsentStdinWritesNothing) {
    proc::StdinSlot closed;
    proc::send_json_line(closed, nlohmann::json{{"a", 1}});  // no descriptor: nothing, no failure
    EXPECT_FALSE(closed.present());

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    proc::UniqueFd read_end(fds[0]);
    proc::StdinSlot slot{proc::UniqueFd(fds[1])};
    proc::send_json_line(slot, nlohmann::json{{"text", "line\nbreak"}, {"é", 1}});
    slot.close();
    proc::send_json_line(slot, nlohmann::json{{"late", true}});
    EXPECT_EQ(proc::read_to_end_capped(std::move(read_end), 1000), "{\"text\":\"line\\nbreak\",\"é\":1}\n");
}

TEST(FindOnPath, OnlyFoldersNamedOutrightAreSearched) {
    namespace fs = std::filesystem;
    brind::testing::TempDir dir;
    const fs::path d = dir.path();
    auto program = [](const fs::path& path, mode_t mode = 0755) {
        brind::testing::put_file(path, "#!/bin/sh\nexit 0\n");
        ::chmod(path.c_str(), mode);
        return path;
    };
    fs::create_directories(d / "folder/tool");
    program(d / "plain/tool", 0644);
    const fs::path real = program(d / "real/tool");
    // Planted where an empty or relative entry would look: the working folder and below it.
    program(d / "tool");
    program(d / "bin/tool");
    const fs::path before = fs::current_path();
    fs::current_path(d);
    struct Case {
        std::string path;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {":", std::nullopt},
        {".", std::nullopt},
        {"bin:./bin", std::nullopt},
        {"::" + (d / "real").string(), real},
        {".:bin:" + (d / "real").string(), real},
        {(d / "folder").string() + ":" + (d / "plain").string(), std::nullopt},
        {(d / "folder").string() + "::" + (d / "plain").string() + ":" + (d / "real").string(), real},
    };
    for (const auto& c : cases) EXPECT_EQ(proc::find_on_path("tool", c.path), c.want) << '"' << c.path << '"';
    fs::current_path(before);
}

}  // namespace
