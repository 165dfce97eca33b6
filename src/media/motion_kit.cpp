#include "media/motion_kit.hpp"

#include <algorithm>
#include <map>

#include "media/motion_blocks.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view k_templates[] = {
    "kinetic-promo.html",    "story-promo.html",    "site-promo.html",    "library-film.html",
    "darklight-promo.html",  "kinetic-promo-v2.html", "story-promo-v2.html", "site-promo-v2.html",
    "library-film-v2.html",  "darklight-promo-v2.html"};

constexpr std::size_t k_shown = 8;
constexpr std::size_t k_text_chars = 4000;

// The lines of a text: LF and CR LF alike, no empty last line after a final line break.
std::vector<std::string_view> kit_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string kit_file(const KitTables& kit, std::string_view path) {
    return find_motion_video_skill_file(kit, path).value_or(std::string());
}

std::string_view after_first(std::string_view s, std::string_view separator) {
    const std::size_t at = s.find(separator);
    return at == std::string_view::npos ? s : s.substr(at + separator.size());
}

std::string open_block_hint(std::string_view name) {
    return "Open it: use_skill {\"name\": \"motion-video\", \"file\": \"blocks/" + std::string(name) +
           ".html\", \"save\": \"video/run-<id>/scene.html\"} - every word in it is sample text; replace all of them.";
}

KitPiece piece(std::string kind, std::string name, std::string in, std::string about, std::string text) {
    return {std::move(name), std::move(in), std::move(about), std::move(text), std::move(kind)};
}

// --- runtime functions ---

// The comment lines above a definition, top down.
std::vector<std::string> function_notes(const std::vector<std::string_view>& lines, std::size_t definition) {
    std::vector<std::string> notes;
    int consts_stepped = 0;
    for (std::size_t i = definition; i-- > 0;) {
        const std::string_view line = text::trim(lines[i]);
        if (text::char_count(line) < 2) break;
        if (line.starts_with("//") && !line.starts_with("// ---")) {
            std::string_view note = line;
            while (note.starts_with('/')) note.remove_prefix(1);
            if (note.starts_with(' ')) note.remove_prefix(1);
            notes.emplace_back(note);
            continue;
        }
        if (notes.empty() && consts_stepped < 3 && line.starts_with("const ") && line.ends_with(';')) {
            ++consts_stepped;
            continue;
        }
        break;
    }
    std::ranges::reverse(notes);
    return notes;
}

// The balanced parenthesised run from the first "(", or "" without a closing one.
std::string_view parenthesised(std::string_view s) {
    const std::size_t open = s.find('(');
    if (open == std::string_view::npos) return {};
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')' && --depth == 0) return s.substr(open, i - open + 1);
    }
    return {};
}

std::string_view signature_of(std::string_view definition, std::string_view local) {
    const std::string function_prefix = "function " + std::string(local);
    if (definition.starts_with(function_prefix)) return parenthesised(definition.substr(function_prefix.size()));
    const std::size_t eq = definition.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string_view value = text::trim(definition.substr(eq + 1));
    return value.starts_with('(') ? parenthesised(value) : std::string_view();
}

std::optional<std::size_t> definition_line(const std::vector<std::string_view>& lines, std::string_view local) {
    const std::string as_function = "function " + std::string(local) + "(";
    const std::string as_const = "const " + std::string(local) + " =";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view rest = text::trim_start(lines[i]);
        if (rest.starts_with(as_function) || rest.starts_with(as_const)) return i;
    }
    return std::nullopt;
}

void add_functions(const KitTables& kit, std::vector<KitPiece>& out) {
    const std::string source = kit_file(kit, "assets/motion.js");
    constexpr std::string_view marker = "window.M = {";
    const std::size_t start = source.find(marker);
    if (start == std::string::npos) return;
    std::string_view body = std::string_view(source).substr(start + marker.size());
    body = body.substr(0, body.find('}'));
    const auto lines = kit_lines(source);
    for (std::string_view raw : text::split(body, ",")) {
        const std::string_view entry = text::trim(raw);
        if (entry.empty()) continue;
        std::string_view key = entry, local = entry;
        if (const std::size_t colon = entry.find(':'); colon != std::string_view::npos) {
            key = text::trim(entry.substr(0, colon));
            local = text::trim(entry.substr(colon + 1));
        }
        const auto at = definition_line(lines, local);
        if (!at) continue;
        const auto notes = function_notes(lines, *at);
        const std::string signature =
            "M." + std::string(key) + std::string(signature_of(text::trim(lines[*at]), local));
        std::vector<std::string> lead;
        for (const auto& note : notes) {
            if (note.starts_with("  ")) break;
            lead.push_back(note);
        }
        const std::string lead_text = text::join(lead, " ");
        std::string about = lead_text.empty() ? signature : summarize_kit_text(lead_text);
        std::string body_text = notes.empty() ? signature +
                                                    "\n(no notes above it in motion.js; references/kit.md's "
                                                    "motion.js bullet says what it is for)"
                                              : signature + "\n" + text::join(notes, "\n");
        out.push_back(piece("function", "M." + std::string(key), "", std::move(about), std::move(body_text)));
    }
}

