#include "tools/files/file_edit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/files/file_access.hpp"

namespace brind::tools {

namespace {

using nlohmann::json;

// The pieces after each "\n", a final "\n" or "\r\n" removed from each; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view with, bool all) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        out.append(text.substr(from, at - from));
        out.append(with);
        from = at + needle.size();
        if (!all) break;
    }
    out.append(text.substr(from));
    return out;
}

std::string replace_all_of(std::string_view text, std::string_view needle, std::string_view with) {
    return replace_occurrences(text, needle, with, true);
}

std::string quoted_excerpt(std::string_view line) { return "\"" + edit_hint_excerpt(line) + "\""; }

// Where a missed old_string nearly is: a line equal to its first non-blank line apart from
// white space, else the first line that begins like it.
std::string search_hint(std::string_view text, std::string_view old_string) {
    std::string_view key;
    for (std::string_view line : split_lines(old_string)) {
        key = text::trim(line);
        if (!key.empty()) break;
    }
    if (key.empty()) return "";
    const std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (text::trim(lines[i]) == key)
            return ". Line " + std::to_string(i + 1) +
                   " holds the same text apart from surrounding whitespace: " + quoted_excerpt(lines[i]);
    for (std::size_t k : {16, 12, 8, 5}) {
        std::string_view piece = text::take_chars(key, k);
        if (text::char_count(text::trim(piece)) <= 3) continue;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (text::trim(lines[i]).starts_with(piece))
                return ". The closest line is " + std::to_string(i + 1) + ": " + quoted_excerpt(lines[i]);
    }
    return "";
}

std::string right_aligned(std::size_t number, std::size_t width) {
    std::string digits = std::to_string(number);
    return digits.size() >= width ? digits : std::string(width - digits.size(), ' ') + digits;
}

// Reads the file to edit; every failure, invalid UTF-8 included, is "open {}".
Result<std::string> read_for_edit(const std::filesystem::path& path) {
    const std::string what = "open " + path_text(path);
    auto reason = [&](const Error& e) { return e.cause() ? *e.cause() : e; };
    auto fd = open_regular_file(path);
    if (!fd) return fail(Error(what, reason(fd.error())));
    std::string bytes;
    if (auto read = read_up_to(fd->get(), bytes, k_edit_max_bytes + 1); !read) return fail(Error(what, read.error()));
    if (bytes.size() > k_edit_max_bytes) return fail(Error(what, Error("the file grew past 10 MB while it was read")));
    if (!text::is_valid_utf8(bytes)) return fail(Error(what, Error("stream did not contain valid UTF-8")));
    return bytes;
}

// Where the text before all edits has `at` of the current text, outside every span.
std::size_t old_position(const std::vector<ChangedSpan>& spans, std::size_t at) {
    std::ptrdiff_t shift = 0;
    for (const ChangedSpan& s : spans) {
        if (s.new_end > at) break;
        shift += static_cast<std::ptrdiff_t>(s.new_end - s.new_begin) - static_cast<std::ptrdiff_t>(s.old_end - s.old_begin);
    }
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) - shift);
}

// Records the replacements of `needle` (by `with_size` bytes) about to be made in `text` in
// the spans, kept in the current text's positions. The occurrences are taken from the right,
// so that the positions left of each are still those of `text`; a replacement that meets or
// touches spans becomes one span with them.
void note_replacements(std::vector<ChangedSpan>& spans, std::string_view text, std::string_view needle,
                       std::size_t with_size, bool all) {
    std::vector<std::size_t> found;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        found.push_back(at);
        if (!all) break;
    }
    const std::ptrdiff_t grow = static_cast<std::ptrdiff_t>(with_size) - static_cast<std::ptrdiff_t>(needle.size());
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const std::size_t begin = *it, end = *it + needle.size();
        auto first = std::find_if(spans.begin(), spans.end(), [&](const ChangedSpan& s) { return s.new_end >= begin; });
        auto last = std::find_if(first, spans.end(), [&](const ChangedSpan& s) { return s.new_begin > end; });
        ChangedSpan merged;
        if (first != last && first->new_begin <= begin) {
            merged.new_begin = first->new_begin;
            merged.old_begin = first->old_begin;
        } else {
            merged.new_begin = begin;
            merged.old_begin = old_position(spans, begin);
        }
        if (first != last && std::prev(last)->new_end >= end) {
            merged.new_end = std::prev(last)->new_end;
            merged.old_end = std::prev(last)->old_end;
        } else {
            merged.new_end = end;
            merged.old_end = old_position(spans, end);
        }
        merged.new_end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(merged.new_end) + grow);
        for (auto later = last; later != spans.end(); ++later) {
            later->new_begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(later->new_begin) + grow);
            later->new_end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(later->new_end) + grow);
        }
        auto at = spans.erase(first, last);
        spans.insert(at, merged);
    }
}

