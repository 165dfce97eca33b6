#include "docs/spreadsheet_writer.hpp"

#include "docs/markdown_lines.hpp"
#include "docs/office_package.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace brind::docs {

namespace {

constexpr std::size_t k_max_sheet_name_units = 31;
constexpr std::size_t k_min_column_width = 10;
constexpr std::size_t k_max_column_width = 48;
constexpr std::size_t k_max_key_chars = 60;

struct SheetTable {
    std::string name;
    std::vector<std::vector<std::string>> rows;
};

constexpr std::array<std::string_view, 57> k_formula_function_names = {
    "SUM",      "AVERAGE",     "AVG",        "MIN",     "MAX",     "COUNT",   "COUNTA",     "COUNTBLANK",
    "IF",       "IFS",         "AND",        "OR",      "NOT",     "ROUND",   "ROUNDUP",    "ROUNDDOWN",
    "INT",      "ABS",         "MOD",        "SQRT",    "POWER",   "PRODUCT", "MEDIAN",     "MODE",
    "STDEV",    "VAR",         "SUMIF",      "SUMIFS",  "COUNTIF", "COUNTIFS", "AVERAGEIF", "AVERAGEIFS",
    "IFERROR",  "VLOOKUP",     "HLOOKUP",    "INDEX",   "MATCH",   "LEFT",    "RIGHT",      "MID",
    "LEN",      "TRIM",        "UPPER",      "LOWER",   "CONCAT",  "CONCATENATE", "TEXT",   "TODAY",
    "NOW",      "YEAR",        "MONTH",      "DAY",     "PMT",     "NPV",     "IRR",        "FV",
    "PV",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool names_clash(const std::string& folded, const std::vector<std::string>& taken) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const std::string& name) { return text::simple_case_fold(name) == folded; });
}

// Section 1: every table with its separator line, named by the heading just above it.
std::vector<SheetTable> find_tables(const std::vector<std::string_view>& lines) {
    std::vector<SheetTable> tables;
    std::vector<std::string> taken;
    std::string heading;
    for (std::size_t i = 0; i < lines.size();) {
        if (auto h = parse_heading(lines[i])) {
            heading = inline_plain_text(h->text);
            ++i;
            continue;
        }
        if (!is_table_row_line(lines[i]) || i + 1 >= lines.size() || !is_table_separator(lines[i + 1])) {
            ++i;
            continue;
        }
        SheetTable table;
        table.rows.push_back(split_table_row(lines[i]));
        i += 2;
        while (i < lines.size() && is_table_row_line(lines[i])) table.rows.push_back(split_table_row(lines[i++]));
        const std::string numbered = "Sheet " + std::to_string(tables.size() + 1);
        const std::string wanted = heading.empty() ? numbered : std::exchange(heading, std::string());
        table.name = unique_sheet_name(clean_sheet_name(wanted), taken, numbered);
        taken.push_back(table.name);
        tables.push_back(std::move(table));
    }
    return tables;
}

bool is_rule_or_fence(std::string_view t) { return t.starts_with("```") || is_rule_line(t); }

// Section 3: an answer without tables, as section rows or, when most lines are "key: value",
// as those pairs.
SheetTable fallback_sheet(std::string_view markdown, const std::vector<std::string_view>& lines) {
    std::string section = "Overview";
    std::vector<std::vector<std::string>> section_rows, pairs;
    for (std::string_view line : lines) {
        const std::string_view t = text::trim(line);
        if (t.empty() || is_rule_or_fence(t)) continue;
        if (auto h = parse_heading(line)) {
            section = inline_plain_text(h->text);
            continue;
        }
        auto item = parse_list_item(line);
        const std::string plain = item ? inline_plain_text(item->text) : inline_plain_text(t);
        if (const auto colon = plain.find(':'); colon != std::string::npos) {
            const std::string_view key = text::trim(std::string_view(plain).substr(0, colon));
            const std::string_view value = text::trim(std::string_view(plain).substr(colon + 1));
            if (!key.empty() && !value.empty() && text::char_count(key) <= k_max_key_chars)
                pairs.push_back({std::string(key), std::string(value)});
        }
        section_rows.push_back({section, plain});
    }
    SheetTable sheet;
    if (pairs.size() >= 2 && 2 * pairs.size() >= section_rows.size()) {
        sheet.name = "Data";
        sheet.rows.push_back({"Item", "Value"});
        for (auto& row : pairs) sheet.rows.push_back(std::move(row));
        return sheet;
    }
    sheet.name = "Sheet1";
    sheet.rows.push_back({"Section", "Content"});
    if (section_rows.empty()) sheet.rows.push_back({"Notes", std::string(text::trim(markdown))});
    for (auto& row : section_rows) sheet.rows.push_back(std::move(row));
    return sheet;
}

