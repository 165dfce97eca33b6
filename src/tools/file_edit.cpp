#include "tools/file_edit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/file_access.hpp"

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
        return EditOutcome{applied->text, std::move(applied->text), applied->replacements};
    }
    for (EditSpec& edit : edits) {
        edit.old_string = replace_all_of(edit.old_string, "\r\n", "\n");
        edit.new_string = replace_all_of(edit.new_string, "\r\n", "\n");
    }
    auto applied = apply_edits(replace_all_of(text, "\r\n", "\n"), edits);
    if (!applied) return std::unexpected(std::move(applied).error());
    std::string file_text = replace_all_of(applied->text, "\n", "\r\n");
    return EditOutcome{std::move(applied->text), std::move(file_text), applied->replacements};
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
                {"after", edit_after_excerpt(outcome->display_text, edits)}};
}

}  // namespace brind::tools