std::size_t line_start(std::string_view text, std::size_t at) {
    const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
}

// The end of the line that holds the byte before `at` (after its "\n"); `at` itself when
// that byte is a "\n" or `at` is 0.
std::size_t line_end(std::string_view text, std::size_t at) {
    if (at == 0 || text[at - 1] == '\n') return at;
    const std::size_t nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

std::size_t lines_before(std::string_view text, std::size_t at) {
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Unchanged lines shown on each side of a change; changes closer than twice this share a hunk.
constexpr std::size_t k_hunk_context = 2;

// One change as whole lines: the first old and the first new line it touches and the lines it
// takes out and puts in.
struct LineChange {
    std::size_t old_at, new_at;
    std::vector<std::string_view> old_lines, new_lines;
};

// Leaves out the lines that both sides of `c` share at its start and at its end.
void trim_unchanged_ends(LineChange& c) {
    std::size_t head = 0;
    while (head < c.old_lines.size() && head < c.new_lines.size() && c.old_lines[head] == c.new_lines[head]) ++head;
    std::size_t tail = 0;
    while (tail < c.old_lines.size() - head && tail < c.new_lines.size() - head &&
           c.old_lines[c.old_lines.size() - 1 - tail] == c.new_lines[c.new_lines.size() - 1 - tail])
        ++tail;
    c.old_lines = {c.old_lines.begin() + static_cast<std::ptrdiff_t>(head), c.old_lines.end() - static_cast<std::ptrdiff_t>(tail)};
    c.new_lines = {c.new_lines.begin() + static_cast<std::ptrdiff_t>(head), c.new_lines.end() - static_cast<std::ptrdiff_t>(tail)};
    c.old_at += head;
    c.new_at += head;
}

// The spans as whole-line changes in order: spans that share a line are one change, and a
// change that leaves every line as it was is dropped.
std::vector<LineChange> edit_line_changes(std::string_view before, std::string_view after,
                                          const std::vector<ChangedSpan>& spans) {
    std::vector<LineChange> changes;
    for (std::size_t i = 0; i < spans.size();) {
        ChangedSpan s = spans[i++];
        std::size_t ob = line_start(before, s.old_begin), oe = line_end(before, s.old_end);
        while (i < spans.size() && spans[i].old_begin < oe) {
            s.old_end = spans[i].old_end;
            s.new_end = spans[i].new_end;
            ++i;
            oe = line_end(before, s.old_end);
        }
        const std::size_t nb = s.new_begin - (s.old_begin - ob), ne = s.new_end + (oe - s.old_end);
        LineChange c{lines_before(before, ob), lines_before(after, nb), split_lines(before.substr(ob, oe - ob)),
                     split_lines(after.substr(nb, ne - nb))};
        trim_unchanged_ends(c);
        if (!c.old_lines.empty() || !c.new_lines.empty()) changes.push_back(std::move(c));
    }
    return changes;
}

// The lines of the hunk that opens with changes[first], its context starting at old line
// `from`, and the first change left for the next hunk.
struct HunkLines {
    json lines = json::array();
    std::size_t next = 0;
};

HunkLines hunk_lines(const std::vector<std::string_view>& old_all, const std::vector<LineChange>& changes,
                     std::size_t first, std::size_t from) {
    HunkLines h;
    std::size_t old_at = from;  // the next old line to show
    std::size_t j = first;
    for (; j < changes.size(); ++j) {
        const LineChange& c = changes[j];
        if (j > first && c.old_at > old_at + 2 * k_hunk_context) break;
        for (; old_at < c.old_at; ++old_at) h.lines.push_back(" " + std::string(old_all[old_at]));
        for (auto line : c.old_lines) h.lines.push_back("-" + std::string(line));
        for (auto line : c.new_lines) h.lines.push_back("+" + std::string(line));
        old_at += c.old_lines.size();
    }
    for (std::size_t end = std::min(old_all.size(), old_at + k_hunk_context); old_at < end; ++old_at)
        h.lines.push_back(" " + std::string(old_all[old_at]));
    h.next = j;
    return h;
}

// A hunk whose starts and counts describe all of `lines`, of which only the first `keep` are
// listed. A side without lines starts at the line before, 1-based otherwise.
json hunk_record(json lines, std::size_t from, std::size_t new_from, std::size_t keep) {
    std::size_t old_count = 0, new_count = 0;
    for (const auto& line : lines) {
        const char kind = line.get_ref<const std::string&>()[0];
        old_count += kind != '+';
        new_count += kind != '-';
    }
    if (lines.size() > keep) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(keep), lines.end());
    return {{"oldStart", old_count ? from + 1 : from},
            {"oldLines", old_count},
            {"newStart", new_count ? new_from + 1 : new_from},
            {"newLines", new_count},
            {"lines", std::move(lines)}};
}

}  // namespace

