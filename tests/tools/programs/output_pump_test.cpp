#include "tools/programs/output_pump.hpp"

#include "fixtures/eventually.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace brind::tools {
namespace {

using namespace std::chrono_literals;

void no_op(int) {}

char thread_state(pid_t tid) {
    const std::string stat =
        files::read_file("/proc/self/task/" + std::to_string(tid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A signal that lands while the pump waits in read must not end the dump.
TEST(OutputPump, ASignalDuringAReadDoesNotCutTheOutput) {
    struct sigaction action {}, old {};
    action.sa_handler = no_op;  // no SA_RESTART: the read returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto pump = std::make_shared<OutputPump>();
    std::atomic<pid_t> tid{0};
    std::thread reader([&, read_end = fds[0]] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        pump_child_output(process::UniqueFd(read_end), pump);
    });
    ASSERT_TRUE(brind::testing::eventually([&] { return tid.load() != 0 && thread_state(tid) == 'S'; }));
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    ASSERT_TRUE(files::write_all(fds[1], "the whole page"));
    ::close(fds[1]);
    EXPECT_TRUE(pump->wait_done(20s));
    reader.join();
    EXPECT_EQ(pump->bytes(), "the whole page");
    ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace brind::tools
