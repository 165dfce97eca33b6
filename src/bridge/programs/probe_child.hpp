#pragma once
// The short-lived child a probe talks to, with the thread that reads its answers.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/probe_records.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

// The failure texts of a probe's start, in the program's own words.
struct ProbeStartTexts {
    std::string_view start;   // the program cannot be started (the system's error is the cause)
    std::string_view no_output;  // its output pipe is missing
    std::string_view reader;  // the reader thread cannot be started
};

// Starts `request.program` with its leading arguments and `args`, the request's pairs in its
// environment only (never its arguments), in `request.cwd`, input and output piped, error
// dropped; then a detached thread runs `reader` on its output, sending to `receiver`'s
// channel. The reader owns the pipe, so it may outlive the probe: it ends at the end of the
// stream, or at its first send after the probe gave up the receiver. On a failure after the
// start the child is stopped with its group.
template <class T>
Result<std::unique_ptr<process::Child>> start_probe_child(const ProbeRequest& request, const std::vector<std::string>& args,
                                                          void (*reader)(process::UniqueFd, runtime::Sender<T>),
                                                          runtime::Receiver<T>& receiver, const ProbeStartTexts& texts) {
    process::SpawnOptions options = scrub_agent_env(request.program, request.leading_args);
    for (const auto& arg : args) options.argv.push_back(arg);
    for (const auto& pair : request.env) options.env_set.push_back(pair);
    options.cwd = request.cwd;
    options.in = process::SpawnOptions::Stdio::pipe;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    auto spawned = process::spawn(std::move(options));
    if (!spawned) return fail(Error(std::string(texts.start), std::move(spawned.error())));
    std::unique_ptr<process::Child> child = std::move(*spawned);
    process::UniqueFd out = child->take_stdout();
    if (!out) {
        process::kill_process_group(*child);
        return fail(std::string(texts.no_output));
    }
    auto [sender, channel] = runtime::make_channel<T>();
    try {
        std::thread(reader, std::move(out), std::move(sender)).detach();
    } catch (const std::system_error& e) {
        process::kill_process_group(*child);
        return fail(Error(std::string(texts.reader), Error(e.what())));
    }
    receiver = std::move(channel);
    return child;
}

}  // namespace brind::bridge