std::vector<std::size_t> column_widths(const SheetTable& sheet) {
    std::size_t columns = 1;
    for (const auto& row : sheet.rows) columns = std::max(columns, row.size());
    std::vector<std::size_t> widths(columns, k_min_column_width);
    for (const auto& row : sheet.rows)
        for (std::size_t j = 0; j < row.size(); ++j)
            widths[j] = std::min(std::max(widths[j], text::char_count(inline_plain_text(row[j])) + 4),
                                 k_max_column_width);
    return widths;
}

class SharedStrings {
public:
    std::size_t intern(const std::string& s) {
        auto [it, added] = index_.try_emplace(s, list_.size());
        if (added) list_.push_back(s);
        return it->second;
    }
    const std::vector<std::string>& list() const { return list_; }

private:
    std::vector<std::string> list_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct NumberCell {
    double value;
    int format;
};

std::optional<NumberCell> number_cell(std::string_view plain) {
    constexpr std::string_view peso = "\xE2\x82\xB1";  // ₱
    auto rest_after = [&](std::size_t n) { return text::trim(plain.substr(n)); };
    if (plain.ends_with('%'))
        if (auto v = parse_plain_number(text::trim(plain.substr(0, plain.size() - 1)))) return NumberCell{*v / 100, 4};
    if (plain.starts_with(peso))
        if (auto v = parse_plain_number(rest_after(peso.size()))) return NumberCell{*v, 5};
    if (plain.size() > 3 && (plain.starts_with("PHP ") || plain.starts_with("Php ") || plain.starts_with("php ")))
        if (auto v = parse_plain_number(rest_after(4))) return NumberCell{*v, 5};
    if (plain.starts_with('$'))
        if (auto v = parse_plain_number(rest_after(1))) return NumberCell{*v, 6};
    if (auto v = parse_plain_number(plain))
        return NumberCell{*v, plain.find('.') != std::string_view::npos ? 3 : 2};
    return std::nullopt;
}

std::optional<std::string_view> formula_of(std::string_view text) {
    if (!text.starts_with('=')) return std::nullopt;
    const std::string_view body = text::trim(text.substr(1));
    if (!looks_like_formula(body)) return std::nullopt;
    return body;
}

void append_shared_cell(std::string& out, const std::string& ref, std::size_t index, int format) {
    out += "<c r=\"" + ref + "\" t=\"s\" s=\"" + std::to_string(format) + "\"><v>" + std::to_string(index) +
           "</v></c>";
}

void append_data_cell(std::string& out, const std::string& ref, std::string_view cell, SharedStrings& strings) {
    const std::string_view raw = text::trim(cell);
    const std::string plain_text = inline_plain_text(cell);
    const std::string_view plain = text::trim(plain_text);
    auto formula = formula_of(raw);
    if (!formula) formula = formula_of(plain);
    if (formula) {
        out += "<c r=\"" + ref + "\" s=\"3\"><f>" + escape_xml(*formula) + "</f></c>";
        return;
    }
    if (auto number = number_cell(plain)) {
        out += "<c r=\"" + ref + "\" s=\"" + std::to_string(number->format) + "\"><v>" + format_number(number->value) +
               "</v></c>";
        return;
    }
    append_shared_cell(out, ref, strings.intern(std::string(plain)), 0);
}

std::string sheet_xml(const SheetTable& sheet, SharedStrings& strings) {
    std::string out(k_xml_decl);
    out += "<worksheet xmlns=\"";
    out += k_ns_spreadsheet;
    out += "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
           "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>";
    const auto widths = column_widths(sheet);
    for (std::size_t j = 0; j < widths.size(); ++j) {
        const std::string col = std::to_string(j + 1);
        out += "<col min=\"" + col + "\" max=\"" + col + "\" width=\"" + std::to_string(widths[j]) +
               "\" customWidth=\"1\"/>";
    }
    out += "</cols><sheetData>";
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
        const std::string row_number = std::to_string(r + 1);
        out += "<row r=\"" + row_number + "\">";
        const auto& row = sheet.rows[r];
        for (std::size_t j = 0; j < row.size(); ++j) {
            const std::string ref = column_letters(j) + row_number;
            if (r == 0)
                append_shared_cell(out, ref, strings.intern(std::string(text::trim(inline_plain_text(row[j])))), 1);
            else
                append_data_cell(out, ref, row[j], strings);
        }
        out += "</row>";
    }
    out += "</sheetData></worksheet>";
    return out;
}