// --- templates and their layouts ---

std::optional<std::string> template_notes(std::string_view source) {
    const std::size_t open = source.find("<!--");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = source.find("-->", open + 4);
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> lines;
    for (std::string_view line : text::split(source.substr(open + 4, close - open - 4), "\n")) {
        if (line.starts_with("  ")) line.remove_prefix(2);
        lines.push_back(text::trim_end(line));
    }
    return std::string(text::trim(text::join(lines, "\n")));
}

struct LayoutLine {
    std::size_t indent = 0;
    std::string_view rest;
    std::string_view word;
};

LayoutLine layout_line(std::string_view line) {
    LayoutLine out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto c = text::decode_char(line, at);
        if (!text::is_unicode_space(c.value)) break;
        ++out.indent;
        at += c.len;
    }
    out.rest = line.substr(at);
    std::size_t w = 0;
    while (w < out.rest.size() && ((out.rest[w] >= 'a' && out.rest[w] <= 'z') || out.rest[w] == '-')) ++w;
    out.word = out.rest.substr(0, w);
    return out;
}

void add_layouts(std::string_view file, std::string_view notes, std::vector<KitPiece>& out) {
    const std::string in(file.substr(0, file.size() - std::string_view(".html").size()));
    std::optional<std::string> open;
    std::vector<std::string_view> description;
    auto close = [&] {
        if (!open) return;
        const std::string body = text::join(description, " ");
        out.push_back(piece("layout", *open, in, summarize_kit_text(body),
                            *open + " - one of " + std::string(file) +
                                "'s layouts (its notes list them with their fields): " + body));
        open.reset();
        description.clear();
    };
    for (std::string_view line : kit_lines(notes)) {
        const LayoutLine l = layout_line(line);
        const bool header =
            l.indent == 2 && l.word.size() >= 2 && l.rest.size() > l.word.size() && l.rest[l.word.size()] == ' ';
        if (header) {
            close();
            open = std::string(l.word);
            description.push_back(text::trim(l.rest.substr(l.word.size())));
        } else if (open && !l.rest.empty() && l.indent >= 3) {
            description.push_back(l.rest);
        } else {
            close();
        }
    }
    close();
}

void add_templates(const KitTables& kit, std::vector<KitPiece>& out) {
    for (std::string_view file : k_templates) {
        const auto notes = template_notes(kit_file(kit, "assets/" + std::string(file)));
        if (!notes) continue;
        out.push_back(piece("template", std::string(file), "", summarize_kit_text(after_first(*notes, " - ")),
                            *notes + "\n\nUse it when make-brief's TEMPLATE line names it: copy video/" +
                                std::string(file) + " to $run/scene.html and fill only its FILM block."));
        add_layouts(file, *notes, out);
    }
}

// --- kit files ---

