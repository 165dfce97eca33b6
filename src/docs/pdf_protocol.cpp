#include "docs/pdf_protocol.hpp"

#include "platform/json.hpp"

#include <nlohmann/json.hpp>
#include <qpdf/QPDFCryptoProvider.hh>

#include <unistd.h>

#include <cstdlib>

namespace brind::docs {

std::string_view pdf_child_version() { return BRIND_VERSION; }

namespace bj = brind::json;

std::string pdf_page_out_of_range(std::uint32_t start, std::uint32_t total) {
    return "Page " + std::to_string(start) + " does not exist; this PDF only has " + std::to_string(total) +
           (total == 1 ? " page." : " pages.");
}

std::filesystem::path pdf_pages_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = (tmp && *tmp) ? tmp : "/tmp";
    return base / ("brindlemarsh-" + std::to_string(::getuid())) / "pdf-pages";
}

// The digest comes from qpdf's own SHA-256, which the child loads anyway: a crypto library
// of our own would be one more to map and relocate at every start.
std::string pdf_content_key(std::string_view pdf) {
    auto sha = QPDFCryptoProvider::getImpl();
    sha->SHA2_init(256);
    sha->SHA2_update(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    sha->SHA2_finalize();
    const std::string digest = sha->SHA2_digest();
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string key;
    for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        key += k_hex[byte >> 4];
        key += k_hex[byte & 15];
    }
    return key;
}

namespace {

nlohmann::ordered_json meta_json(const PageMeta& meta) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["authors"] = meta.authors;
    m["date"] = meta.date ? nlohmann::ordered_json(*meta.date) : nlohmann::ordered_json(nullptr);
    m["site"] = meta.site ? nlohmann::ordered_json(*meta.site) : nlohmann::ordered_json(nullptr);
    return m;
}

// Compact, UTF-8 kept as it is; any invalid byte (none come from the decoders) is replaced so
// the header can never fail to serialise.
std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::optional<std::string>> optional_text(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* v = bj::member(object, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::nullopt;
    return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

std::string encode_text_answer(const PdfTextResult& result) {
    nlohmann::ordered_json header = nlohmann::ordered_json::array();
    header.push_back(result.title ? nlohmann::ordered_json(*result.title) : nlohmann::ordered_json(nullptr));
    header.push_back(meta_json(result.meta));
    std::string out = "T" + compact(header);
    out += '\n';
    out += result.text;
    return out;
}

std::string encode_pages_answer(const PdfPages& pages) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["start_page"] = pages.start_page;
    p["end_page"] = pages.end_page;
    p["total_pages"] = pages.total_pages;
    p["images"] = pages.images;
    return "T" + compact(p);
}

std::string encode_failure_answer(std::string_view message) { return "E" + std::string(message); }

std::optional<PdfTextResult> decode_text_payload(std::string_view payload) {
    const std::size_t line_end = payload.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    auto header = bj::parse_strict(payload.substr(0, line_end));
    if (!header || !header->is_array() || header->size() != 2) return std::nullopt;
    const nlohmann::json& title = (*header)[0];
    const nlohmann::json& meta = (*header)[1];
    if (!(title.is_null() || title.is_string()) || !meta.is_object()) return std::nullopt;
    PdfTextResult out;
    if (title.is_string()) out.title = title.get<std::string>();
    const nlohmann::json* authors = bj::member(meta, "authors");
    if (!authors) return std::nullopt;
    auto list = bj::read_string_list(*authors);
    if (!list) return std::nullopt;
    out.meta.authors = std::move(*list);
    auto date = optional_text(meta, "date");
    auto site = optional_text(meta, "site");
    if (!date || !site) return std::nullopt;
    out.meta.date = std::move(*date);
    out.meta.site = std::move(*site);
    out.text = std::string(payload.substr(line_end + 1));
    return out;
}

std::optional<PdfPages> decode_pages_payload(std::string_view payload) {
    auto value = bj::parse_strict(payload);
    if (!value || !value->is_object()) return std::nullopt;
    PdfPages out;
    auto number = [&](std::string_view key, std::uint32_t& into) {
        const nlohmann::json* v = bj::member(*value, key);
        if (!v) return false;
        auto n = bj::read_u32(*v);
        if (!n) return false;
        into = *n;
        return true;
    };
    if (!number("start_page", out.start_page) || !number("end_page", out.end_page) ||
        !number("total_pages", out.total_pages))
        return std::nullopt;
    const nlohmann::json* images = bj::member(*value, "images");
    if (!images) return std::nullopt;
    auto list = bj::read_string_list(*images);
    if (!list) return std::nullopt;
    out.images = std::move(*list);
    return out;
}

}  // namespace brind::docs
