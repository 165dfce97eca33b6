// The usage files under a writer killed at random moments, and under many recorders while the
// account switches.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "usage/usage_book.hpp"
#include "usage/usage_files.hpp"

namespace brind::usage {
namespace {

// Counts every model name in the entry files of the folder.
std::map<std::string, int> models_on_disk(const std::filesystem::path& dir, std::string& problem) {
    std::map<std::string, int> seen;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const std::string name = f.path().filename().string();
        if (name.find(".bad-") != std::string::npos) problem += "a file was kept aside: " + name + "\n";
        if (!name.starts_with("usage") || name.starts_with("usage_meta") || !name.ends_with(".json")) continue;
        const auto entries = parse_entries_file(brind::testing::file_text(f.path()));
        if (!entries) {
            problem += name + " does not parse\n";
            continue;
        }
        for (const auto& e : *entries) ++seen[e.model];
    }
    return seen;
}

// The child: records one entry after another on the folder's no-account store, as a fresh
// process would find it, and acknowledges each on `ack` once it is recorded.
[[noreturn]] void record_forever(const std::filesystem::path& dir, int round, int ack) {
    auto ledger = std::make_shared<state::UsageLedger>(load_usage_entries(dir, std::nullopt));
    UsageBook book(ledger, dir);
    for (int n = 0;; ++n) {
        // Long names make each write of the file long enough to be cut by the kill.
        const std::string model = "r" + std::to_string(round) + "-" + std::to_string(n) + "-" + std::string(2000, 'x');
        if (!book.record_call_usage(model, CallCounts{.input = 1}, false, false)) _exit(2);
        const std::string line = model + "\n";
        if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
    }
}

TEST(UsageDurability, NoAcknowledgedEntryIsLostToAKill) {
    brind::testing::TempDir root("brind-usage-kill");
    const std::filesystem::path dir = root.path() / "data";
    std::mt19937 random(20261216);
    std::vector<std::string> acknowledged;
    for (int round = 0; round < 50; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            record_forever(dir, round, fds[1]);
        }
        ::close(fds[1]);
        // Kill it after some acknowledgements and a random part of a write more.
        const std::size_t wanted = acknowledged.size() + random() % 6;
        std::string pending;
        auto read_acks = [&](bool until_end) {
            char buf[512];
            while (until_end || acknowledged.size() < wanted) {
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                    acknowledged.push_back(pending.substr(0, nl));
            }
        };
        read_acks(false);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(pid, SIGKILL);
        // What it acknowledged before it died counts too.
        read_acks(true);
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round << ": " << status;

        if (acknowledged.empty()) continue;
        std::string problem;
        const auto seen = models_on_disk(dir, problem);
        ASSERT_EQ(problem, "") << "round " << round;
        for (const auto& model : acknowledged) ASSERT_EQ(seen.count(model), 1u) << model << " in round " << round;
    }
    EXPECT_GT(acknowledged.size(), 50u);
}

TEST(UsageDurability, EveryEntryLandsOnceWhileTheAccountSwitches) {
    brind::testing::TempDir root("brind-usage-threads");
    const std::filesystem::path dir = root.path() / "data";
    auto ledger = std::make_shared<state::UsageLedger>();
    UsageBook book(ledger, dir);

    std::atomic<bool> done{false};
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        const std::optional<std::string> accounts[] = {"a", std::nullopt, "b", "a", std::nullopt, "c", "b"};
        for (std::size_t i = 0; !done.load(); ++i) {
            if (book.set_account(accounts[i % std::size(accounts)])) ++switches;
        }
    });
    constexpr int k_threads = 16, k_each = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> recorders;
    for (int t = 0; t < k_threads; ++t)
        recorders.emplace_back([&, t] {
            for (int n = 0; n < k_each; ++n) {
                const std::string model = "t" + std::to_string(t) + "-" + std::to_string(n);
                if (!book.record_call_usage(model, CallCounts{.output = 3}, false, false)) ++failures;
            }
        });
    for (auto& r : recorders) r.join();
    done = true;
    switcher.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(switches.load(), 0);

    std::string problem;
    const auto seen = models_on_disk(dir, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_threads * k_each));
    for (const auto& [model, count] : seen) EXPECT_EQ(count, 1) << model;
}

}  // namespace
}  // namespace brind::usage
