#pragma once
// The PDF child's side: the two mode functions (each runs its worker on a thread with a large
// stack and turns what it gives into the one tagged answer) and the mains that the program's
// start function enters for --bm-pdf-text and --bm-pdf-pages before anything else starts.
// The text mode's two (pdf_text_child.cpp) are the only ones that need poppler, so the pages
// child's executable is linked without it.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brind::docs {

// The worker's stack: deep recursion in a parser runs out here, not on the main thread's.
inline constexpr std::size_t k_pdf_worker_stack_bytes = 64ull << 20;
// The child's address space: a 20,000 × 20,000 CMYK picture alone is 1.6 GB of samples.
// Sanitizer builds, whose shadow memory needs the address space, get it as a bound on their
// resident memory instead (ASan's hard_rss_limit_mb, set by the parent).
// The bound is the runner's (4096 MiB unless a test shrinks it), handed to the child in the
// environment variable below.
inline constexpr std::uint64_t k_pdf_child_memory_mb = 4096;
inline constexpr const char* k_pdf_child_memory_variable = "BRIND_PDF_CHILD_MEMORY_MB";

std::string run_pdf_text_child_mode(std::string input);
std::string run_pdf_pages_child_mode(std::string input, std::uint32_t first_page, std::uint32_t page_count,
                                     std::filesystem::path folder);

// Runs `work` on a thread with a 64 MiB stack and gives its answer; nothing when the thread
// could not start or the work threw.
std::optional<std::string> run_on_worker_thread(std::function<std::string()> work);

// Standard input up to k_pdf_input_limit bytes; a read error ends the reading.
std::string read_pdf_child_input(int fd = 0);

// The child's limits: no core file, and the address space the parent named (the sanitizer
// builds are bounded by the parent through ASan's options instead).
void set_child_limits();
// Writes the answer to standard output (errors ignored) and ends the process with status 0,
// without exit handlers.
[[noreturn]] void answer_and_exit(const std::string& answer);

// The mains of the two modes: limits set, input read, answer written and flushed, then the
// process ends with status 0 (these never return).
[[noreturn]] void pdf_text_child_main();
[[noreturn]] void pdf_pages_child_main(std::uint32_t first_page, std::uint32_t page_count,
                                       std::optional<std::filesystem::path> folder);

}  // namespace brind::docs
