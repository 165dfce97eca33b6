// The engine's finder and launch rules, and one engine command run against real children:
// output caps, exit codes, signals, floods on standard error, cancel, the time limit and a
// grandchild that holds the pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "bridge/group_checks.hpp"
#include "engine/engine_runner.hpp"
#include "engine_test_support.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "search/node_search.hpp"

namespace brind::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::write_script;

struct WorkingFolder {
    explicit WorkingFolder(const fs::path& to) : before(fs::current_path()) { fs::current_path(to); }
    ~WorkingFolder() { fs::current_path(before); }
    fs::path before;
};

TEST(EngineFinder, SearchRules) {
    brind::testing::TempDir dir("brind-engine-find");
    brind::testing::ScopedEnv env;
    env.set("BRINDLEMARSH_PI_PATH", nullptr);
    const fs::path a = dir.path() / "a", b = dir.path() / "b", here = dir.path() / "here";
    fs::create_directories(a);
    fs::create_directories(b);
    write_script(here / "pi", "exit 0");
    write_script(here / "rel" / "pi", "exit 0");
    WorkingFolder cd(here);

    // A planted pi in the working folder or a relative piece of PATH is never chosen.
    env.set("PATH", (std::string("::.:rel:") + a.string()).c_str());
    EXPECT_FALSE(search::find_engine_binary());

    // A file the user may not run is passed over; a script node runs needs no execute bit.
    brind::testing::put_file(a / "pi", "#!/bin/sh\n");
    ::chmod((a / "pi").c_str(), 0644);
    env.set("PATH", (a.string() + ":" + b.string()).c_str());
    EXPECT_FALSE(search::find_engine_binary());
    write_script(b / "pi", "exit 0");
    EXPECT_EQ(search::find_engine_binary(), b / "pi");
    write_script(b / "pi.cmd", "exit 0");
    EXPECT_EQ(search::find_engine_binary(), b / "pi.cmd") << "pi.cmd comes before pi";
    fs::remove(b / "pi.cmd");
    fs::create_directories(a / "pi.exe");
    EXPECT_EQ(search::find_engine_binary(), b / "pi") << "a folder named like the program is skipped";

    // The named file wins, trimmed; a folder there is ignored.
    const fs::path named = dir.path() / "named" / "cli.MJS";
    brind::testing::put_file(named, "");
    env.set("BRINDLEMARSH_PI_PATH", ("  " + named.string() + "\t").c_str());
    EXPECT_EQ(search::find_engine_binary(), named);
    env.set("BRINDLEMARSH_PI_PATH", (dir.path() / "named").c_str());
    EXPECT_EQ(search::find_engine_binary(), b / "pi");
}

TEST(EngineFinder, LaunchRules) {
    brind::testing::TempDir dir("brind-engine-launch");
    const fs::path bin = dir.path() / "bin";
    const fs::path package = bin / "node_modules/@earendil-works/pi-coding-agent/dist";
    brind::testing::put_file(bin / "pi.cmd", "");
    EXPECT_EQ(find_engine_cli_script(bin / "pi.cmd"), (EngineLaunch{(bin / "pi.cmd").string(), {}}))
        << "no script beside it: the launcher runs itself";
    brind::testing::put_file(package / "cli.js", "");
    EXPECT_EQ(find_engine_cli_script(bin / "pi.cmd"), (EngineLaunch{"node", {(package / "cli.js").string()}}));
    brind::testing::put_file(package / "bundle/cli.js", "");
    brind::testing::put_file(bin / "node.exe", "");
    EXPECT_EQ(find_engine_cli_script(bin / "PI.BAT"),
              (EngineLaunch{(bin / "node.exe").string(), {(package / "bundle/cli.js").string()}}));

    struct Case {
        const char* file;
        bool node;
    };
    for (const Case c : {Case{"cli.MJS", true}, Case{"x.cjs", true}, Case{"x.js", true}, Case{"pi", false},
                         Case{".js", false}, Case{"pi.", false}, Case{"pi.sh", false}}) {
        const fs::path file = dir.path() / c.file;
        const EngineLaunch launch = find_engine_cli_script(file);
        if (c.node) {
            EXPECT_EQ(launch, (EngineLaunch{"node", {file.string()}})) << c.file;
        } else {
            EXPECT_EQ(launch, (EngineLaunch{file.string(), {}})) << c.file;
        }
    }
}

