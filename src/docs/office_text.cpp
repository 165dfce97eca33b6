#include "docs/office_text.hpp"

#include "platform/text.hpp"
#include "platform/zip_reader.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace brind::docs {
namespace {

// One archive of one call, with what it may still unpack and how much text it may still make.
struct OfficeArchive {
    zip::ZipReader zip;
    std::uint64_t unpack_allowance = k_unpack_allowance;
    std::uint64_t text_budget = k_office_text_budget;
};

std::unexpected<Error> damaged() { return fail(std::string(k_office_damaged)); }
std::unexpected<Error> too_large() { return fail(std::string(k_office_too_large)); }

Result<void> charge_text_budget(std::uint64_t& budget, std::uint64_t amount) {
    if (budget < amount) return too_large();
    budget -= amount;
    return {};
}

// The part's text, nothing for an absent entry. What comes out is counted, not what the
// headers declare, and inflating stops one byte past the limit.
Result<std::optional<std::string>> read_part_text(OfficeArchive& archive, std::string_view name) {
    const auto index = archive.zip.find(name);
    if (!index) return std::optional<std::string>{};
    const std::uint64_t limit = std::min(archive.unpack_allowance, k_part_unpack_cap);
    auto bytes = archive.zip.read(*index, std::size_t(limit) + 1);
    if (!bytes) return damaged();
    if (bytes->size() > limit) return too_large();
    archive.unpack_allowance -= bytes->size();
    if (text::is_valid_utf8(*bytes)) return std::optional<std::string>(std::move(*bytes));
    return std::optional<std::string>(text::lossy_utf8(*bytes));
}

void init_libxml2() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The part after the first colon of an element name: namespace prefixes make no difference,
// declared or not.
std::string_view local_name(const xmlChar* name) {
    std::string_view s(name ? reinterpret_cast<const char*>(name) : "");
    const auto colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// What a walk hears of the part: element starts (an empty element is a start and an end),
// element ends, and text with its references already resolved.
struct XmlHandler {
    virtual ~XmlHandler() = default;
    virtual Result<void> start(std::string_view name, xmlTextReaderPtr reader) = 0;
    virtual Result<void> end(std::string_view name) = 0;
    virtual void text(std::string_view characters) = 0;
};

// Walks `part` with libxml2's streaming reader: no network, no DTD, no entity substitution,
// and parts up to the part cap. A part with a document type is refused before libxml2 sees
// it: Office parts never carry one, and with huge parts allowed libxml2 no longer limits how
// far entities may expand. Malformed markup, a character reference to zero and an undeclared
// entity are errors.
Result<void> walk_xml(std::string_view part, XmlHandler& handler) {
    // An empty part holds nothing (libxml2 would call it an empty document).
    if (part.empty()) return {};
    if (part.find("<!DOCTYPE") != std::string_view::npos) return damaged();
    if (part.size() > std::size_t(std::numeric_limits<int>::max())) return damaged();
    init_libxml2();
    const int options = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                        XML_PARSE_IGNORE_ENC;
    xmlTextReaderPtr reader = xmlReaderForMemory(part.data(), int(part.size()), nullptr, "UTF-8", options);
    if (!reader) return damaged();
    struct Free {
        xmlTextReaderPtr r;
        ~Free() { xmlFreeTextReader(r); }
    } free_reader{reader};
    int status;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        switch (xmlTextReaderNodeType(reader)) {
        case XML_READER_TYPE_ELEMENT: {
            const std::string_view name = local_name(xmlTextReaderConstLocalName(reader));
            const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
            if (auto r = handler.start(name, reader); !r) return r;
            if (empty)
                if (auto r = handler.end(name); !r) return r;
            break;
        }
        case XML_READER_TYPE_END_ELEMENT:
            if (auto r = handler.end(local_name(xmlTextReaderConstLocalName(reader))); !r) return r;
            break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
            const xmlChar* value = xmlTextReaderConstValue(reader);
            if (value) handler.text(reinterpret_cast<const char*>(value));
            break;
        }
        default:  // CDATA, comments, processing instructions add nothing
            break;
        }
    }
    if (status != 0) return damaged();
    return {};
}

