#include "jobs/job_output.hpp"

#include <unistd.h>

#include "jobs/utf8_carry.hpp"
#include "platform/text.hpp"

namespace brind::jobs {

void append_job_output_capped(JobOutput& output, std::string_view text) {
    output.text.append(text);
    if (output.text.size() <= k_output_cap_bytes) return;
    std::size_t cut = output.text.size() - k_output_cap_bytes;
    while (cut < output.text.size() && (static_cast<unsigned char>(output.text[cut]) & 0xC0) == 0x80) ++cut;
    output.dropped += text::char_count(std::string_view(output.text).substr(0, cut));
    output.text.erase(0, cut);
}

NewOutput new_output_since(const JobOutput& output, std::uint64_t position) {
    const std::uint64_t skip = position > output.dropped ? position - output.dropped : 0;
    std::string_view rest = output.text;
    rest.remove_prefix(text::take_chars(rest, static_cast<std::size_t>(skip)).size());
    if (text::char_count(rest) > k_reply_output_chars)
        return {std::string(text::last_chars(rest, k_reply_output_chars)), true};
    return {std::string(rest), position < output.dropped};
}

void pump_job_output_pipe(const std::shared_ptr<JobOutput>& output, process::UniqueFd pipe) {
    Utf8Carry carry;
    char buffer[k_pipe_read_bytes];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        const std::string text = carry.take(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (text.empty()) continue;
        std::lock_guard lock(output->mutex);
        append_job_output_capped(*output, text);
    }
    // A character the output ended inside of is shown as what it is: broken.
    if (carry.held() > 0) {
        std::lock_guard lock(output->mutex);
        append_job_output_capped(*output, text::k_replacement_utf8);
    }
}

}  // namespace brind::jobs
