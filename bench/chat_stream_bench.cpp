// Throughput of a long streamed chat-completions answer through ChatCompletionsClient::stream,
// from a loopback server to the callbacks: chunks and bytes per second (wall clock: the
// transfer runs on the HTTP layer's own thread, so this thread's CPU time says little), and
// the peak resident memory of the run, which must not grow with the length of the stream
// beyond the reply text itself.
//
// The server runs in a child process, so its copy of the stream does not count towards our
// memory. The same stream can be written as a wire fixture for the npm client's run of the
// same benchmark (bench/npm_chat_stream.mjs, bench/compare_chat_stream.sh):
//
//   bench_chat_stream --write-fixture FOLDER [--chunks N]   writes the fixture into FOLDER
//   bench_chat_stream [benchmark flags]                     runs the benchmark

#include "fixtures/wire_server.hpp"
#include "llm/chat_completions.hpp"
#include "llm/chat_completions_stream.hpp"
#include "llm/http_client.hpp"
#include "llm/output_pace.hpp"
#include "platform/http.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t k_default_chunks = 200'000;
// The network hands the client the stream in pieces of about this size, cut anywhere
// (inside events and inside characters alike).
constexpr std::size_t k_piece_bytes = 16 * 1024;
// One tool call per this many content chunks, its arguments in k_argument_pieces pieces.
constexpr std::size_t k_chunks_per_tool_call = 10'000;
constexpr std::size_t k_argument_pieces = 8;

struct StreamFacts {
    std::size_t events = 0;      // data lines, the closing marker included
    std::size_t bytes = 0;       // body bytes
    std::size_t text_bytes = 0;  // answer text the callbacks must receive
    std::size_t tool_calls = 0;
};

std::string chunk_event(const nlohmann::json& delta, const nlohmann::json& finish_reason) {
    nlohmann::json choice = nlohmann::json::object();
    choice["index"] = 0;
    choice["delta"] = delta;
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = finish_reason;
    nlohmann::json event = nlohmann::json::object();
    event["id"] = "chatcmpl-bench0001";
    event["object"] = "chat.completion.chunk";
    event["created"] = 1700000000;
    event["model"] = "bench-model";
    event["system_fingerprint"] = "fp_bench";
    event["choices"] = nlohmann::json::array({choice});
    return "data: " + event.dump() + "\n\n";
}

// The answer in the usual shape: one short piece of text per chunk (some with a non-ASCII
// character), then tool calls whose arguments arrive in pieces, the finish reason, the usage
// chunk and the closing marker. `sink` gets each event's text in order.
StreamFacts generate_stream(std::size_t content_chunks, const std::function<void(std::string_view)>& sink) {
    StreamFacts facts;
    auto emit = [&](const std::string& event) {
        ++facts.events;
        facts.bytes += event.size();
        sink(event);
    };
    {
        nlohmann::json delta = nlohmann::json::object();
        delta["role"] = "assistant";
        delta["content"] = "";
        emit(chunk_event(delta, nullptr));
    }
    for (std::size_t i = 0; i < content_chunks; ++i) {
        std::string text = (i % 7 == 3) ? "caf\xC3\xA9 " : "tok" + std::to_string(i % 1000) + " ";
        facts.text_bytes += text.size();
        nlohmann::json delta = nlohmann::json::object();
        delta["content"] = std::move(text);
        emit(chunk_event(delta, nullptr));
    }
    facts.tool_calls = std::max<std::size_t>(1, content_chunks / k_chunks_per_tool_call);
    for (std::size_t call = 0; call < facts.tool_calls; ++call) {
        nlohmann::json function = nlohmann::json::object();
        function["name"] = "read_file";
        function["arguments"] = "";
        nlohmann::json start = nlohmann::json::object();
        start["index"] = call;
        start["id"] = "call_bench_" + std::to_string(call);
        start["type"] = "function";
        start["function"] = function;
        nlohmann::json delta = nlohmann::json::object();
        delta["tool_calls"] = nlohmann::json::array({start});
        emit(chunk_event(delta, nullptr));
        const std::string arguments = "{\"path\": \"src/module_" + std::to_string(call) +
                                      "/file.cpp\", \"start_line\": 1, \"end_line\": 400}";
        const std::size_t step = (arguments.size() + k_argument_pieces - 1) / k_argument_pieces;
        for (std::size_t at = 0; at < arguments.size(); at += step) {
            nlohmann::json piece_function = nlohmann::json::object();
            piece_function["arguments"] = arguments.substr(at, step);
            nlohmann::json piece = nlohmann::json::object();
            piece["index"] = call;
            piece["function"] = piece_function;
            nlohmann::json piece_delta = nlohmann::json::object();
            piece_delta["tool_calls"] = nlohmann::json::array({piece});
            emit(chunk_event(piece_delta, nullptr));
        }
    }
    emit(chunk_event(nlohmann::json::object(), "tool_calls"));
    {
        nlohmann::json event = nlohmann::json::object();
        event["id"] = "chatcmpl-bench0001";
        event["object"] = "chat.completion.chunk";
        event["created"] = 1700000000;
        event["model"] = "bench-model";
        event["choices"] = nlohmann::json::array();
        event["usage"] = {{"prompt_tokens", 1200}, {"completion_tokens", content_chunks}, {"total_tokens", 1200 + content_chunks}};
        emit("data: " + event.dump() + "\n\n");
    }
    emit("data: [DONE]\n\n");
    return facts;
}

