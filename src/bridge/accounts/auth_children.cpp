#include "bridge/accounts/auth_children.hpp"

#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include <unistd.h>

#include "bridge/programs/agent_env.hpp"
#include "bridge/session/turn_driver.hpp"
#include "platform/child_groups.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

namespace {

constexpr std::size_t k_sign_out_read_bytes = 4'096;
// How often a wait on the process clock looks at it again.
constexpr std::chrono::milliseconds k_sign_out_wait_slice{50};

std::optional<std::string> auth_env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Reads the pipe to its end and keeps its last `cap` bytes.
std::string read_tail_of(process::UniqueFd fd, std::size_t cap) {
    std::string kept;
    char buffer[k_sign_out_read_bytes];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        kept.append(buffer, static_cast<std::size_t>(n));
        // Trimmed in bulk so that a long stream costs one copy per `cap` bytes read.
        if (kept.size() > 2 * cap) kept.erase(0, kept.size() - cap);
    }
    fd.reset();
    return text::lossy_utf8(utf8_tail(kept, cap));
}

// Both streams at once, then "{stdout}\n{stderr}" over the channel.
void collect_sign_out_output(runtime::Sender<std::string> sender, process::UniqueFd out, process::UniqueFd err) {
    auto err_text = std::make_shared<std::string>();
    std::thread err_reader;
    try {
        err_reader = std::thread([err_text, fd = std::move(err)]() mutable {
            *err_text = read_tail_of(std::move(fd), k_sign_out_stream_tail);
        });
    } catch (const std::system_error&) {
        // The standard error then counts as empty; the pipe closes with the lambda.
    }
    std::string out_text = read_tail_of(std::move(out), k_sign_out_stream_tail);
    if (err_reader.joinable()) err_reader.join();
    sender.send(out_text + "\n" + *err_text);
}

}  // namespace

std::vector<std::string> home_flag_args(std::optional<std::string_view> home_flag, std::string_view home_path) {
    const std::string_view trimmed = text::trim(home_path);
    if (!home_flag || trimmed.empty()) return {};
    return {std::string(*home_flag), text::lossy_utf8(expand_tilde_home(trimmed))};
}

pty::Command terminal_sign_in_command(const InstanceLaunch& launch, std::optional<std::string_view> home_flag,
                                      std::string_view home_path, const std::vector<std::string>& method_args) {
    pty::Command command;
    command.program = launch.program;
    command.args = launch.leading_args;
    for (auto& arg : home_flag_args(home_flag, home_path)) command.args.push_back(std::move(arg));
    command.args.insert(command.args.end(), method_args.begin(), method_args.end());
    for (std::string_view name : k_removed_agent_vars) command.remove_env(std::string(name));
    for (const auto& [name, value] : launch.env) command.set_env(name, value);
    if (auto home = auth_env_value("HOME")) command.cwd = *home;
    command.bounded = true;
    return command;
}

SignOutResult run_sign_out_command(const InstanceLaunch& launch, std::optional<std::string_view> home_flag,
                                   std::string_view home_path, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
    process::SpawnOptions options = scrub_agent_env(launch.program, launch.leading_args);
    for (auto& arg : home_flag_args(home_flag, home_path)) options.argv.push_back(std::move(arg));
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    for (const auto& pair : launch.env) options.env_set.push_back(pair);
    options.in = process::SpawnOptions::Stdio::null;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::pipe;
    auto spawned = process::spawn_bounded(std::move(options));
    if (!spawned) return {false, spawned.error().long_form()};
    std::unique_ptr<process::Child> child = std::move(*spawned);

    auto [sender, receiver] = runtime::make_channel<std::string>();
    process::UniqueFd out = child->take_stdout(), err = child->take_stderr();
    try {
        std::thread(collect_sign_out_output, std::move(sender), std::move(out), std::move(err)).detach();
    } catch (const std::system_error&) {
        // No collector: the receiver sees a closed channel and the child is stopped below.
    }

    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + limit;
    const auto stop = [&child] {
        process::kill_process_group(*child);
        return SignOutResult{false, std::string(k_sign_out_too_long_text)};
    };
    std::optional<std::string> output;
    for (;;) {
        auto got = receiver.recv_for(k_sign_out_wait_slice);
        if (got.status == runtime::RecvStatus::value) {
            output = std::move(got.value);
            break;
        }
        if (got.status == runtime::RecvStatus::closed) break;
        if (clock.mono() >= deadline) return stop();
    }
    // The output has ended; the program gets what is left of the limit to exit.
    std::optional<process::ExitStatus> status;
    for (;;) {
        auto polled = child->try_wait();
        if (!polled) break;
        if (*polled) {
            status = **polled;
            break;
        }
        if (clock.mono() >= deadline) return stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A program may repeat the instance's secrets; they never reach the user's screen.
    const std::string summary = mask_secrets(clean_tail_lines(output.value_or(""), k_sign_out_summary_lines), launch.secrets);
    if (status && status->success()) return {true, summary};
    return {false, summary.empty() ? std::string(k_sign_out_unfinished_text) : summary};
}

std::string utf8_tail(std::string_view text, std::size_t cap) {
    if (text.size() <= cap) return std::string(text);
    std::size_t start = text.size() - cap;
    for (int step = 0; step < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++step)
        ++start;
    return std::string(text.substr(start));
}

std::string clean_tail_lines(std::string_view text, std::size_t n) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c != '\x1b') {
            plain.push_back(c);
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char kind = text[i + 1];
        if (kind == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z') ||
                                        text[j] == '~'))
                ++j;
            i = j;  // the final character goes too (or the text has ended)
        } else if (kind == ']') {
            std::size_t j = i + 2;
            for (; j < text.size(); ++j) {
                if (text[j] == '\a') break;
                if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\') {
                    ++j;
                    break;
                }
            }
            i = j;
        } else {
            ++i;  // an escape and the one character after it
        }
    }
    std::vector<std::string_view> lines;
    std::string_view rest = plain;
    while (true) {
        const std::size_t cut = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, cut));
        if (!line.empty()) lines.push_back(line);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    const std::size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!out.empty()) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

}  // namespace brind::bridge
