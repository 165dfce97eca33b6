// A stand-in for an outside coding-agent program, speaking the sample protocol of the bridge
// tests' driver (tests/bridge/base/sample_driver.hpp) as JSON lines on its standard streams.
//
// Arguments: "--rpc" and "--resume={id}", as the driver's launch arguments give them.
// Environment:
//   BRIND_STAND_IN_SCRIPT  comma-separated behaviours of this case (below); none: well behaved
//   BRIND_STAND_IN_LOG     a file that gets "START {pid} {args}" and "IN {line}" per line read
//   BRIND_STAND_IN_SECRET  a value the die_mid_line case prints to standard error
// A prompt "hang" starts a turn that runs until it is cancelled.
// Behaviours:
//   no_ack            never answers open
//   out_of_order      answers an unknown id before open's answer; ends a turn before it
//                     answers the prompt request
//   no_session        open's answer names no session
//   ask               asks permission for Bash before it ends a turn, and says what it got
//   ignore_interrupt  cancels are read and ignored
//   die_mid_line      on a prompt: half a line, a secret on standard error, exit 3
//   long_stderr       on a prompt: eight lines on standard error, one of 65,631 characters, exit 3
//   big_line          on a prompt: one 20 MB line before the turn's text
//   lost_resume       started with --resume: "No conversation found" on stderr, exit 1
//   grandchild        at start, forks a child that keeps standard output open and sleeps
//   ask_on_cancel     on a cancel of a running turn: asks permission for Bash ("q2") first and
//                     ends the turn only once that is answered
// Whatever the script, SIGUSR1 makes it ask permission for Bash under "q3" at once, between
// turns as well as in one; the answer is only logged.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::set<std::string> g_script;
std::string g_log;

bool has(const char* behaviour) { return g_script.contains(behaviour); }

void log_line(const std::string& text) {
    if (g_log.empty()) return;
    std::ofstream(g_log, std::ios::app) << text << '\n';
}

void say(const json& value) {
    std::cout << value.dump() << '\n' << std::flush;
}

void end_turn(const std::string& text) {
    say({{"method", "chunk"}, {"params", {{"text", text}}}});
    say({{"method", "done"}, {"params", {{"usage", {{"input", 3}, {"output", 1}}}}}});
}

constexpr char k_signal_ask[] = R"({"id":"q3","method":"ask","params":{"tool":"Bash","input":{"command":"rm -rf x"}}})" "\n";

// Standard output is flushed after every line and the stand-in waits on its input between
// lines, so the line written here never lands inside another.
void ask_on_signal(int) {
    ssize_t ignored = ::write(1, k_signal_ask, sizeof k_signal_ask - 1);
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (const char* script = std::getenv("BRIND_STAND_IN_SCRIPT")) {
        std::stringstream words(script);
        for (std::string word; std::getline(words, word, ',');)
            if (!word.empty()) g_script.insert(word);
    }
    if (const char* log = std::getenv("BRIND_STAND_IN_LOG")) g_log = log;
    std::string resume;
    std::string start = "START " + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        start += " " + arg;
        if (arg.starts_with("--resume=")) resume = arg.substr(9);
    }
    log_line(start);
    struct sigaction on_usr1 = {};
    on_usr1.sa_handler = ask_on_signal;
    on_usr1.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &on_usr1, nullptr);

    if (has("grandchild") && ::fork() == 0) {
        for (;;) ::pause();
    }

    std::string prompt_id;  // of the running turn
    std::string line;
    while (std::getline(std::cin, line)) {
        log_line("IN " + line);
        json message = json::parse(line, nullptr, false);
        if (!message.is_object()) continue;
        const std::string method = message.value("method", "");
        const std::string id = message.contains("id") && message["id"].is_string() ? message["id"].get<std::string>() : "";
        if (method == "open") {
            if (has("lost_resume") && !resume.empty()) {
                std::cerr << "Error: No conversation found with session ID: " << resume << std::endl;
                return 1;
            }
            if (has("no_ack")) continue;
            if (has("out_of_order")) say({{"id", "bm-0"}, {"result", json::object()}});
            json result = json::object();
            if (!has("no_session")) result["session"] = resume.empty() ? "agent-" + std::to_string(::getpid()) : resume;
            say({{"id", id}, {"result", result}});
        } else if (method == "set_model") {
            say({{"id", id}, {"result", json::object()}});
        } else if (method == "prompt") {
            const std::string text = message["params"].value("text", "");
            if (has("die_mid_line")) {
                std::cout << R"({"method":"chu)" << std::flush;
                const char* secret = std::getenv("BRIND_STAND_IN_SECRET");
                std::cerr << "fatal: lost the line (token " << (secret ? secret : "") << ")" << std::endl;
                return 3;
            }
            if (has("long_stderr")) {
                for (int i = 1; i <= 8; ++i)
                    std::cerr << (i == 6 ? "minified: " + std::string(65631, 'm') : "line " + std::to_string(i)) << '\n';
                std::cerr << std::flush;
                return 3;
            }
            if (has("big_line")) std::cout << std::string(20u << 20, 'x') << '\n' << std::flush;
            if (has("out_of_order")) {
                end_turn("echo: " + text);
                say({{"id", id}, {"result", json::object()}});
                continue;
            }
            say({{"id", id}, {"result", json::object()}});
            if (has("ask")) {
                say({{"id", "q1"}, {"method", "ask"}, {"params", {{"tool", "Bash"}, {"input", {{"command", "ls"}}}}}});
                prompt_id = id;
                continue;
            }
            if (text == "hang") {
                prompt_id = id;
                continue;
            }
            end_turn("echo: " + text);
        } else if (method == "cancel") {
            if (has("ignore_interrupt") || prompt_id.empty()) continue;
            if (has("ask_on_cancel")) {
                say({{"id", "q2"}, {"method", "ask"}, {"params", {{"tool", "Bash"}, {"input", {{"command", "ls"}}}}}});
                continue;
            }
            prompt_id.clear();
            end_turn("cancelled");
        } else if (id == "q2" && message.contains("result")) {
            prompt_id.clear();
            end_turn("cancelled");
        } else if (id == "q1" && message.contains("result")) {
            const bool allow = message["result"].value("allow", false);
            prompt_id.clear();
            end_turn(allow ? "allowed" : "denied");
        }
    }
    return 0;
}
