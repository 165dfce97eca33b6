#pragma once
// The captured output of one background job: the kept tail of what it printed, counted in
// characters from the job's start, and what replies have delivered of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace brind::jobs {

// What a job keeps of its output, in bytes.
inline constexpr std::size_t k_output_cap_bytes = 200'000;
// What one reply shows at most, in characters.
inline constexpr std::size_t k_reply_output_chars = 8'000;
// One read of a job's pipe.
inline constexpr std::size_t k_pipe_read_bytes = 4'096;

struct JobOutput {
    std::mutex mutex;  // guards every field below
    std::string text;  // at most k_output_cap_bytes after every append
    std::uint64_t dropped = 0;        // characters cut from the front since the start
    std::uint64_t read_position = 0;  // characters of the whole output replies delivered
};

// Appends `text` and cuts the front to the cap at a character boundary. Under output.mutex.
void append_job_output_capped(JobOutput& output, std::string_view text);

struct NewOutput {
    std::string text;
    bool lost = false;
};
// The text after character `position` of the whole output, at most its last
// k_reply_output_chars; lost when some of it is not shown or was cut by the cap. Under
// output.mutex.
NewOutput new_output_since(const JobOutput& output, std::uint64_t position);

// A reader thread's body: appends what the pipe brings until its end or a read error, then
// closes it.
void pump_job_output_pipe(const std::shared_ptr<JobOutput>& output, process::UniqueFd pipe);

}  // namespace brind::jobs
