#pragma once
// The PDF object layer the child's workers share, over qpdf: loading from bytes with the
// empty password, Info strings, and stream contents decoded through the filters we accept.
// Only the PDF child includes this (its objects come from untrusted files).

#include "docs/pdf_protocol.hpp"

// qpdf's smart pointers are std::shared_ptr from version 11 on.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brind::docs {

// A document parsed from bytes it keeps alive beside it.
struct LoadedPdf {
    std::string bytes;
    QPDF qpdf;
};

// The document, decrypted with the empty password when it is encrypted; k_pdf_damaged when it
// does not parse, k_pdf_password when the empty password does not open it.
Result<std::unique_ptr<LoadedPdf>> load_qpdf(std::string_view pdf);

// One text entry of an Info dictionary, decoded and trimmed (decode_pdf_text_string); nothing
// when it is absent, not a string, or empty.
std::optional<std::string> pdf_info_text(QPDFObjectHandle info, std::string_view key);

// The stream's content decoded through its filters, which must all be FlateDecode,
// LZWDecode or ASCII85Decode (with their DecodeParms); a stream without filters gives its raw
// content. At most `limit` bytes are kept (the rest is decoded and dropped), so a stream that
// inflates to gigabytes costs time, never memory. Nothing when a filter is refused or fails.
std::optional<std::string> decoded_stream_bytes(QPDFObjectHandle stream, std::size_t limit);

// The stream's raw (still encoded) content.
std::string raw_stream_bytes(QPDFObjectHandle stream);

}  // namespace brind::docs
