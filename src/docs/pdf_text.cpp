#include "docs/pdf_text.hpp"

#include "docs/pdf_objects.hpp"
#include "platform/text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

namespace brind::docs {

std::optional<std::string> decode_pdf_text_string(std::string_view bytes) {
    std::string out;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        const std::size_t units = (bytes.size() - 2) / 2;
        auto unit = [&](std::size_t i) {
            return char32_t((static_cast<unsigned char>(bytes[2 + 2 * i]) << 8) |
                            static_cast<unsigned char>(bytes[3 + 2 * i]));
        };
        for (std::size_t i = 0; i < units; ++i) {
            char32_t u = unit(i);
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
                char32_t low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : u);
        }
    } else if (text::is_valid_utf8(bytes)) {
        out = std::string(bytes);
    } else {
        for (char c : bytes)
            text::append_utf8(out, static_cast<unsigned char>(c));
    }
    std::string_view trimmed = text::trim(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void append_utf16_as_utf8(std::string& out, std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u < 0xD800 || u > 0xDFFF) {
            text::append_utf8(out, u);
            continue;
        }
        if (u > 0xDBFF || i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return;
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
        ++i;
    }
}

std::optional<std::string> pdf_date_from_creation(std::string_view value) {
    if (value.starts_with("D:")) value.remove_prefix(2);
    if (value.size() < 8) return std::nullopt;
    for (int i = 0; i < 8; ++i)
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
    return std::string(value.substr(0, 4)) + "-" + std::string(value.substr(4, 2)) + "-" +
           std::string(value.substr(6, 2));
}

std::vector<std::string> split_pdf_authors(std::string_view value) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t end = value.find(';', at);
        if (end == std::string_view::npos) end = value.size();
        std::string_view piece = text::trim(value.substr(at, end - at));
        if (!piece.empty()) out.emplace_back(piece);
        at = end + 1;
    }
    return out;
}

namespace {

void ignore_poppler_message(const std::string&, void*) {}

// Whole-document plain text in page order; the extractor ends each page with a form feed,
// as pdftotext does. A text that passes the limit is not kept past it: only whether it held
// anything but white space still matters then.
Result<std::string> extract_plain_text(const std::string& pdf) {
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    if (pdf.empty() || pdf.size() > std::size_t(std::numeric_limits<int>::max())) return fail(std::string(k_pdf_damaged));
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    if (!doc) return fail(std::string(k_pdf_damaged));
    if (doc->is_locked()) return fail(std::string(k_pdf_password));
    const int pages = doc->pages();
    if (pages <= 0) return fail(std::string(k_pdf_damaged));
    std::string text;
    bool overflowed = false;
    bool any_text = false;
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (page) {
            const poppler::ustring units = page->text();
            const std::size_t before = text.size();
            append_utf16_as_utf8(text, std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
            if (!any_text && !text::trim(std::string_view(text).substr(before)).empty()) any_text = true;
        }
        if (text.size() > k_pdf_text_limit) {
            if (any_text) return fail(std::string(k_pdf_unpacked_too_large));
            overflowed = true;
            text.clear();
        }
    }
    if (!any_text) return fail(std::string(k_pdf_no_text));
    if (overflowed) return fail(std::string(k_pdf_unpacked_too_large));
    return text;
}

PageMeta read_meta(const std::string& pdf, std::optional<std::string>& title) {
    PageMeta meta;
    try {
        auto doc = load_qpdf(pdf);
        if (!doc) return meta;
        QPDFObjectHandle info = (*doc)->qpdf.getTrailer().getKey("/Info");
        if (!info.isDictionary()) return meta;
        if (auto author = pdf_info_text(info, "/Author")) meta.authors = split_pdf_authors(*author);
        if (auto created = pdf_info_text(info, "/CreationDate")) meta.date = pdf_date_from_creation(*created);
        title = pdf_info_text(info, "/Title");
    } catch (...) {
        title.reset();
        return PageMeta{};
    }
    return meta;
}

}  // namespace

std::optional<std::string> pdf_info_text(QPDFObjectHandle info, std::string_view key) {
    QPDFObjectHandle value = info.getKey(std::string(key));
    if (!value.isString()) return std::nullopt;
    return decode_pdf_text_string(value.getStringValue());
}

Result<PdfTextResult> extract_pdf_text_and_meta(std::string pdf) {
    Result<std::string> text;
    try {
        text = extract_plain_text(pdf);
    } catch (...) {
        return fail(std::string(k_pdf_damaged));
    }
    if (!text) return std::unexpected(std::move(text).error());
    PdfTextResult out;
    out.text = std::move(*text);
    out.meta = read_meta(pdf, out.title);
    return out;
}

}  // namespace brind::docs
