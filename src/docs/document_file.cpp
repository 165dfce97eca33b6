#include "docs/document_file.hpp"

#include "docs/office_text.hpp"
#include "docs/pdf_protocol.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace brind::docs {
namespace {

std::unexpected<Error> could_not_read(int e) {
    return fail("I couldn't read that file (" + os_error_text(e) + ").");
}

struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

bool starts_with_bytes(std::string_view bytes, std::string_view signature) { return bytes.starts_with(signature); }

// UTF-16 after its byte-order mark: pairs of bytes, a last odd byte ignored, an unpaired
// surrogate as U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return big_endian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                ++i;
                continue;
            }
        }
        text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : char32_t(u));
    }
    return out;
}

Result<DocumentText> read_as_pdf(std::string_view bytes, const PdfChildRunner& runner) {
    auto read = TRY(read_pdf_text_in_child(bytes, runner));
    return DocumentText{"pdf", std::move(read.text)};
}

Result<DocumentText> read_as_text(std::string_view bytes) {
    if (bytes.size() >= 2 && (starts_with_bytes(bytes, "\xFF\xFE") || starts_with_bytes(bytes, "\xFE\xFF")))
        return DocumentText{"text", decode_utf16(bytes.substr(2), bytes[0] == '\xFE')};
    if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
    const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 8'192));
    if (head.find('\0') != std::string_view::npos) return fail(std::string(k_binary_file));
    return DocumentText{"text", text::is_valid_utf8(bytes) ? std::string(bytes) : text::lossy_utf8(bytes)};
}

bool ascii_digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "page 3", "page 3 of 12" (already lower-cased).
bool page_number_line(std::string_view line) {
    if (line.size() < 5 || !line.starts_with("page ")) return false;
    const std::string_view rest = text::trim(line.substr(5));
    if (ascii_digits_only(rest)) return true;
    const auto of = rest.find(" of ");
    if (of == std::string_view::npos) return false;
    return ascii_digits_only(text::trim(rest.substr(0, of))) && ascii_digits_only(text::trim(rest.substr(of + 4)));
}

std::string_view strip_non_alphanumeric(std::string_view s) {
    while (!s.empty()) {
        const auto c = text::char_at(s, 0);
        if (c && text::is_letter_or_digit(*c)) break;
        s.remove_prefix(text::decode_char(s, 0).len);
    }
    while (!s.empty()) {
        const auto c = text::char_before(s, s.size());
        if (c && text::is_letter_or_digit(*c)) break;
        s = s.substr(0, text::floor_char_boundary(s, s.size() - 1));
    }
    return s;
}

constexpr std::array<std::string_view, 13> k_scanner_phrases = {
    "scanned with camscanner",   "scanned by camscanner",   "scanned with tapscanner",   "scanned by tapscanner",
    "scanned with adobe scan",   "scanned by adobe scan",   "scanned with microsoft lens", "scanned with office lens",
    "scanned with tiny scanner", "scanned with genius scan", "scanned with clear scanner", "scanned with notes",
    "camscanner"};

bool residue_line(std::string_view line) {
    if (text::contains_any(line, k_scanner_phrases)) return true;
    const std::string_view core = strip_non_alphanumeric(line);
    if (core.empty() || ascii_digits_only(core)) return true;
    return page_number_line(line);
}

}  // namespace

Result<std::string> load_document_file(const std::filesystem::path& path) {
    // Opened first and judged on the descriptor: a FIFO neither blocks the open nor the reads,
    // and what is read is what was judged.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return could_not_read(errno);
    Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return could_not_read(errno);
    if (!S_ISREG(st.st_mode)) return fail(std::string(k_not_a_file));
    if (std::uint64_t(st.st_size) > k_max_document_bytes) return fail(std::string(k_pdf_too_big));
    std::string out;
    out.resize(std::size_t(st.st_size) + 1);
    std::size_t filled = 0;
    while (filled <= k_max_document_bytes) {
        if (filled == out.size()) out.resize(std::min(out.size() * 2, k_max_document_bytes + 1));
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return could_not_read(errno);
        if (n == 0) break;
        filled += std::size_t(n);
    }
    if (filled > k_max_document_bytes) return fail(std::string(k_pdf_too_big));
    out.resize(filled);
    return out;
}

Result<DocumentText> detect_document_type(std::string_view bytes, std::string_view extension,
                                          const PdfChildRunner& runner) {
    const bool office = extension == "docx" || extension == "xlsx" || extension == "pptx";
    if (bytes.starts_with("%PDF-")) return read_as_pdf(bytes, runner);
    if (bytes.starts_with("PK\x03\x04")) {
        auto read = TRY(read_office_text(bytes, office));
        return DocumentText{std::move(read.format), std::move(read.text)};
    }
    if (bytes.starts_with("\xD0\xCF\x11\xE0")) {
        if (office) return fail(std::string(k_pdf_password));
        if (extension == "doc" || extension == "xls" || extension == "ppt") return fail(std::string(k_old_office_format));
        return fail(std::string(k_binary_file));
    }
    if (extension == "pdf") return read_as_pdf(bytes, runner);
    return read_as_text(bytes);
}

bool looks_scanned_pdf(std::string_view pdf_text) {
    for (std::string_view piece : text::split(pdf_text, "\n")) {
        const std::string_view trimmed = text::trim(piece);
        if (trimmed.empty()) continue;
        if (!residue_line(text::ascii_lower(trimmed))) return false;
    }
    return true;
}

}  // namespace brind::docs