TEST(EngineFinder, WorkingFolder) {
    brind::testing::TempDir dir("brind-engine-folder");
    brind::testing::ScopedEnv env;
    env.set("TMPDIR", (dir.path() / "tmp").c_str());
    EXPECT_EQ(existing_directory(dir.path()), dir.path());
    EXPECT_EQ(existing_directory(dir.path() / "x/y"), dir.path() / "x/y");
    EXPECT_TRUE(fs::is_directory(dir.path() / "x/y"));
    brind::testing::put_file(dir.path() / "file", "");
    EXPECT_EQ(existing_directory(dir.path() / "file/below"), dir.path() / "tmp");
}

struct CommandCase {
    const char* name;
    std::string script;
    std::uint64_t limit_secs;
    std::function<void(const Result<EngineOutput>&)> check;
};

TEST(EngineCommand, RunsToItsEndUnderTheRules) {
    brind::testing::TempDir dir("brind-engine-run");
    brind::testing::ScopedEnv env;
    const fs::path pi = dir.path() / "pi";
    env.set("BRINDLEMARSH_PI_PATH", pi.c_str());
    const std::vector<CommandCase> cases = {
        {"arguments and folder", "printf '%s|' \"$@\"; pwd", 30,
         [&](const Result<EngineOutput>& r) {
             ASSERT_TRUE(r) << r.error().message();
             EXPECT_EQ(r->output, "list|--x|" + (dir.path() / "work").string() + "\n");
             EXPECT_TRUE(r->success);
             EXPECT_EQ(r->code, 0);
         }},
        {"200,000 bytes", "head -c 200000 /dev/zero | tr '\\0' 'a'", 30,
         [](const Result<EngineOutput>& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(text::char_count(r->output), k_output_chars);
         }},
        {"two-byte characters cut in characters", "i=0; while [ $i -lt 70000 ]; do printf 'é'; i=$((i+1)); done", 30,
         [](const Result<EngineOutput>& r) {
             ASSERT_TRUE(r);
             // The buffer keeps about 120,000 bytes; the text holds no more than that decodes to.
             EXPECT_LE(r->output.size(), k_output_buffer_bytes + k_read_chunk);
             EXPECT_TRUE(text::is_valid_utf8(r->output));
         }},
        {"exit 3", "echo out; echo err >&2; exit 3", 30,
         [](const Result<EngineOutput>& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->code, 3);
             EXPECT_FALSE(r->success);
             EXPECT_NE(r->output.find("out\n"), std::string::npos);
             EXPECT_NE(r->output.find("err\n"), std::string::npos) << "both streams are kept";
         }},
        {"a signal", "kill -9 $$", 30,
         [](const Result<EngineOutput>& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->code, -1);
             EXPECT_FALSE(r->success);
         }},
        {"a flood on standard error", "head -c 3000000 /dev/zero >&2; echo done", 30,
         [](const Result<EngineOutput>& r) {
             ASSERT_TRUE(r) << "the child never stalls on a full pipe";
             EXPECT_TRUE(r->success);
         }},
        {"a time-out of 1 s", "sleep 5", 1,
         [](const Result<EngineOutput>& r) {
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().message(), "the engine timed out after 1s");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(pi, c.script);
        c.check(run_engine_command({"list", "--x"}, dir.path() / "work", c.limit_secs, runtime::make_cancel_token()));
    }
}

TEST(EngineCommand, MissingEngineAndStartFailure) {
    brind::testing::TempDir dir("brind-engine-missing");
    brind::testing::ScopedEnv env;
    env.set("BRINDLEMARSH_PI_PATH", nullptr);
    env.set("PATH", dir.path().c_str());
    auto missing = run_engine_command({"list"}, dir.path(), 5, runtime::make_cancel_token());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), k_engine_not_found);
    // A script without a shebang line cannot be executed.
    brind::testing::put_file(dir.path() / "pi", "\x7f" "ELF garbage");
    ::chmod((dir.path() / "pi").c_str(), 0755);
    auto broken = run_engine_command({"list"}, dir.path(), 5, runtime::make_cancel_token());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("failed to start the engine (" + (dir.path() / "pi").string() + "): "))
        << broken.error().message();
}

