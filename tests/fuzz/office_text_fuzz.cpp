// Random bytes through the Office text reader: whatever the archive and its XML hold, the reader
// answers with a text or one of its three sentences, and never reads or writes out of bounds.

#include "docs/office_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (bool office : {false, true}) {
        const auto read = brind::docs::read_office_text(bytes, office);
        if (read) {
            if (read->format != "docx" && read->format != "xlsx" && read->format != "pptx") std::abort();
            continue;
        }
        const std::string_view message = read.error().message();
        if (message != brind::docs::k_office_damaged && message != brind::docs::k_office_too_large &&
            message != brind::docs::k_binary_file) {
            std::fprintf(stderr, "unexpected sentence: %.*s\n", int(message.size()), message.data());
            std::abort();
        }
    }
    return 0;
}
