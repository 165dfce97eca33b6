#include "docs/office_text.hpp"

#include "platform/text.hpp"
#include "platform/zip_reader.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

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
    std::uint64_t unpack_allowance;
    std::uint64_t part_unpack_cap;
    std::uint64_t text_budget;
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
    const std::uint64_t limit = std::min(archive.unpack_allowance, archive.part_unpack_cap);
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

// The attributes of one element start, as libxml2's SAX2 interface passes them.
class XmlAttributes {
public:
    XmlAttributes(const xmlChar** attributes, int count) : attributes_(attributes), count_(count) {}
    // The value of the attribute whose full name is `name`.
    std::optional<std::string> get(std::string_view name) const {
        for (int i = 0; i < count_; ++i) {
            const xmlChar* const* a = attributes_ + 5 * i;
            const std::string_view local(reinterpret_cast<const char*>(a[0]));
            const bool matches = a[1] ? name.size() == std::strlen(reinterpret_cast<const char*>(a[1])) + 1 + local.size() &&
                                            name.starts_with(reinterpret_cast<const char*>(a[1])) &&
                                            name[name.size() - local.size() - 1] == ':' && name.ends_with(local)
                                      : name == local;
            if (matches) return std::string(reinterpret_cast<const char*>(a[3]), reinterpret_cast<const char*>(a[4]));
        }
        return std::nullopt;
    }

private:
    const xmlChar** attributes_;
    int count_;
};

// What a walk hears of the part: element starts (an empty element is a start and an end),
// element ends, and text with its references already resolved.
struct XmlHandler {
    virtual ~XmlHandler() = default;
    virtual Result<void> start(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual Result<void> end(std::string_view name) = 0;
    virtual void text(std::string_view characters) = 0;
};

struct SaxWalk {
    XmlHandler* handler;
    xmlParserCtxtPtr ctxt = nullptr;
    std::optional<Error> failure;