// Cancel ends the run soon, and the grandchild that holds the pipes goes with its group.
TEST(EngineCommand, CancelKillsTheWholeGroup) {
    brind::testing::TempDir dir("brind-engine-cancel");
    brind::testing::ScopedEnv env;
    const fs::path pi = dir.path() / "pi";
    const fs::path pids = dir.path() / "pids";
    env.set("BRINDLEMARSH_PI_PATH", pi.c_str());
    write_script(pi, "sleep 300 & echo \"$! $(ps -o pgid= $$)\" > " + pids.string() + "; wait");
    auto cancel = runtime::make_cancel_token();
    std::thread raiser([&] {
        if (brind::testing::eventually([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }))
            cancel->raise();
    });
    auto r = run_engine_command({}, dir.path(), 120, cancel);
    raiser.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
    pid_t grandchild = 0, group = 0;
    std::ifstream(pids) >> grandchild >> group;
    ASSERT_GT(group, 1);
    EXPECT_TRUE(brind::testing::eventually([&] { return !bridge::testing_groups::group_alive(group); },
                                           std::chrono::seconds(20)))
        << "the sleeping grandchild " << grandchild << " outlived the kill";
}

TEST(EngineReaders, StreamLinesAndJsonLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    testing_support::SeenLines seen;
    auto observer = std::make_shared<const std::function<void(std::string_view, std::string_view)>>(
        [&](std::string_view s, std::string_view l) { seen.add(s, l); });
    auto output = std::make_shared<SharedOutput>();
    auto [done, done_rx] = runtime::make_channel<Done>();
    std::thread reader(
        [&, fd = fds[0]] { pump_engine_stream(process::UniqueFd(fd), "stdout", observer, output, done); });
    const std::string bytes = "a\r\nb\n\nc";
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(seen.of("stdout"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(output->bytes, bytes);
    EXPECT_EQ(done_rx.recv_for(std::chrono::seconds(1)).status, runtime::RecvStatus::value);

    struct Case {
        std::string bytes;
        std::vector<nlohmann::json> values;
        std::vector<std::string> observed;
    };
    const std::vector<Case> cases = {
        {"{\"a\":1}\r\nplain words\n\n[1,2]\n", {{{"a", 1}}, {1, 2}}, {}},
        {"{\"a\":1}\n\xff\xfe\n{\"b\":2}\n", {{{"a", 1}}}, {}},
        {"{\"a\":1,\"a\":2}\n  \n3", {3}, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::pipe(fds), 0);
        auto [values, values_rx] = runtime::make_channel<nlohmann::json>();
        auto [json_done, json_done_rx] = runtime::make_channel<Done>();
        std::thread json_reader([&, fd = fds[0]] {
            pump_stdout_json_lines(process::UniqueFd(fd), std::move(values), std::move(json_done));
        });
        ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        ::close(fds[1]);
        json_reader.join();
        std::vector<nlohmann::json> got;
        while (auto v = values_rx.recv()) got.push_back(*v);
        EXPECT_EQ(got, c.values) << c.bytes;
    }

    // A last piece of only spaces is not given to the observer.
    ASSERT_EQ(::pipe(fds), 0);
    testing_support::SeenLines blank;
    auto blank_observer = std::make_shared<const std::function<void(std::string_view, std::string_view)>>(
        [&](std::string_view s, std::string_view l) { blank.add(s, l); });
    auto [d2, d2_rx] = runtime::make_channel<Done>();
    std::thread r2([&, fd = fds[0]] {
        pump_engine_stream(process::UniqueFd(fd), "stderr", blank_observer, nullptr, d2);
    });
    ASSERT_EQ(::write(fds[1], "x\n   ", 5), 5);
    ::close(fds[1]);
    r2.join();
    EXPECT_EQ(blank.of("stderr"), (std::vector<std::string>{"x"}));
}

TEST(EngineChildren, BoundedWait) {
    process::SpawnOptions quick;
    quick.argv = {"sh", "-c", "exit 4"};
    auto ended = process::spawn(quick);
    ASSERT_TRUE(ended);
    auto status = wait_child_with_deadline(**ended, std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);

    process::SpawnOptions lasting;
    lasting.argv = {"sleep", "300"};
    auto running = process::spawn(lasting);
    ASSERT_TRUE(running);
    auto killed = wait_child_with_deadline(**running, std::chrono::milliseconds(300));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGKILL);
    EXPECT_EQ(exit_code_of(*killed), -1);
}

TEST(EngineChildren, TakeStartedTool) {
    StartedTools started;
    started["t1"] = {"read", nlohmann::json{{"path", "a"}}};
    auto taken = take_started_tool(started, "t1");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, "read");
    EXPECT_FALSE(take_started_tool(started, "t1"));
}

}  // namespace
}  // namespace brind::engine