// The stream as the body pieces the server sends.
std::vector<std::string> stream_pieces(std::size_t content_chunks) {
    std::vector<std::string> pieces;
    std::string current;
    generate_stream(content_chunks, [&](std::string_view event) {
        while (!event.empty()) {
            const std::size_t room = k_piece_bytes - current.size();
            current.append(event.substr(0, room));
            event.remove_prefix(std::min(room, event.size()));
            if (current.size() == k_piece_bytes) pieces.push_back(std::exchange(current, {}));
        }
    });
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

StreamFacts stream_facts(std::size_t content_chunks) {
    return generate_stream(content_chunks, [](std::string_view) {});
}

// Whether a piece of the (valid UTF-8) stream starts or ends inside a character.
bool cuts_a_character(std::string_view piece) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(piece[i]); };
    if (piece.empty()) return false;
    if ((byte(0) & 0xC0) == 0x80) return true;
    std::size_t lead = piece.size();
    std::size_t back = 0;
    while (lead > 0 && back < 4) {
        --lead;
        ++back;
        if ((byte(lead) & 0xC0) != 0x80) break;
    }
    const unsigned char b = byte(lead);
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    return back < length;
}

std::string as_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Writes FOLDER/chat/bench_stream.json (the reply) and FOLDER/bench_stream_facts.json (what a
// reader must get out of it), for wire_serve and the npm client's run.
int write_fixture(const std::filesystem::path& folder, std::size_t content_chunks) {
    const auto facts = stream_facts(content_chunks);
    nlohmann::json body = nlohmann::json::array();
    for (auto& piece : stream_pieces(content_chunks)) {
        if (cuts_a_character(piece)) {
            body.push_back({{"hex", as_hex(piece)}});  // JSON text cannot hold half a character
        } else {
            body.push_back(std::move(piece));
        }
    }
    nlohmann::json fixture = nlohmann::json::object();
    fixture["reply"] = {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"body", std::move(body)}};
    const nlohmann::json facts_json = {{"events", facts.events},
                                       {"bytes", facts.bytes},
                                       {"text_bytes", facts.text_bytes},
                                       {"tool_calls", facts.tool_calls},
                                       {"content_chunks", content_chunks}};
    std::filesystem::create_directories(folder / "chat");
    using Output = std::pair<std::filesystem::path, const nlohmann::json*>;
    for (const auto& [path, value] : {Output{folder / "chat" / "bench_stream.json", &fixture},
                                      Output{folder / "bench_stream_facts.json", &facts_json}}) {
        std::ofstream out(path, std::ios::binary);
        out << value->dump();
        if (!out.flush()) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}

// The loopback server, in a child process that lives as long as this one.
struct ServerChild {
    pid_t pid = -1;
    int port = 0;
    int keep_alive_fd = -1;  // closing it tells the child to go
};
ServerChild g_server;

[[noreturn]] void serve_in_child(int port_fd, int keep_alive_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test server copies the whole reply for every request. Left to itself, malloc hands
    // that memory back to the system after each answer and faults it in afresh for the next,
    // which makes the server, not the client, the slow end of the pipe. Keep it.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::mutex mutex;
    std::map<std::size_t, std::shared_ptr<const brind::testing::WireReply>> replies;
    brind::testing::WireServer server;
    server.on_request([&](const brind::testing::WireRequest& request) {
        // /n/{content chunks}/chat/completions
        std::size_t chunks = k_default_chunks;
        if (request.target.starts_with("/n/")) chunks = std::strtoull(request.target.c_str() + 3, nullptr, 10);
        std::shared_ptr<const brind::testing::WireReply> reply;
        {
            std::lock_guard lock(mutex);
            auto& slot = replies[chunks];
            if (!slot) {
                brind::testing::WireReply made;
                made.headers = {{"content-type", "text/event-stream"}};
                for (auto& piece : stream_pieces(chunks)) made.steps.push_back(brind::testing::WireStep::data(std::move(piece)));
                slot = std::make_shared<const brind::testing::WireReply>(std::move(made));
            }
            reply = slot;
        }
        return *reply;
    });
    const std::string port = std::to_string(server.port()) + "\n";
    if (::write(port_fd, port.data(), port.size()) != static_cast<ssize_t>(port.size())) ::_exit(1);
    ::close(port_fd);
    char byte;
    while (::read(keep_alive_fd, &byte, 1) > 0) {
    }
    ::_exit(0);
}

bool start_server() {
    int port_pipe[2];
    int keep_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(keep_pipe, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(port_pipe[0]);
        ::close(keep_pipe[1]);
        serve_in_child(port_pipe[1], keep_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(keep_pipe[0]);
    char buffer[32] = {};
    ssize_t n = ::read(port_pipe[0], buffer, sizeof buffer - 1);
    ::close(port_pipe[0]);
    if (n <= 0) return false;
    g_server = {pid, std::atoi(buffer), keep_pipe[1]};
    return g_server.port > 0;
}

void stop_server() {
    if (g_server.pid <= 0) return;
    ::close(g_server.keep_alive_fd);
    int status = 0;
    ::waitpid(g_server.pid, &status, 0);
    g_server.pid = -1;
}

// Resident memory of this process in KiB: now (VmRSS) or at its peak (VmHWM).
long memory_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Starts a new peak, so each benchmark reports its own.
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ChatCompletionsStream(benchmark::State& state) {
    const auto chunks = static_cast<std::size_t>(state.range(0));
    const StreamFacts facts = stream_facts(chunks);

    brind::llm::ChatCompletionsClient client;
    client.config.provider = "custom-bench";
    client.config.base_url = "http://127.0.0.1:" + std::to_string(g_server.port) + "/n/" + std::to_string(chunks);
    client.config.api_key = "sk-bench";
    client.config.model = "bench-model";
    client.http = brind::llm::shared_http_client();
    const std::vector<brind::llm::ChatMessage> messages{{.role = "user", .content = "Stream a long answer."}};

    // The first call makes the server build its stream and opens the pooled connection;
    // neither is the client's work.
    if (auto warm = client.stream(messages, nlohmann::json(), {}, nullptr); !warm) {
        state.SkipWithError(warm.error().message().c_str());
        return;
    }
    reset_peak_memory();
    const long rss_before = memory_kib("VmRSS:");
    double seconds = 0;
    for (auto _ : state) {
        std::size_t text_bytes = 0;
        std::size_t tool_calls = 0;
        brind::llm::StreamCallbacks callbacks;
        callbacks.on_text = [&](std::string_view piece) { text_bytes += piece.size(); };
        callbacks.on_tool_call = [&](const brind::llm::ToolCall&) { ++tool_calls; };
        const auto start = std::chrono::steady_clock::now();
        auto reply = client.stream(messages, nlohmann::json(), std::move(callbacks), nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!reply) {
            state.SkipWithError(reply.error().message().c_str());
            return;
        }
        // A call is reported as soon as the next one begins; the last one only in the reply.
        if (text_bytes != facts.text_bytes || tool_calls + 1 != facts.tool_calls ||
            reply->tool_calls.size() != facts.tool_calls ||
            reply->finish_reason != "tool_calls") {
            const std::string why = "wrong reply: " + std::to_string(text_bytes) + " text bytes of " +
                                    std::to_string(facts.text_bytes) + ", " + std::to_string(tool_calls) + " early calls, " +
                                    std::to_string(reply->tool_calls.size()) + " in the reply of " +
                                    std::to_string(facts.tool_calls) + ", finish \"" + reply->finish_reason + "\"";
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(reply->text.data());
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * facts.bytes));
    state.counters["chunks_per_s"] = benchmark::Counter(iterations * static_cast<double>(facts.events) / seconds);
    state.counters["wire_bytes_per_s"] = benchmark::Counter(iterations * static_cast<double>(facts.bytes) / seconds,
                                                            benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    state.counters["rss_before_kib"] = benchmark::Counter(static_cast<double>(rss_before));
    state.counters["peak_rss_kib"] = benchmark::Counter(static_cast<double>(memory_kib("VmHWM:")));
}

// The reader alone: the same pieces handed over in memory from a thread of this process, with
// no socket and no HTTP layer, so its cost can be told apart from the transfer's (and counted
// in instructions under callgrind, which a shared machine does not disturb).
void BM_ChatStreamRead(benchmark::State& state) {
    const auto chunks = static_cast<std::size_t>(state.range(0));
    const StreamFacts facts = stream_facts(chunks);
    const std::vector<std::string> pieces = stream_pieces(chunks);
    brind::llm::ChatCompletionsClient client;
    client.config.provider = "custom-bench";
    client.config.model = "bench-model";
    for (auto _ : state) {
        auto body = std::make_shared<brind::llm::BodyChunks>();
        // The queue holds a bounded amount, so the pieces come from a thread as the network's would.
        std::thread sender([&] {
            for (const auto& piece : pieces)
                if (!body->push(piece)) return;
            body->finish();
        });
        std::size_t text_bytes = 0;
        brind::llm::StreamCallbacks callbacks;
        callbacks.on_text = [&](std::string_view piece) { text_bytes += piece.size(); };
        callbacks.on_tool_call = [](const brind::llm::ToolCall&) {};
        brind::llm::OpenedStream opened(brind::http::Response{.status = 200}, body);
        auto reply = brind::llm::read_chat_stream(opened, client, "Bench", callbacks, brind::llm::k_no_pacing, nullptr);
        sender.join();
        if (!reply || text_bytes != facts.text_bytes || reply->tool_calls.size() != facts.tool_calls) {
            state.SkipWithError(reply ? "wrong reply" : reply.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply->text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * facts.bytes));
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * facts.events), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ChatStreamRead)->Arg(20'000)->Arg(static_cast<std::int64_t>(k_default_chunks))->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ChatCompletionsStream)
    ->Arg(20'000)
    ->Arg(static_cast<std::int64_t>(k_default_chunks))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--write-fixture") {
        if (argc != 3 && !(argc == 5 && std::string_view(argv[3]) == "--chunks")) {
            std::cerr << "usage: bench_chat_stream --write-fixture FOLDER [--chunks N]\n";
            return 2;
        }
        const std::size_t chunks = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : k_default_chunks;
        return write_fixture(argv[2], chunks);
    }
    // Fork before anything starts a thread.
    if (!start_server()) {
        std::cerr << "bench_chat_stream: cannot start the loopback server\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_server();
    return 0;
}