// The first non-empty text between backticks (or from a backtick to the end of the line).
std::optional<std::string_view> first_backticked(std::string_view line) {
    std::size_t at = 0;
    while ((at = line.find('`', at)) != std::string_view::npos) {
        const std::size_t end = line.find('`', at + 1);
        const std::string_view inside = line.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        if (!inside.empty()) return inside;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

void add_kit_files(const KitTables& kit, std::vector<KitPiece>& out) {
    const std::string source = kit_file(kit, "references/kit.md");
    std::vector<std::string_view> bullet;
    auto end_bullet = [&] {
        if (bullet.empty()) return;
        if (const auto name = first_backticked(bullet.front())) {
            std::vector<std::string_view> trimmed;
            for (auto line : bullet) trimmed.push_back(text::trim(line));
            const std::string joined = text::join(trimmed, " ");
            out.push_back(piece("kit file", std::string(*name), "", summarize_kit_text(after_first(joined, " - ")),
                                text::join(bullet, "\n")));
        }
        bullet.clear();
    };
    for (std::string_view line : kit_lines(source)) {
        if (text::char_count(line) < 2) {
            end_bullet();
        } else if (line.starts_with("- ")) {
            end_bullet();
            bullet.push_back(line);
        } else if (line.starts_with("  ")) {
            if (!bullet.empty()) bullet.push_back(line);
        } else {
            end_bullet();
        }
    }
    end_bullet();
}

// --- blocks ---

std::string block_about(std::string_view description) {
    const std::size_t stop = description.find(". ");
    if (stop == std::string_view::npos) return summarize_kit_text(description);
    const std::string_view spec = description.substr(0, stop);
    std::string_view rest = description.substr(stop + 2);
    if (rest.starts_with("**"))
        if (const std::size_t next = rest.find(". "); next != std::string_view::npos) rest.remove_prefix(next + 2);
    std::string about = summarize_kit_text(rest);
    while (about.ends_with('.')) about.pop_back();
    return about + " (" + std::string(spec) + ")";
}

void add_blocks(const KitTables& kit, std::vector<KitPiece>& out) {
    const std::string source = kit_file(kit, "blocks/INDEX.md");
    std::string shelf;
    for (std::string_view line : kit_lines(source)) {
        if (text::char_count(line) < 3) continue;
        if (line.starts_with("## ")) {
            shelf = std::string(text::trim(line.substr(3)));
            continue;
        }
        if (!line.starts_with("- `")) continue;
        const std::string_view after = line.substr(3);
        const std::size_t close = after.find('`');
        if (close == std::string_view::npos) continue;
        const std::string name(after.substr(0, close));
        std::string_view rest = after.substr(close + 1);
        while (!rest.empty() && (rest.front() == '-' || rest.front() == ' ')) rest.remove_prefix(1);
        const std::string description(text::trim(rest));
        out.push_back(piece("block", name, shelf, block_about(description),
                            name + " (" + shelf + "): " + description + "\n" + open_block_hint(name)));
    }
}

void add_user_blocks(const std::optional<fs::path>& folder, std::vector<KitPiece>& out) {
    if (!folder) return;
    for (const BlockMeta& b : list_user_blocks(*folder))
        out.push_back(piece("your block", b.name, "", summarize_kit_text(b.about),
                            b.name + " - the user's own block, " + std::to_string(b.width) + "x" +
                                std::to_string(b.height) + ", " + shortest_decimal(b.duration) + "s (saved " + b.made +
                                "). " + b.about + "\n" + open_block_hint(b.name)));
}

// --- the skill's sections and its references ---

void add_sections(const KitTables& kit, std::vector<KitPiece>& out) {
    const std::string source = kit_file(kit, "SKILL.md");
    std::optional<std::string> title;
    std::vector<std::string_view> body;
    auto close = [&] {
        if (!title) return;
        std::string text(text::trim(text::join(body, "\n")));
        out.push_back(piece("section", *title, "", summarize_kit_text(text), text));
        body.clear();
    };
    for (std::string_view line : kit_lines(source)) {
        const bool heading = text::char_count(line) >= 3 && (line.starts_with("## ") || line.starts_with("### "));
        if (heading) {
            close();
            title = std::string(text::trim(line.substr(line.find(' ') + 1)));
        } else if (title) {
            body.push_back(line);
        }
    }
    close();
}

void add_references(const KitTables& kit, std::vector<KitPiece>& out) {
    auto add = [&](const KitFileRow& row) {
        if (row.skill != k_motion_skill_name || !row.path.starts_with("references/") ||
            row.path == "references/kit.md")
            return;
        std::string about;
        for (std::string_view line : kit_lines(row.content)) {
            const std::string_view t = text::trim(line);
            if (t.empty() || t.starts_with('#') || t.starts_with("---")) continue;
            about = summarize_kit_text(t);
            break;
        }
        out.push_back(piece("reference", std::string(row.path), "", std::move(about),
                            "Open it: use_skill {\"name\": \"motion-video\", \"file\": \"" + std::string(row.path) +
                                "\"}"));
    };
    for (const auto& row : kit.files) add(row);
    for (const auto& row : kit.blocks) add(row);
}

// --- find ---

json named_list(const std::vector<KitPiece>& index, std::string_view kind) {
    json out = json::array();
    for (const auto& p : index)
        if (p.kind == kind) out.push_back(p.name + " - " + p.about);
    return out;
}

json grouped(const std::vector<KitPiece>& index, std::string_view kind, const char* group_key) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& p : index) {
        if (p.kind != kind) continue;
        auto it = std::ranges::find(groups, p.in, &std::pair<std::string, std::vector<std::string>>::first);
        if (it == groups.end()) it = groups.insert(groups.end(), {p.in, {}});
        it->second.push_back(p.name);
    }
    json out = json::array();
    for (const auto& [in, names] : groups) out.push_back({{group_key, in}, {"names", text::join(names, ", ")}});
    return out;
}

json listing(const std::vector<KitPiece>& index) {
    json sections = json::array();
    for (const auto& p : index)
        if (p.kind == "section") sections.push_back(p.name);
    return {{"functions", named_list(index, "function")},
            {"templates", named_list(index, "template")},
            {"layouts", grouped(index, "layout", "template")},
            {"kit_files", named_list(index, "kit file")},
            {"blocks", grouped(index, "block", "shelf")},
            {"your_blocks", named_list(index, "your block")},
            {"sections", std::move(sections)},
            {"references", named_list(index, "reference")},
            {"next", "find any piece by its name for its whole text, e.g. find \"M.backdrops\", \"fan\", "
                     "\"carousel-orbit-1\", \"check-scene.mjs\" or \"Music\"."}};
}