    void stop_with(Error e) {
        if (!failure) failure = std::move(e);
        xmlStopParser(ctxt);
    }
};

// Element names compare by the part after the first colon: namespace prefixes make no
// difference, declared or not.
std::string_view local_name(const xmlChar* localname) {
    std::string_view s(reinterpret_cast<const char*>(localname));
    const auto colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

SaxWalk* walk_of(void* user) { return static_cast<SaxWalk*>(static_cast<xmlParserCtxtPtr>(user)->_private); }

void sax_start(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
               int nb_attributes, int, const xmlChar** attributes) {
    auto* walk = walk_of(user);
    if (walk->failure) return;
    if (auto r = walk->handler->start(local_name(localname), XmlAttributes(attributes, nb_attributes)); !r)
        walk->stop_with(std::move(r).error());
}

void sax_end(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    auto* walk = walk_of(user);
    if (walk->failure) return;
    if (auto r = walk->handler->end(local_name(localname)); !r) walk->stop_with(std::move(r).error());
}

void sax_text(void* user, const xmlChar* characters, int length) {
    auto* walk = walk_of(user);
    if (walk->failure) return;
    walk->handler->text(std::string_view(reinterpret_cast<const char*>(characters), std::size_t(length)));
}

void sax_quiet(void*, xmlErrorPtr) {}
void sax_cdata(void*, const xmlChar*, int) {}

// A document type or an entity declaration fails the part where libxml2 meets it, whatever the
// part's encoding: Office parts never carry one, and stopping here keeps entities from ever
// being expanded.
void sax_refuse_subset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    walk_of(user)->stop_with(damaged().error());
}
void sax_refuse_entity(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    walk_of(user)->stop_with(damaged().error());
}

// The first bytes of a part in UTF-16 or UTF-32 without a byte-order mark: a zero byte beside
// the opening "<". Office writes its parts in UTF-8.
bool starts_without_byte_order_mark_in_wide_encoding(std::string_view part) {
    return part.size() >= 2 && (part[0] == '\0' || part[1] == '\0');
}

// Walks `part` with libxml2's SAX2 parser over the buffer in memory (its streaming reader feeds
// the parser in small pushes and takes quadratic time over one long comment or text): no
// network, no DTD, no entity substitution, and libxml2's own limits on amplification kept. A
// part with a document type is refused twice: by its bytes before libxml2 sees it, and by the
// parser when it meets the declaration in whatever encoding the part is in. Malformed markup, a
// character reference to zero, an undeclared entity and a part in a wide encoding without a
// byte-order mark are errors.
Result<void> walk_xml(std::string_view part, XmlHandler& handler) {
    // An empty part holds nothing (libxml2 would call it an empty document).
    if (part.empty()) return {};
    if (starts_without_byte_order_mark_in_wide_encoding(part)) return damaged();
    if (part.find("<!DOCTYPE") != std::string_view::npos) return damaged();
    if (part.size() > std::size_t(std::numeric_limits<int>::max())) return damaged();
    init_libxml2();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return damaged();
    struct Free {
        xmlParserCtxtPtr c;
        ~Free() {
            if (c->myDoc) xmlFreeDoc(c->myDoc);
            xmlFreeParserCtxt(c);
        }
    } free_ctxt{ctxt};
    // Only what the walk needs: no document is built, no entity is looked up beyond the five
    // that XML predefines.
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = sax_start;
    sax.endElementNs = sax_end;
    sax.characters = sax_text;
    sax.ignorableWhitespace = sax_text;
    sax.cdataBlock = sax_cdata;  // CDATA sections add nothing
    sax.serror = sax_quiet;
    sax.internalSubset = sax_refuse_subset;
    sax.externalSubset = sax_refuse_subset;
    sax.entityDecl = sax_refuse_entity;
    std::memcpy(ctxt->sax, &sax, sizeof sax);
    SaxWalk walk{&handler, ctxt};
    // The callbacks get the context itself and find the walk beside it.
    ctxt->userData = ctxt;
    ctxt->_private = &walk;
    // Read in place: libxml2 neither copies the part nor shifts it as parsing moves on.
    xmlCtxtReadMemory(ctxt, part.data(), int(part.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                          XML_PARSE_IGNORE_ENC);
    const int status = ctxt->wellFormed ? 0 : -1;
    if (walk.failure) return fail(std::move(*walk.failure));
    if (status != 0 || !ctxt->wellFormed) return damaged();
    return {};
}

// What one unit costs of the text budget: its text and the line feed that joins it, and never
// less than a small fixed amount, so a part of empty units cannot make a great many of them.
constexpr std::uint64_t k_least_unit_cost = 32;
std::uint64_t unit_cost(std::size_t text_size) { return std::max<std::uint64_t>(text_size + 1, k_least_unit_cost); }

// Paragraphs of Word and slides (unit "p"), shared strings of a workbook (unit "si"), each
// charged to the call's budget as it is made. One buffer serves the whole walk, so a unit nested
// in another (a text box inside a paragraph) carries the outer text gathered so far.
struct TextUnits final : XmlHandler {
    std::string_view unit;
    std::uint64_t& budget;
    std::vector<std::string> units;
    std::string buffer;
    bool in_text = false;
    // Inside a tab-stop list a `tab` is a stop, not a tab character.
    int tab_stop_lists = 0;

    TextUnits(std::string_view u, std::uint64_t& b) : unit(u), budget(b) {}

    Result<void> start(std::string_view name, const XmlAttributes&) override {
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
        if (name == unit) {
            TRY(charge_text_budget(budget, unit_cost(buffer.size())));
            units.push_back(std::exchange(buffer, {}));
        }
        return {};
    }
    void text(std::string_view characters) override {
        if (in_text) buffer.append(characters);
    }
};

Result<std::vector<std::string>> collect_text_units(std::string_view part, std::string_view unit,
                                                    std::uint64_t& budget) {
    TextUnits walk(unit, budget);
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

    Result<void> start(std::string_view name, const XmlAttributes& attributes) override {
        if (name == "row") {
            cells.clear();
        } else if (name == "c") {
            const auto r = attributes.get("r");
            cell_column = r ? column_of(*r) : std::nullopt;
            cell_type = attributes.get("t").value_or("");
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

Result<OfficeText> read_word(const std::string& body, OfficeArchive& archive) {
    auto paragraphs = TRY(collect_text_units(body, "p", archive.text_budget));
    return OfficeText{"docx", text::join(paragraphs, "\n")};
}

Result<OfficeText> read_workbook(const std::vector<NumberedPart>& sheets, OfficeArchive& archive) {
    std::vector<std::string> shared;
    if (auto table = TRY(read_part_text(archive, "xl/sharedStrings.xml")))
        shared = TRY(collect_text_units(*table, "si", archive.text_budget));
    std::vector<std::string> lines;
    for (const auto& sheet : sheets) {
        lines.push_back("Sheet " + std::to_string(sheet.number));
        TRY(charge_text_budget(archive.text_budget, lines.back().size() + 1));
        auto part = TRY(read_part_text(archive, sheet.name));
        if (part) TRY(sheet_to_lines(*part, shared, archive.text_budget, lines));
    }
    return OfficeText{"xlsx", text::join(lines, "\n")};
}

Result<OfficeText> read_deck(const std::vector<NumberedPart>& slides, OfficeArchive& archive) {
    std::vector<std::string> lines;
    for (const auto& slide : slides) {
        lines.push_back("Slide " + std::to_string(slide.number) + ":");
        TRY(charge_text_budget(archive.text_budget, lines.back().size() + 1));
        auto part = TRY(read_part_text(archive, slide.name));
        if (!part) continue;
        auto paragraphs = TRY(collect_text_units(*part, "p", archive.text_budget));
        std::move(paragraphs.begin(), paragraphs.end(), std::back_inserter(lines));
    }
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

Result<OfficeText> read_office_text(std::string_view bytes, bool office_extension, const OfficeLimits& limits) {
    auto zip = zip::ZipReader::open(bytes);
    if (!zip) return damaged();
    OfficeArchive archive{std::move(*zip), limits.unpack_allowance, limits.part_unpack_cap, limits.text_budget};
    const auto sheets = list_numbered_parts(archive.zip.names(), "xl/worksheets/", "sheet");
    const auto slides = list_numbered_parts(archive.zip.names(), "ppt/slides/", "slide");
    if (auto body = TRY(read_part_text(archive, "word/document.xml"))) return read_word(*body, archive);
    if (!sheets.empty()) return read_workbook(sheets, archive);
    if (!slides.empty()) return read_deck(slides, archive);
    return fail(std::string(office_extension ? k_office_damaged : k_binary_file));
}

}  // namespace brind::docs