Result<EditSpec> parse_one_edit(const json& edit) {
    EditSpec spec;
    spec.old_string = TRY(json_arg_str(edit, "old_string"));
    spec.new_string = TRY(json_arg_str(edit, "new_string"));
    spec.replace_all = json_arg_bool(edit, "replaceAll").value_or(false);
    return spec;
}

Result<std::vector<EditSpec>> parse_edit_list(const json& args) {
    const json* edits = nullptr;
    json parsed;
    if (args.is_object()) {
        auto it = args.find("edits");
        if (it != args.end()) edits = &*it;
    }
    if (edits && edits->is_string()) {
        auto read = brind::json::parse_strict(edits->get_ref<const std::string&>());
        if (read) parsed = std::move(*read);
        edits = read ? &parsed : nullptr;
    }
    std::vector<EditSpec> list;
    if (edits && edits->is_array() && !edits->empty()) {
        for (const json& one : *edits) list.push_back(TRY(parse_one_edit(one)));
        return list;
    }
    list.push_back(TRY(parse_one_edit(args)));
    return list;
}

std::expected<AppliedEdits, std::string> apply_edits(std::string_view text, const std::vector<EditSpec>& edits) {
    AppliedEdits out{std::string(text), 0};
    const std::size_t n = edits.size();
    for (std::size_t i = 0; i < n; ++i) {
        const EditSpec& edit = edits[i];
        const std::string prefix = n >= 2 ? "edit " + std::to_string(i + 1) + " of " + std::to_string(n) + ": " : "";
        if (edit.old_string.empty()) return std::unexpected(prefix + "old_string is empty");
        std::size_t count = count_occurrences(out.text, edit.old_string);
        if (count == 0)
            return std::unexpected(prefix + "old_string not found (nothing was changed)" +
                                   search_hint(out.text, edit.old_string));
        if (count >= 2 && !edit.replace_all)
            return std::unexpected(prefix + "old_string matched " + std::to_string(count) +
                                   " times (nothing was changed); pass replaceAll or include more context");
        note_replacements(out.spans, out.text, edit.old_string, edit.new_string.size(), edit.replace_all);
        out.text = replace_occurrences(out.text, edit.old_string, edit.new_string, edit.replace_all);
        out.replacements += edit.replace_all ? count : 1;
    }
    return out;
}

std::expected<EditOutcome, std::string> apply_edits_keeping_crlf(std::string_view text, std::vector<EditSpec>& edits) {
    const bool all_crlf = text.find("\r\n") != std::string_view::npos &&
                          replace_all_of(text, "\r\n", "").find('\n') == std::string::npos;
    if (!all_crlf) {
        auto applied = apply_edits(text, edits);
        if (!applied) return std::unexpected(std::move(applied).error());
        return EditOutcome{applied->text, std::move(applied->text), applied->replacements, std::string(text),
                           std::move(applied->spans)};
    }
    for (EditSpec& edit : edits) {
        edit.old_string = replace_all_of(edit.old_string, "\r\n", "\n");
        edit.new_string = replace_all_of(edit.new_string, "\r\n", "\n");
    }
    std::string lf_text = replace_all_of(text, "\r\n", "\n");
    auto applied = apply_edits(lf_text, edits);
    if (!applied) return std::unexpected(std::move(applied).error());
    std::string file_text = replace_all_of(applied->text, "\n", "\r\n");
    return EditOutcome{std::move(applied->text), std::move(file_text), applied->replacements, std::move(lf_text),
                       std::move(applied->spans)};
}