bool contains_all(std::string_view hay, const std::vector<std::string>& words) {
    return std::ranges::all_of(words, [&](const std::string& w) { return hay.find(w) != std::string_view::npos; });
}

int score_of(const KitPiece& p, const std::string& query, const std::vector<std::string>& words) {
    const std::string_view name = p.name;
    const std::string key = normalize_kit_name(name.substr(0, name.find(" - ")));
    if (key == query) return 100;
    if (key.find(query) != std::string::npos) return 40;
    const std::string hay = text::unicode_lower(p.name + " " + p.in + " " + p.about);
    if (contains_all(hay, words)) return 20;
    const std::string body = text::unicode_lower(p.text);
    if (words.size() >= 2 && text::collapse_white_space(body).find(text::join(words, " ")) != std::string::npos)
        return 10;
    const bool each = std::ranges::all_of(words, [&](const std::string& w) {
        return hay.find(w) != std::string::npos || body.find(w) != std::string::npos;
    });
    return each ? 6 : 0;
}

std::string cut_text(const std::string& text) {
    if (text::char_count(text) <= k_text_chars) return text;
    return std::string(text::take_chars(text, k_text_chars)) + "\n... (cut; open the file it comes from for the rest)";
}

}  // namespace

std::optional<std::string> find_motion_video_skill_file(const KitTables& kit, std::string_view path) {
    if (path == "SKILL.md") {
        for (const auto& row : kit.skills)
            if (row.name == k_motion_skill_name) return std::string(row.text);
        return std::nullopt;
    }
    for (const auto* table : {&kit.files, &kit.blocks})
        for (const auto& row : *table)
            if (row.skill == k_motion_skill_name && row.path == path) return std::string(row.content);
    return std::nullopt;
}

std::vector<KitPiece> kit_index(const KitTables& kit, const std::optional<fs::path>& blocks_folder) {
    std::vector<KitPiece> index;
    add_functions(kit, index);
    add_templates(kit, index);
    add_kit_files(kit, index);
    add_blocks(kit, index);
    add_user_blocks(blocks_folder, index);
    add_sections(kit, index);
    add_references(kit, index);
    return index;
}

json find_kit_piece(const KitTables& kit, const std::optional<fs::path>& blocks_folder, std::string_view query) {
    const auto index = kit_index(kit, blocks_folder);
    const std::string normal = normalize_kit_name(query);
    if (normal.empty() || normal == "*") return listing(index);
    std::vector<std::string> words;
    const std::string lowered = text::collapse_white_space(text::unicode_lower(query));
    for (std::string_view w : text::split(lowered, " "))
        if (!w.empty()) words.emplace_back(w);
    std::vector<std::pair<int, const KitPiece*>> matches;
    for (const auto& p : index)
        if (const int score = score_of(p, normal, words); score > 0) matches.emplace_back(score, &p);
    if (matches.empty())
        return {{"find", std::string(query)},
                {"found", json::array()},
                {"note", "Nothing in the kit matches \"" + std::string(query) + "\". find \"\" lists every piece."}};
    std::ranges::stable_sort(matches, std::greater<>(), &std::pair<int, const KitPiece*>::first);
    const bool exact = matches.front().first == 100;
    json found = json::array();
    for (std::size_t i = 0; i < matches.size() && i < k_shown; ++i) {
        const auto& [score, p] = matches[i];
        json object{{"kind", p->kind}, {"name", p->name}, {"about", p->about}};
        if (!p->in.empty()) object["in"] = p->in;
        const bool whole = exact ? score == 100 : i < 2 && score >= 40;
        if (whole) object["text"] = cut_text(p->text);
        found.push_back(std::move(object));
    }
    const std::size_t more = matches.size() > k_shown ? matches.size() - k_shown : 0;
    return {{"find", std::string(query)},
            {"found", std::move(found)},
            {"more", more},
            {"note", "Find a piece by its exact name for its whole text."}};
}

std::string normalize_kit_name(std::string_view name) {
    std::string lowered = text::unicode_lower(text::trim(name));
    std::string_view s = lowered;
    for (std::string_view prefix : {"m.", "assets/", "blocks/", "references/"})
        if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    for (std::string_view suffix : {".html", ".mjs", ".md", ".js"})
        if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return std::string(s);
}

std::string summarize_kit_text(std::string_view raw) {
    std::string text = text::collapse_white_space(raw);
    if (const std::size_t stop = text.find(". "); stop != std::string::npos) text.resize(stop + 1);
    if (text::char_count(text) > 160) text = std::string(text::take_chars(text, 159)) + "\u2026";
    return text;
}

}  // namespace brind::media
