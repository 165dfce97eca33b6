#include "docs/pdf_objects.hpp"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>

namespace brind::docs {

Result<std::unique_ptr<LoadedPdf>> load_qpdf(std::string_view pdf) {
    if (pdf.empty()) return fail(std::string(k_pdf_damaged));
    auto doc = std::make_unique<LoadedPdf>();
    doc->bytes = std::string(pdf);
    doc->qpdf.setSuppressWarnings(true);
    try {
        doc->qpdf.processMemoryFile("input.pdf", doc->bytes.data(), doc->bytes.size(), "");
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) return fail(std::string(k_pdf_password));
        return fail(std::string(k_pdf_damaged));
    } catch (...) {
        return fail(std::string(k_pdf_damaged));
    }
    return doc;
}

namespace {

// Keeps the first `limit` bytes that pass through and counts the rest away.
class CappedSink final : public Pipeline {
public:
    explicit CappedSink(std::size_t limit) : Pipeline("capped sink", nullptr), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        if (bytes.size() < limit_) bytes.append(reinterpret_cast<const char*>(data), std::min(len, limit_ - bytes.size()));
    }
    void finish() override {}
    std::string bytes;

private:
    std::size_t limit_;
};

bool accepted_for_decoding(QPDFObjectHandle filter) {
    if (!filter.isName()) return false;
    const std::string name = filter.getName();
    return name == "/FlateDecode" || name == "/LZWDecode" || name == "/ASCII85Decode";
}

}  // namespace

std::optional<std::string> decoded_stream_bytes(QPDFObjectHandle stream, std::size_t limit) {
    if (!stream.isStream()) return std::nullopt;
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    bool any_filter = false;
    if (filter.isArray()) {
        for (int i = 0, n = filter.getArrayNItems(); i < n; ++i) {
            if (!accepted_for_decoding(filter.getArrayItem(i))) return std::nullopt;
            any_filter = true;
        }
    } else if (filter.isName()) {
        if (!accepted_for_decoding(filter)) return std::nullopt;
        any_filter = true;
    }
    CappedSink sink(limit);
    if (!any_filter) {
        if (!stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_none, true)) return std::nullopt;
        return std::move(sink.bytes);
    }
    bool attempted = false;
    if (!stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true) || !attempted) return std::nullopt;
    return std::move(sink.bytes);
}

std::string raw_stream_bytes(QPDFObjectHandle stream) {
    auto buffer = stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace brind::docs