std::string edit_hint_excerpt(std::string_view line) {
    std::string_view trimmed = text::trim(line);
    if (text::char_count(trimmed) <= 120) return std::string(trimmed);
    return std::string(text::take_chars(trimmed, 120)) + "\u2026";
}

std::string edit_after_excerpt(std::string_view display_text, const std::vector<EditSpec>& edits) {
    const std::vector<std::string_view> lines = split_lines(display_text);
    const std::size_t total = lines.size();
    const std::size_t last = total == 0 ? 0 : total - 1;

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const EditSpec& edit : edits) {
        if (text::trim(edit.new_string).empty()) continue;
        std::size_t at = display_text.find(edit.new_string);
        if (at == std::string_view::npos) continue;
        auto a = static_cast<std::size_t>(std::count(display_text.begin(), display_text.begin() + at, '\n'));
        auto b = static_cast<std::size_t>(std::count(edit.new_string.begin(), edit.new_string.end(), '\n'));
        ranges.emplace_back(a < 2 ? 0 : a - 2, std::min(a + b + 2, last));
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }

    constexpr std::size_t k_max_entries = 60;
    std::vector<std::string> entries;
    bool cut = false;
    for (auto it = merged.begin(); it != merged.end() && !cut; ++it) {
        if (!entries.empty()) entries.emplace_back("...");
        for (std::size_t k = it->first; k <= it->second && k < total; ++k) {
            if (entries.size() >= k_max_entries) {
                entries.emplace_back("... (excerpt cut)");
                cut = true;
                break;
            }
            entries.push_back(right_aligned(k + 1, 5) + " | " + std::string(lines[k]));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += '\n';
        out += entries[i];
    }
    return out;
}

json edit_change_hunks(std::string_view before, std::string_view after, const std::vector<ChangedSpan>& spans) {
    constexpr std::size_t k_max_lines = 400;
    const std::vector<LineChange> changes = edit_line_changes(before, after, spans);
    const std::vector<std::string_view> old_all = split_lines(before);
    json hunks = json::array();
    std::size_t shown = 0;
    for (std::size_t i = 0; i < changes.size() && shown < k_max_lines;) {
        const std::size_t from = changes[i].old_at < k_hunk_context ? 0 : changes[i].old_at - k_hunk_context;
        const std::size_t new_from = changes[i].new_at - (changes[i].old_at - from);
        HunkLines h = hunk_lines(old_all, changes, i, from);
        json hunk = hunk_record(std::move(h.lines), from, new_from, k_max_lines - shown);
        shown += hunk["lines"].size();
        hunks.push_back(std::move(hunk));
        i = h.next;
    }
    return hunks;
}

Error edit_failure_message(const std::filesystem::path& path, std::string_view reason) {
    return Error(path_text(path) + ": " + std::string(reason));
}

ToolResult tool_edit_file(const ToolContext& ctx, const json& args) {
    std::filesystem::path path = TRY(resolve_path_arg(ctx, args, "path"));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > k_edit_max_bytes)
        return fail(path_text(path) + " is " + std::to_string(static_cast<std::uint64_t>(st.st_size) / (1024 * 1024)) +
                    " MB, too large for edit_file (10 MB at most). Change it with run_command instead - a script, "
                    "or a stream editor such as sed.");
    TRY(checkpoint_before(ctx, path));
    std::string text = TRY(read_for_edit(path));
    std::vector<EditSpec> edits = TRY(parse_edit_list(args));
    auto outcome = apply_edits_keeping_crlf(text, edits);
    if (!outcome) return fail(edit_failure_message(path, outcome.error()));
    TRY_CTX(files::write_file_atomically(path, outcome->file_text), "write " + path_text(path));
    checkpoint_written(ctx, path);
    return json{{"ok", true},
                {"path", path_text(path)},
                {"replacements", outcome->replacements},
                {"after", edit_after_excerpt(outcome->display_text, edits)},
                {"changes", edit_change_hunks(outcome->old_display_text, outcome->display_text, outcome->spans)}};
}

}  // namespace brind::tools
