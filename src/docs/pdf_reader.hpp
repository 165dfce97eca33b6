#pragma once
// Reading a PDF through the child process: the program starts the child (brindlemarsh-pdf
// beside it, brindlemarsh-pdf-pages for a page view, else its own executable in a PDF mode),
// feeds it the file on a writer thread, takes its one answer on a reader thread under a
// deadline, and kills the child's whole group whenever anything goes wrong. The main process
// itself never parses a PDF.

#include "docs/pdf_child.hpp"
#include "docs/pdf_protocol.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::docs {

inline constexpr std::chrono::milliseconds k_pdf_text_deadline{20'000};
inline constexpr std::chrono::milliseconds k_pdf_pages_deadline{30'000};
// After its answer the child has this long to exit with status 0.
inline constexpr std::chrono::milliseconds k_pdf_exit_wait{2'000};
// The reader takes at most this much of the child's output; more than k_pdf_output_limit (a
// tag and 32 MiB) is refused.
inline constexpr std::size_t k_pdf_output_cap = 33'554'434;
inline constexpr std::size_t k_pdf_output_limit = 33'554'433;

// The child's own executable, installed in the program's folder. It links the PDF libraries
// and the platform layer only, so it starts in a fraction of the program's time.
inline constexpr std::string_view k_pdf_child_program = "brindlemarsh-pdf";

// The page view's child, installed beside brindlemarsh-pdf: the same pages mode without the
// text extractor's libraries, which are most of what loading brindlemarsh-pdf costs.
inline constexpr std::string_view k_pdf_pages_child_program = "brindlemarsh-pdf-pages";

// The child for a program whose file is `running`: brindlemarsh-pdf in the same folder when
// that is an executable file; else the program itself through /proc/self/exe (which still
// names it after an update replaced the file), whose --bm-pdf-* modes run the same code.
std::string pdf_child_beside(const std::filesystem::path& running);
// The same for the running program (/proc/self/exe resolved).
std::string default_pdf_child_program();
// What a page view starts for a runner whose program is `program`: brindlemarsh-pdf-pages
// when `program` is brindlemarsh-pdf and the other is an executable file beside it; else
// `program` itself, whose pages mode is the same.
std::string pdf_pages_child_for(const std::string& program);
// What a runner whose program is `program` starts: a brindlemarsh-pdf or brindlemarsh-pdf-pages
// of another release (the updater replaces the program file only) or one that cannot say which
// it is gives way to the program itself. Asked once per child file, when the first PDF is
// read, not at start-up.
std::string pdf_child_to_start(const std::string& program);

// How children are started: the program (by default default_pdf_child_program()),
// environment additions, and the waits. Tests script the program and shorten the waits.
struct PdfChildRunner {
    std::string program = default_pdf_child_program();
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds text_deadline = k_pdf_text_deadline;
    std::chrono::milliseconds pages_deadline = k_pdf_pages_deadline;
    std::chrono::milliseconds exit_wait = k_pdf_exit_wait;
    // The child's memory: its address space, or its resident memory in sanitizer builds.
    std::uint64_t memory_mb = k_pdf_child_memory_mb;
};

// Starts `argv` (argv[0] the program) with `input` on its standard input and gives the
// answer's payload, the child's own sentence, or k_pdf_unsafe / k_pdf_too_slow /
// k_pdf_unpacked_too_large. Blocks for at most the deadline and the exit wait.
Result<std::string> run_pdf_child_with_deadline(const PdfChildRunner& runner, std::vector<std::string> args,
                                                std::string_view input, std::chrono::milliseconds deadline);

// "T" + payload (lossy UTF-8), "E" + the child's sentence, anything else k_pdf_unsafe.
Result<std::string> parse_child_status(std::string_view output);

// The text, title and metadata of a PDF, read by a --bm-pdf-text child.
Result<PdfTextResult> read_pdf_text_in_child(std::string_view pdf, const PdfChildRunner& runner = {});

}  // namespace brind::docs