constexpr std::string_view k_styles_body =
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"&quot;\xE2\x82\xB1&quot;#,##0.00\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"&quot;$&quot;#,##0.00\"/></numFmts>"
    "<fonts count=\"2\"><font><sz val=\"11\"/><color rgb=\"FF191A1C\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/>"
    "</fill><fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF0F9D76\"/><bgColor indexed=\"64\"/>"
    "</patternFill></fill></fills>"
    "<borders count=\"2\"><border><left/><right/><top/><bottom/><diagonal/></border><border>"
    "<left style=\"thin\"><color rgb=\"FFE2E3E7\"/></left><right style=\"thin\"><color rgb=\"FFE2E3E7\"/></right>"
    "<top style=\"thin\"><color rgb=\"FFE2E3E7\"/></top><bottom style=\"thin\"><color rgb=\"FFE2E3E7\"/></bottom>"
    "<diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"7\">"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyBorder=\"1\" applyAlignment=\"1\">"
    "<alignment wrapText=\"1\" vertical=\"top\"/></xf>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" "
    "applyBorder=\"1\" applyAlignment=\"1\"><alignment vertical=\"center\"/></xf>"
    "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyNumberFormat=\"1\" applyBorder=\"1\"/>"
    "<xf numFmtId=\"4\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyNumberFormat=\"1\" applyBorder=\"1\"/>"
    "<xf numFmtId=\"10\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyNumberFormat=\"1\" applyBorder=\"1\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyNumberFormat=\"1\" "
    "applyBorder=\"1\"/>"
    "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyNumberFormat=\"1\" "
    "applyBorder=\"1\"/>"
    "</cellXfs>";

std::string xlsx_styles() {
    std::string out(k_xml_decl);
    out += "<styleSheet xmlns=\"";
    out += k_ns_spreadsheet;
    out += "\">";
    out += k_styles_body;
    out += "</styleSheet>";
    return out;
}

std::string xlsx_content_types(std::size_t sheets) {
    std::string out = content_types_head();
    const std::string type = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    out += content_override("/xl/workbook.xml", type + "sheet.main+xml");
    out += content_override("/xl/styles.xml", type + "styles+xml");
    out += content_override("/xl/sharedStrings.xml", type + "sharedStrings+xml");
    for (std::size_t k = 1; k <= sheets; ++k)
        out += content_override("/xl/worksheets/sheet" + std::to_string(k) + ".xml", type + "worksheet+xml");
    out += "</Types>";
    return out;
}

std::string workbook_xml(const std::vector<SheetTable>& sheets) {
    std::string out(k_xml_decl);
    out += "<workbook xmlns=\"";
    out += k_ns_spreadsheet;
    out += "\" xmlns:r=\"";
    out += k_ns_office_rels;
    out += "\"><sheets>";
    for (std::size_t k = 1; k <= sheets.size(); ++k)
        out += "<sheet name=\"" + escape_xml(sheets[k - 1].name) + "\" sheetId=\"" + std::to_string(k) +
               "\" r:id=\"rId" + std::to_string(k) + "\"/>";
    out += "</sheets></workbook>";
    return out;
}

std::string workbook_rels_xml(std::size_t sheets) {
    std::string body;
    for (std::size_t k = 1; k <= sheets; ++k)
        body += relationship("rId" + std::to_string(k), "worksheet", "worksheets/sheet" + std::to_string(k) + ".xml");
    body += relationship("rId" + std::to_string(sheets + 1), "styles", "styles.xml");
    body += relationship("rId" + std::to_string(sheets + 2), "sharedStrings", "sharedStrings.xml");
    return relationships_part(body);
}

std::string shared_strings_xml(const std::vector<std::string>& strings) {
    const std::string count = std::to_string(strings.size());
    std::string out(k_xml_decl);
    out += "<sst xmlns=\"";
    out += k_ns_spreadsheet;
    out += "\" count=\"" + count + "\" uniqueCount=\"" + count + "\">";
    for (const auto& s : strings) out += "<si><t xml:space=\"preserve\">" + escape_xml(s) + "</t></si>";
    out += "</sst>";
    return out;
}

}  // namespace

