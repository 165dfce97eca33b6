#include "docs/office_text.hpp"

#include "docs/office_xml.hpp"
#include "platform/text.hpp"
#include "platform/zip_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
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

// What one unit costs of the text budget: its text and the line feed that joins it, and never
// less than a small fixed amount, so a part of empty units cannot make a great many of them.
constexpr std::uint64_t k_least_unit_cost = 32;
std::uint64_t unit_cost(std::size_t text_size) { return std::max<std::uint64_t>(text_size + 1, k_least_unit_cost); }

// Lines joined by line feeds, written straight into one string.
struct Lines {
    std::string text;
    std::size_t count = 0;
    void begin() {
        if (count++ > 0) text.push_back('\n');
    }
    struct Mark {
        std::size_t size, count;
    };
    Mark mark() const { return {text.size(), count}; }
    void rewind(Mark m) {
        text.resize(m.size);
        count = m.count;
    }
};

// Paragraphs of Word and slides (unit "p"), shared strings of a workbook (unit "si"), each a
// line of `lines`, charged to the call's budget as it is made. The text goes straight into the
// line being gathered, so a unit nested in another (a text box inside a paragraph) carries the
// outer text gathered so far; text after the last unit belongs to none and is dropped.
struct TextUnits final : XmlHandler {
    std::string_view unit;
    std::uint64_t& budget;
    const std::uint64_t budget_at_start;
    Lines& lines;
    const Lines::Mark lines_at_start;
    // Where each unit starts and ends in lines.text, when asked for.
    std::vector<std::pair<std::size_t, std::size_t>>* spans;
    const std::size_t spans_at_start;
    Lines::Mark before_line{};  // before the line being gathered
    std::size_t line_start = 0;
    bool in_text = false;
    // Inside a tab-stop list a `tab` is a stop, not a tab character.
    int tab_stop_lists = 0;

    TextUnits(std::string_view u, std::uint64_t& b, Lines& l, std::vector<std::pair<std::size_t, std::size_t>>* s)
        : unit(u), budget(b), budget_at_start(b), lines(l), lines_at_start(l.mark()), spans(s),
          spans_at_start(s ? s->size() : 0) {
        open_line();
    }

    void open_line() {
        before_line = lines.mark();
        lines.begin();
        line_start = lines.text.size();
    }
    void finish() { lines.rewind(before_line); }

    Result<void> start(std::string_view name, const XmlAttributes&) override {
        if (name == "tab") {
            if (tab_stop_lists == 0) lines.text.push_back('\t');
        } else if (name == "br") {
            lines.text.push_back('\n');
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
            TRY(charge_text_budget(budget, unit_cost(lines.text.size() - line_start)));
            if (spans) spans->emplace_back(line_start, lines.text.size());
            open_line();
        }
        return {};
    }
    void text(std::string_view characters) override {
        if (in_text) lines.text.append(characters);
    }
    void restart() override {
        budget = budget_at_start;
        lines.rewind(lines_at_start);
        if (spans) spans->resize(spans_at_start);
        in_text = false;
        tab_stop_lists = 0;
        open_line();
    }
};

// The part's units as lines of `lines`, and where each one lies in it when `spans` is given.
Result<void> collect_text_units(std::string_view part, std::string_view unit, std::uint64_t& budget, Lines& lines,
                                std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr) {
    TextUnits walk(unit, budget, lines, spans);
    TRY(walk_xml(part, walk));
    walk.finish();
    return {};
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
    const std::vector<std::string_view>& shared;
    std::uint64_t& budget;
    const std::uint64_t budget_at_start;
    Lines& lines;
    const Lines::Mark lines_at_start;
    std::vector<std::string> cells;
    std::string cell_text;
    std::string cell_type;
    std::optional<std::size_t> cell_column;
    bool capture = false;

    SheetRows(const std::vector<std::string_view>& s, std::uint64_t& b, Lines& out)
        : shared(s), budget(b), budget_at_start(b), lines(out), lines_at_start(out.mark()) {}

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
            lines.begin();
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i > 0) lines.text.push_back(',');
                lines.text += cells[i];
            }
            cells.clear();
        }
        return {};
    }
    void text(std::string_view characters) override {
        if (capture) cell_text.append(characters);
    }
    void restart() override {
        budget = budget_at_start;
        lines.rewind(lines_at_start);
        cells.clear();
        cell_text.clear();
        cell_type.clear();
        cell_column.reset();
        capture = false;
    }

    Result<void> store_cell() {
        std::string_view value = cell_text;
        if (cell_type == "s") {
            const auto index = plain_unsigned(cell_text);
            if (!index || *index >= shared.size()) return {};
            value = shared[std::size_t(*index)];
        }
        if (value.empty()) return {};
        const std::size_t position = cell_column.value_or(cells.size());
        const std::size_t new_slots = position + 1 > cells.size() ? position + 1 - cells.size() : 0;
        TRY(charge_text_budget(budget, value.size() + new_slots));
        if (cells.size() < position + 1) cells.resize(position + 1);
        cells[position] = value;
        return {};
    }
};

Result<OfficeText> read_word(std::string_view body, OfficeArchive& archive) {
    Lines paragraphs;
    TRY(collect_text_units(body, "p", archive.text_budget, paragraphs));
    return OfficeText{"docx", std::move(paragraphs.text)};
}

// A heading line ("Sheet 3", "Slide 2:"), charged with its line feed.
Result<void> add_heading(Lines& lines, std::string heading, std::uint64_t& budget) {
    lines.begin();
    lines.text += heading;
    return charge_text_budget(budget, heading.size() + 1);
}

Result<OfficeText> read_workbook(const std::vector<NumberedPart>& sheets, OfficeArchive& archive) {
    Lines table;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::string_view> shared;
    if (auto part = TRY(read_part_text(archive, "xl/sharedStrings.xml"))) {
        TRY(collect_text_units(*part, "si", archive.text_budget, table, &spans));
        shared.reserve(spans.size());
        for (const auto& [from, to] : spans) shared.push_back(std::string_view(table.text).substr(from, to - from));
    }
    Lines lines;
    for (const auto& sheet : sheets) {
        TRY(add_heading(lines, "Sheet " + std::to_string(sheet.number), archive.text_budget));
        auto part = TRY(read_part_text(archive, sheet.name));
        if (!part) continue;
        SheetRows walk(shared, archive.text_budget, lines);
        TRY(walk_xml(*part, walk));
    }
    return OfficeText{"xlsx", std::move(lines.text)};
}

Result<OfficeText> read_deck(const std::vector<NumberedPart>& slides, OfficeArchive& archive) {
    Lines lines;
    for (const auto& slide : slides) {
        TRY(add_heading(lines, "Slide " + std::to_string(slide.number) + ":", archive.text_budget));
        auto part = TRY(read_part_text(archive, slide.name));
        if (part) TRY(collect_text_units(*part, "p", archive.text_budget, lines));
    }
    return OfficeText{"pptx", std::move(lines.text)};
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
