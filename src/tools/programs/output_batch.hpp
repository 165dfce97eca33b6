#pragma once
// Passes the output lines of one command on in batches, so that a command that prints fast
// costs the page a few events a second instead of one per line. The readers hand in every
// line; each stream's lines that arrive within k_output_batch_interval of that stream's last
// batch wait and go on together, joined by line feeds. The first line after a quiet spell
// goes on at once. At most k_output_batch_bytes of lines go on per command (the capture's
// own cap); what the command prints after that is in its result only.

#include <chrono>
#include <cstddef>
#include <memory>

#include "tools/call/tool_context.hpp"

namespace brind::tools {

inline constexpr std::chrono::milliseconds k_output_batch_interval{500};
inline constexpr std::size_t k_output_batch_bytes = 50'000;

class OutputBatcher {
public:
    // `sink` may be null: then nothing is passed on and line_sink() is null too.
    explicit OutputBatcher(std::shared_ptr<const OutputSink> sink,
                           std::chrono::milliseconds interval = k_output_batch_interval);
    ~OutputBatcher();
    OutputBatcher(const OutputBatcher&) = delete;
    OutputBatcher& operator=(const OutputBatcher&) = delete;

    // What the reader threads call with each line; it stays safe to call after the batcher
    // is gone (a late line then goes straight on, within the cap).
    std::shared_ptr<const OutputSink> line_sink() const { return line_sink_; }
    // Passes on each stream's waiting lines once its interval has run out.
    void flush_if_due();
    // Passes on every waiting line now; later lines go straight on.
    void flush();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<const OutputSink> line_sink_;
};

}  // namespace brind::tools