bool looks_like_formula(std::string_view input) {
    const std::string_view t = text::trim(input);
    if (t.empty() || t.size() > 256 || t.front() == '=') return false;
    for (std::size_t i = 0; i < t.size();) {
        const auto d = text::decode_char(t, i);
        const char32_t c = d.value;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '[' || c == '\\' || c == ']' || c == '|') return false;
        i += d.len;
    }
    if (text::contains_any(text::ascii_lower(t), {"http://", "https://", "file:", "ftp:"})) return false;
    bool known_call = false;
    for (std::size_t i = 0; i < t.size();) {
        if (!text::is_ascii_letter(t[i]) && t[i] != '_') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < t.size() && (text::is_ascii_letter(t[i]) || is_ascii_digit(t[i]) || t[i] == '_' || t[i] == '.'))
            ++i;
        std::size_t after = i;
        while (after < t.size() && std::string_view(" \t\n\f\r").find(t[after]) != std::string_view::npos) ++after;
        if (after < t.size() && t[after] == '(') {
            const std::string name = text::ascii_upper(t.substr(start, i - start));
            if (std::find(k_formula_function_names.begin(), k_formula_function_names.end(), name) ==
                k_formula_function_names.end())
                return false;
            known_call = true;
        }
    }
    if (known_call) return true;
    bool digit = false;
    for (char c : t) {
        if (is_ascii_digit(c)) {
            digit = true;
            continue;
        }
        if (!text::is_ascii_letter(c) && std::string_view(" $%()*+,-./:^_").find(c) == std::string_view::npos)
            return false;
    }
    return digit;
}

std::optional<double> parse_plain_number(std::string_view input) {
    if (input.empty() || input.size() > 24) return std::nullopt;
    if (input.size() > 1 && input.front() == '0' && input[1] != '.') return std::nullopt;
    std::string s;
    for (char c : input)
        if (c != ',') s.push_back(c);
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::size_t digits = 0, points = 0;
    for (char c : body) {
        if (is_ascii_digit(c))
            ++digits;
        else if (c == '.')
            ++points;
        else
            return std::nullopt;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::string clean_sheet_name(std::string_view wanted) {
    std::string replaced(wanted);
    for (char& c : replaced)
        if (std::string_view("*/:?[\\]").find(c) != std::string_view::npos) c = ' ';
    std::string name(text::cut_utf16(text::collapse_white_space(replaced), k_max_sheet_name_units));
    // Excel refuses a name that begins or ends with an apostrophe.
    for (;;) {
        std::string_view v = text::trim(name);
        while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
        if (v.size() == name.size()) break;
        name = std::string(text::trim(v));
    }
    return name.empty() ? "Sheet" : name;
}

std::string unique_sheet_name(const std::string& cleaned, const std::vector<std::string>& taken,
                              const std::string& fallback) {
    if (!names_clash(text::simple_case_fold(cleaned), taken)) return cleaned;
    for (int n = 2; n <= 99; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        const std::string candidate =
            std::string(text::cut_utf16(cleaned, k_max_sheet_name_units - suffix.size())) + suffix;
        if (!names_clash(text::simple_case_fold(candidate), taken)) return candidate;
    }
    return fallback;
}

std::string column_letters(std::size_t index) {
    std::string out;
    for (;;) {
        out.insert(out.begin(), static_cast<char>('A' + index % 26));
        if (index < 26) return out;
        index = index / 26 - 1;
    }
}

std::string format_number(double value) {
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

Result<std::string> markdown_to_xlsx(std::string_view markdown) {
    const auto lines = split_lines(markdown);
    auto sheets = find_tables(lines);
    if (sheets.empty()) sheets.push_back(fallback_sheet(markdown, lines));
    SharedStrings strings;
    std::vector<std::string> sheet_parts;
    sheet_parts.reserve(sheets.size());
    for (const auto& sheet : sheets) sheet_parts.push_back(sheet_xml(sheet, strings));

    std::vector<PackagePart> parts;
    parts.push_back({"[Content_Types].xml", xlsx_content_types(sheets.size())});
    parts.push_back({"_rels/.rels", package_rels("xl/workbook.xml")});
    parts.push_back({"xl/workbook.xml", workbook_xml(sheets)});
    parts.push_back({"xl/_rels/workbook.xml.rels", workbook_rels_xml(sheets.size())});
    parts.push_back({"xl/styles.xml", xlsx_styles()});
    parts.push_back({"xl/sharedStrings.xml", shared_strings_xml(strings.list())});
    for (std::size_t k = 0; k < sheet_parts.size(); ++k)
        parts.push_back({"xl/worksheets/sheet" + std::to_string(k + 1) + ".xml", std::move(sheet_parts[k])});
    return zip_package(parts);
}

}  // namespace brind::docs