// Paragraphs of Word and slides (unit "p"), shared strings of a workbook (unit "si"). One
// buffer serves the whole walk, so a unit nested in another (a text box inside a paragraph)
// carries the outer text gathered so far.
struct TextUnits final : XmlHandler {
    std::string_view unit;
    std::vector<std::string> units;
    std::string buffer;
    bool in_text = false;
    // Inside a tab-stop list a `tab` is a stop, not a tab character.
    int tab_stop_lists = 0;

    explicit TextUnits(std::string_view u) : unit(u) {}

    Result<void> start(std::string_view name, xmlTextReaderPtr) override {
        if (name == "tab") {
            if (tab_stop_lists == 0) buffer.push_back('\t');
        } else if (name == "br") {
            buffer.push_back('\n');
        } else if (name == "t") {
            in_text = true;
        } else if (name == "tabs" || name == "tabLst") {
            ++tab_stop_lists;
        }
        return {};
    }
    Result<void> end(std::string_view name) override {
        if (name == "t") in_text = false;
        if ((name == "tabs" || name == "tabLst") && tab_stop_lists > 0) --tab_stop_lists;
        if (name == unit) units.push_back(std::exchange(buffer, {}));
        return {};
    }
    void text(std::string_view characters) override {
        if (in_text) buffer.append(characters);
    }
};

Result<std::vector<std::string>> collect_text_units(std::string_view part, std::string_view unit) {
    TextUnits walk(unit);
    TRY(walk_xml(part, walk));
    return std::move(walk.units);
}

// The zero-based column of a cell reference ("C7" is 2), or nothing beyond XFD or without
// letters. The row number is not read.
std::optional<std::size_t> column_of(std::string_view reference) {
    constexpr std::uint64_t k_columns = 16'384;
    std::uint64_t value = 0;
    std::size_t letters = 0;
    for (char c : reference) {
        if (!text::is_ascii_letter(c)) break;
        const std::uint64_t digit = std::uint64_t((c | 0x20) - 'a' + 1);
        value = value > (std::numeric_limits<std::uint64_t>::max() - digit) / 26
                    ? std::numeric_limits<std::uint64_t>::max()
                    : value * 26 + digit;
        ++letters;
    }
    if (letters == 0 || value - 1 >= k_columns) return std::nullopt;
    return std::size_t(value - 1);
}

