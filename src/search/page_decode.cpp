#include "search/page_decode.hpp"

#include "platform/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace brind::search {
namespace {

// The Encoding Standard's label table, sorted by label.
constexpr std::pair<std::string_view, std::string_view> k_labels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The ICU converter behind each multi-byte encoding. GBK decodes as gb18030, as the Encoding
// Standard has it; Shift_JIS and EUC-KR are the Windows code pages browsers mean by them.
constexpr std::pair<std::string_view, const char*> k_multi_byte[] = {
    {"GBK", "gb18030"},          {"gb18030", "gb18030"},       {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},        {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
};

// Single-byte encodings read through ICU once per byte value, then by table.
constexpr std::pair<std::string_view, const char*> k_single_byte[] = {
    {"IBM866", "ibm-866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},    {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},    {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},  {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},  {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},            {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
};

template <std::size_t N>
const char* converter_for(const std::pair<std::string_view, const char*> (&table)[N], std::string_view name) {
    for (const auto& [n, c] : table)
        if (n == name) return c;
    return nullptr;
}

struct ConverterDeleter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterDeleter>;

// Writes one U+FFFD for every malformed or unmapped sequence (ICU's own substitute would
// be U+001A for some converters).
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                          UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
    static const UChar k_fffd = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &k_fffd, 1, 0, err);
}

ConverterPtr open_converter(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name, &err));
    if (U_FAILURE(err)) return nullptr;
    ucnv_setToUCallBack(conv.get(), replacement_callback, nullptr, nullptr, nullptr, &err);
    return conv;
}

void append_utf16(std::string& out, const UChar* units, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        text::append_utf8(out, c);  // a lone surrogate becomes U+FFFD
    }
}

std::string decode_multi_byte(std::string_view bytes, const char* name) {
    ConverterPtr conv = open_converter(name);
    if (!conv) return text::lossy_utf8(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::array<UChar, 8192> buffer;
    const char* source = bytes.data();
    const char* end = bytes.data() + bytes.size();
    while (true) {
        UChar* target = buffer.data();
        UErrorCode err = U_ZERO_ERROR;
        ucnv_toUnicode(conv.get(), &target, buffer.data() + buffer.size(), &source, end, nullptr, true, &err);
        append_utf16(out, buffer.data(), static_cast<std::size_t>(target - buffer.data()));
        if (err == U_BUFFER_OVERFLOW_ERROR) continue;
        break;
    }
    return out;
}

// The upper half of a single-byte encoding, each entry the character in UTF-8.
using HighTable = std::array<std::string, 128>;

HighTable build_high_table(std::string_view name, const char* icu_name) {
    HighTable table;
    for (int b = 0x80; b <= 0xFF; ++b) {
        const char byte = static_cast<char>(b);
        std::string c = decode_multi_byte(std::string_view(&byte, 1), icu_name);
        // windows-1252 leaves no byte unmapped: the five ICU lacks are the C1 controls.
        if (c == text::k_replacement_utf8 && name == "windows-1252") {
            c.clear();
            text::append_utf8(c, static_cast<char32_t>(b));
        }
        if (c.empty()) c = text::k_replacement_utf8;
        table[b - 0x80] = std::move(c);
    }
    return table;
}

const HighTable& high_table(std::string_view name, const char* icu_name) {
    static std::mutex mutex;  // guards tables
    static auto* tables = new std::vector<std::pair<std::string, std::unique_ptr<HighTable>>>;
    std::lock_guard lock(mutex);
    for (const auto& [n, t] : *tables)
        if (n == name) return *t;
    tables->emplace_back(std::string(name), std::make_unique<HighTable>(build_high_table(name, icu_name)));
    return *tables->back().second;
}

std::string decode_single_byte(std::string_view bytes, const HighTable& table) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (unsigned char b : bytes) {
        if (b < 0x80) out.push_back(static_cast<char>(b));
        else out += table[b - 0x80];
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char32_t> lead;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            out += text::k_replacement_utf8;
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) lead = unit;
        else text::append_utf8(out, unit);  // a lone trail surrogate becomes U+FFFD
    }
    if (lead || bytes.size() % 2 != 0) out += text::k_replacement_utf8;
    return out;
}

std::string_view trim_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The header's charset parameter: the first piece named charset decides.
std::optional<std::string_view> header_encoding(std::string_view content_type) {
    const auto pieces = text::split(content_type, ";");
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t eq = pieces[i].find('=');
        if (eq == std::string_view::npos) continue;
        if (!text::equals_ci(text::trim(pieces[i].substr(0, eq)), "charset")) continue;
        std::string_view label = text::trim(pieces[i].substr(eq + 1));
        while (!label.empty() && (label.front() == '"' || label.front() == '\'')) label.remove_prefix(1);
        while (!label.empty() && (label.back() == '"' || label.back() == '\'')) label.remove_suffix(1);
        return encoding_for_label(label);
    }
    return std::nullopt;
}

// A charset declaration within the first 1,024 bytes of the markup.
std::optional<std::string_view> markup_encoding(std::string_view body) {
    const std::string head = text::ascii_lower(text::lossy_utf8(body.substr(0, 1024)));
    std::size_t at = head.find("charset");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = text::trim_start(std::string_view(head).substr(at + 7));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = text::trim_start(rest.substr(1));
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size()) {
        const char c = rest[n];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) break;
        ++n;
    }
    if (n == 0) return std::nullopt;
    auto found = encoding_for_label(rest.substr(0, n));
    if (found && (*found == "UTF-16LE" || *found == "UTF-16BE")) return "UTF-8";
    return found;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string key = text::ascii_lower(trim_ascii_space(label));
    const auto* end = std::end(k_labels);
    const auto* it = std::lower_bound(std::begin(k_labels), end, key,
                                      [](const auto& row, const std::string& k) { return row.first < k; });
    if (it == end || it->first != key) return std::nullopt;
    return it->second;
}

std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
    if (encoding == "UTF-8") return text::lossy_utf8(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(text::k_replacement_utf8);
    if (encoding == "x-user-defined") {
        std::string out;
        for (unsigned char b : bytes) text::append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
        return out;
    }
    if (const char* icu = converter_for(k_single_byte, encoding)) return decode_single_byte(bytes, high_table(encoding, icu));
    if (const char* icu = converter_for(k_multi_byte, encoding)) return decode_multi_byte(bytes, icu);
    return text::lossy_utf8(bytes);
}

std::string decode_page_bytes(std::string_view body, std::string_view content_type, bool html) {
    std::optional<std::string_view> encoding = header_encoding(content_type);
    if (!encoding && html) encoding = markup_encoding(body);
    std::string_view chosen = encoding.value_or("UTF-8");
    if (body.size() >= 3 && body.starts_with("\xEF\xBB\xBF")) {
        chosen = "UTF-8";
        body.remove_prefix(3);
    } else if (body.size() >= 2 && body.starts_with("\xFF\xFE")) {
        chosen = "UTF-16LE";
        body.remove_prefix(2);
    } else if (body.size() >= 2 && body.starts_with("\xFE\xFF")) {
        chosen = "UTF-16BE";
        body.remove_prefix(2);
    }
    return decode_with_encoding(body, chosen);
}

}  // namespace brind::search
