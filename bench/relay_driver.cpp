// A bridged session's output relay on a chatty agent, for bench/compare_relay.sh:
//
//   bench_relay emit                 prints 1,000,000 small JSON event lines, then 200 lines of
//                                    1 MiB, then 1,000 lines one a millisecond that carry their
//                                    write time (the delay samples: the bulk only measures how
//                                    fast the pipe's backlog drains)
//   bench_relay frame                starts `bench_relay emit` and frames its output with the
//                                    relay's line reader, counting lines
//   bench_relay relay                starts `bench_relay emit` as a bridged session: the relay
//                                    reads and frames, a driver parses each line into an event,
//                                    and the sink counts events and their write-to-sink delay
//
// frame and relay print "lines=N seconds=S lines_per_second=R peak_kib=K" and relay adds
// "median_delay_us=D".

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/session/session_records.hpp"
#include "bridge/session/session_start.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"

namespace {

using namespace brind;

constexpr std::size_t k_small_lines = 1'000'000;
constexpr std::size_t k_big_lines = 200;
constexpr std::size_t k_big_bytes = 1u << 20;
constexpr std::size_t k_paced_lines = 1'000;
constexpr auto k_pace = std::chrono::milliseconds(1);

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int emit() {
    std::vector<char> buffer(1 << 16);
    std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
    for (std::size_t i = 0; i < k_small_lines; ++i) {
        std::printf(R"({"method":"chunk","params":{"text":"token %zu","t":0}})"
                    "\n",
                    i);
        // Every line is written at once, as an agent streaming tokens does.
        if (i % 64 == 0) std::fflush(stdout);
    }
    const std::string text(k_big_bytes - 64, 'x');
    for (std::size_t i = 0; i < k_big_lines; ++i)
        std::printf(R"({"method":"chunk","params":{"text":"%s","t":0}})"
                    "\n",
                    text.c_str());
    std::fflush(stdout);
    for (std::size_t i = 0; i < k_paced_lines; ++i) {
        std::this_thread::sleep_for(k_pace);
        std::printf(R"({"method":"chunk","params":{"text":"paced %zu","t":%llu}})"
                    "\n",
                    i, static_cast<unsigned long long>(now_ns()));
        std::fflush(stdout);
    }
    return 0;
}

process::SpawnOptions emitter(const char* self) {
    process::SpawnOptions options;
    options.argv = {self, "emit"};
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    return options;
}

void report(std::size_t lines, double seconds) {
    std::printf("lines=%zu seconds=%.3f lines_per_second=%.0f peak_kib=%ld", lines, seconds, lines / seconds, peak_kib());
}

int frame(const char* self) {
    const auto start = std::chrono::steady_clock::now();
    auto child = process::spawn(emitter(self));
    if (!child) return 2;
    process::LineReader reader((*child)->take_stdout());
    std::size_t lines = 0;
    while (reader.read_line_capped(process::k_json_line_cap).is_line()) ++lines;
    (void)(*child)->wait();
    report(lines, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::printf("\n");
    return lines == k_small_lines + k_big_lines + k_paced_lines ? 0 : 1;
}

// Parses each line as the real drivers do and turns a chunk into an event.
class ChunkDriver final : public bridge::ProtocolDriver {
protected:
    std::vector<std::string> do_launch_args(const std::optional<std::string>&, bridge::Mode,
                                            const bridge::TurnSettings&) override {
        return {"emit"};
    }
    bridge::SetupBatch do_open(std::string_view, const std::optional<std::string>&, bridge::Mode,
                               const bridge::TurnSettings&) override {
        return {};
    }
    bridge::DriverOutputs do_on_line(std::string_view line) override {
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object()) return {};
        auto params = message.find("params");
        if (params == message.end() || !params->is_object()) return {};
        std::string text = params->value("text", "");
        const std::uint64_t t = params->value("t", std::uint64_t{0});
        text.resize(std::min<std::size_t>(text.size(), 16));
        text += '@' + std::to_string(t);
        return {agent::AgentEvent{"bench", agent::AgentEvent::AssistantChunk{std::move(text), std::nullopt}}};
    }
    bridge::SetupBatch do_apply_settings(const bridge::TurnSettings&, const bridge::TurnSettings&) override {
        return {};
    }
    bool do_needs_restart(const bridge::TurnSettings&, const bridge::TurnSettings&) override { return false; }
    std::vector<nlohmann::json> do_prompt(std::string_view, const bridge::TurnSettings&) override { return {}; }
    std::vector<nlohmann::json> do_interrupt() override { return {}; }
    nlohmann::json do_answer(std::string_view, bool, const nlohmann::json&) override { return nullptr; }
    std::optional<std::string> do_session_id() const override { return std::nullopt; }
};

int relay(const char* self) {
    struct Counts {
        std::size_t events = 0;
        std::vector<std::uint64_t> delays;
    };
    auto counts = std::make_shared<Counts>();
    counts->delays.reserve(k_paced_lines);
    bridge::BridgeEventSink sink =
        std::make_shared<const std::function<void(agent::AgentEvent)>>([counts](agent::AgentEvent event) {
            const auto now = now_ns();
            const auto& text = std::get<agent::AgentEvent::AssistantChunk>(event.body).text;
            const auto at = text.rfind('@');
            const std::uint64_t t = std::strtoull(text.c_str() + at + 1, nullptr, 10);
            ++counts->events;
            if (t != 0) counts->delays.push_back(now > t ? now - t : 0);
        });
    auto services = std::make_shared<bridge::BridgeServices>();
    const auto start = std::chrono::steady_clock::now();
    auto session = bridge::start_bridge_session(bridge::SessionStart{
        .launch = {.driver_id = "bench", .program = self, .working_folder = "."},
        .settings = {},
        .resume_id = std::nullopt,
        .chat_id = "bench",
        .sink = sink,
        .driver = std::make_unique<ChunkDriver>(),
        .secrets = {},
        .services = services,
    });
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 2;
    }
    session->running->store(true);
    auto [sender, outcomes] = runtime::make_channel<bridge::TurnOutcome>();
    {
        std::lock_guard lock(session->turn_sender->mutex);
        session->turn_sender->value = std::move(sender);
    }
    (void)outcomes.recv();  // `ended` once the output is over
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(counts->events, seconds);
    auto& delays = counts->delays;
    std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
    std::printf(" median_delay_us=%.1f\n", delays.empty() ? 0.0 : delays[delays.size() / 2] / 1000.0);
    return counts->events == k_small_lines + k_big_lines + k_paced_lines ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    process::ignore_sigpipe();
    const std::string mode = argc > 1 ? argv[1] : "";
    // The same program plays the agent.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (mode == "emit") return emit();
    if (mode == "frame") return frame(self.c_str());
    if (mode == "relay") return relay(self.c_str());
    std::fprintf(stderr, "usage: bench_relay emit|frame|relay\n");
    return 2;
}