// An unsigned decimal with one optional leading "+" and nothing else.
std::optional<std::uint64_t> plain_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::string> attribute(xmlTextReaderPtr reader, const char* name) {
    xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

// One worksheet as lines of comma-joined cells: values (`v`) and inline text (`t`) are taken,
// formulas never; gaps between columns show as empty fields. Every stored cell and every row
// is charged to the call's budget as it is made, so an oversized sheet stops early.
struct SheetRows final : XmlHandler {
    const std::vector<std::string>& shared;
    std::uint64_t& budget;
    std::vector<std::string>& lines;
    std::vector<std::string> cells;
    std::string cell_text;
    std::string cell_type;
    std::optional<std::size_t> cell_column;
    bool capture = false;

    SheetRows(const std::vector<std::string>& s, std::uint64_t& b, std::vector<std::string>& out)
        : shared(s), budget(b), lines(out) {}

    Result<void> start(std::string_view name, xmlTextReaderPtr reader) override {
        if (name == "row") {
            cells.clear();
        } else if (name == "c") {
            const auto r = attribute(reader, "r");
            cell_column = r ? column_of(*r) : std::nullopt;
            cell_type = attribute(reader, "t").value_or("");
            cell_text.clear();
        } else if (name == "v" || name == "t") {
            capture = true;
        }
        return {};
    }
    Result<void> end(std::string_view name) override {
        if (name == "v" || name == "t") {
            capture = false;
        } else if (name == "c") {
            return store_cell();
        } else if (name == "row" && !cells.empty()) {
            TRY(charge_text_budget(budget, 1));
            lines.push_back(text::join(cells, ","));
            cells.clear();
        }
        return {};
    }
    void text(std::string_view characters) override {
        if (capture) cell_text.append(characters);
    }

    Result<void> store_cell() {
        const std::string* value = &cell_text;
        if (cell_type == "s") {
            const auto index = plain_unsigned(cell_text);
            if (!index || *index >= shared.size()) return {};
            value = &shared[std::size_t(*index)];
        }
        if (value->empty()) return {};
        const std::size_t position = cell_column.value_or(cells.size());
        const std::size_t new_slots = position + 1 > cells.size() ? position + 1 - cells.size() : 0;
        TRY(charge_text_budget(budget, value->size() + new_slots));
        if (cells.size() < position + 1) cells.resize(position + 1);
        cells[position] = *value;
        return {};
    }
};

Result<void> sheet_to_lines(std::string_view part, const std::vector<std::string>& shared, std::uint64_t& budget,
                            std::vector<std::string>& lines) {
    SheetRows walk(shared, budget, lines);
    return walk_xml(part, walk);
}

std::uint64_t joined_cost(const std::vector<std::string>& lines) {
    std::uint64_t sum = 0;
    for (const auto& line : lines) sum += line.size() + 1;
    return sum;
}

Result<OfficeText> read_word(const std::string& body, OfficeArchive& archive) {
    auto paragraphs = TRY(collect_text_units(body, "p"));
    TRY(charge_text_budget(archive.text_budget, joined_cost(paragraphs)));
    return OfficeText{"docx", text::join(paragraphs, "\n")};
}

Result<OfficeText> read_workbook(const std::vector<NumberedPart>& sheets, OfficeArchive& archive) {
    std::vector<std::string> shared;
    if (auto table = TRY(read_part_text(archive, "xl/sharedStrings.xml")))
        shared = TRY(collect_text_units(*table, "si"));
    std::vector<std::string> lines;
    for (const auto& sheet : sheets) {
        lines.push_back("Sheet " + std::to_string(sheet.number));
        auto part = TRY(read_part_text(archive, sheet.name));
        if (part) TRY(sheet_to_lines(*part, shared, archive.text_budget, lines));
    }
    return OfficeText{"xlsx", text::join(lines, "\n")};
}

Result<OfficeText> read_deck(const std::vector<NumberedPart>& slides, OfficeArchive& archive) {
    std::vector<std::string> lines;
    for (const auto& slide : slides) {
        lines.push_back("Slide " + std::to_string(slide.number) + ":");
        auto part = TRY(read_part_text(archive, slide.name));
        if (!part) continue;
        auto paragraphs = TRY(collect_text_units(*part, "p"));
        std::move(paragraphs.begin(), paragraphs.end(), std::back_inserter(lines));
    }
    TRY(charge_text_budget(archive.text_budget, joined_cost(lines)));
    return OfficeText{"pptx", text::join(lines, "\n")};
}

}  // namespace

std::vector<NumberedPart> list_numbered_parts(const std::vector<std::string>& names, std::string_view folder,
                                              std::string_view stem) {
    std::vector<NumberedPart> parts;
    for (const auto& name : names) {
        std::string_view s = name;
        if (!s.starts_with(folder)) continue;
        s.remove_prefix(folder.size());
        if (!s.starts_with(stem) || !s.ends_with(".xml")) continue;
        s = s.substr(stem.size(), s.size() - stem.size() - 4);
        const auto number = plain_unsigned(s);
        if (!number || *number > std::numeric_limits<std::uint32_t>::max()) continue;
        parts.push_back({std::uint32_t(*number), name});
    }
    std::sort(parts.begin(), parts.end(), [](const NumberedPart& a, const NumberedPart& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    return parts;
}

Result<OfficeText> read_office_text(std::string_view bytes, bool office_extension) {
    auto zip = zip::ZipReader::open(bytes);
    if (!zip) return damaged();
    OfficeArchive archive{std::move(*zip)};
    const auto sheets = list_numbered_parts(archive.zip.names(), "xl/worksheets/", "sheet");
    const auto slides = list_numbered_parts(archive.zip.names(), "ppt/slides/", "slide");
    if (auto body = TRY(read_part_text(archive, "word/document.xml"))) return read_word(*body, archive);
    if (!sheets.empty()) return read_workbook(sheets, archive);
    if (!slides.empty()) return read_deck(slides, archive);
    return fail(std::string(office_extension ? k_office_damaged : k_binary_file));
}

}  // namespace brind::docs
