// The text mode of the PDF child, apart from the pages mode's files: it is the one that links
// poppler, whose libraries the pages child would otherwise map and relocate at every start.
#include "docs/pdf_child.hpp"
#include "docs/pdf_protocol.hpp"
#include "docs/pdf_text.hpp"

namespace brind::docs {

std::string run_pdf_text_child_mode(std::string input) {
    auto answer = run_on_worker_thread([&input]() -> std::string {
        auto result = extract_pdf_text_and_meta(std::move(input));
        if (!result) return encode_failure_answer(result.error().message());
        return encode_text_answer(*result);
    });
    return answer ? std::move(*answer) : encode_failure_answer(k_pdf_unsafe);
}

void pdf_text_child_main() {
    set_child_limits();
    answer_and_exit(run_pdf_text_child_mode(read_pdf_child_input()));
}

}  // namespace brind::docs
