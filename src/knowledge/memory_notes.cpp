#include "knowledge/memory_notes.hpp"

#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "knowledge/stores.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view k_bullet = "\xE2\x80\xA2";  // U+2022
constexpr std::string_view k_gitignore_comment = "# BRINDLEMARSH: the AI's notes about this project stay on this PC";
constexpr std::string_view k_gitignore_entry = ".brindlemarsh/memory.md";
constexpr std::string_view k_project_folder = ".brindlemarsh";

// Service prefixes of secret keys and tokens, lower case.
constexpr std::string_view k_key_prefixes[] = {
    "sk-",     "sk_",   "pk_live_", "rk_live_", "sbp_",  "ghp_",   "gho_",   "ghs_", "github_pat_",
    "akia",    "asia",  "xoxb-",    "xoxp-",    "aiza",  "eyj",    "glpat-", "gsk_", "hf_",
};

constexpr std::string_view k_secret_words[] = {"password", "passwd", "passcode", "pin code",
                                              "pin:",     "pin is", "otp",      "one-time code"};

std::string_view without_bullets(std::string_view s) {
    for (;;) {
        if (s.starts_with('*') || s.starts_with('-')) s.remove_prefix(1);
        else if (s.starts_with(k_bullet)) s.remove_prefix(k_bullet.size());
        else return s;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_stamp(std::string_view s) {
    if (s.size() < 12 || s[0] != '(' || s[11] != ')') return s;
    for (std::size_t i = 1; i < 11; ++i)
        if (!is_digit(s[i]) && s[i] != '-') return s;
    return text::trim_start(s.substr(12));
}

bool is_token_byte(char c) { return text::is_ascii_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; }

std::vector<std::string_view> tokens_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_token_byte(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_token_byte(s[j])) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool token_is_secret(std::string_view token) {
    const bool digit = std::ranges::any_of(token, is_digit);
    const bool letter = std::ranges::any_of(token, text::is_ascii_letter);
    if (token.size() >= 32 && digit && letter) return true;
    if (token.size() < 12) return false;
    const std::string lower = text::ascii_lower(token);
    return std::ranges::any_of(k_key_prefixes, [&](std::string_view p) { return lower.starts_with(p); });
}

bool phrase_follows(std::string_view keyword, std::string_view rest) {
    rest = text::trim_start(rest);
    bool separated = keyword.ends_with(':') || keyword.ends_with(" is");
    if (!separated) {
        if (rest.starts_with("is ")) {
            rest.remove_prefix(3);
            separated = true;
        } else if (rest.starts_with(':') || rest.starts_with('=')) {
            rest.remove_prefix(1);
            separated = true;
        }
    }
    if (separated) return !text::trim_start(rest).empty();
    std::size_t end = 0;
    while (end < rest.size() && !text::is_unicode_space(static_cast<unsigned char>(rest[end]))) ++end;
    const std::string_view word = rest.substr(0, end);
    return word.size() >= 4 && std::ranges::all_of(word, is_digit);
}

bool has_password_phrase(std::string_view note) {
    const std::string lower = text::unicode_lower(note);
    for (std::string_view word : k_secret_words) {
        for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1))
            if (phrase_follows(word, std::string_view(lower).substr(at + word.size()))) return true;
    }
    return false;
}

bool has_long_number(std::string_view note) {
    int count = 0;
    for (char c : note) {
        if (is_digit(c)) {
            if (++count >= 10) return true;
        } else if (c != ' ' && c != '(' && c != ')' && c != '+' && c != '-') {
            count = 0;
        }
    }
    return false;
}

std::string clean_note(std::string_view note) {
    const std::string collapsed = text::collapse_white_space(note);
    return std::string(text::trim(without_bullets(collapsed)));
}

std::string today_stamp() {
    const std::time_t seconds = static_cast<std::time_t>(runtime::clock().wall_ms() / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts);
    return buffer;
}

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}


Error system_error_of(const Error& e) { return Error(e.long_form()); }

Result<void> write_whole(const fs::path& file, std::string_view content, bool damaged) {
    if (damaged) keep_damaged_aside(file);
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(os_error("create " + files::path_text(file.parent_path()), ec.value()).long_form());
    if (auto written = files::write_file_atomically(file, content); !written) return fail(system_error_of(written.error()));
    return {};
}

std::size_t letters_and_digits(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = text::decode_char(s, i);
        if (c.valid && text::is_letter_or_digit(c.value)) ++n;
        i += c.len;
    }
    return n;
}

Result<json> forget_note(const fs::path& file, std::string_view note) {
    const std::string key = memory_note_key(note);
    if (key.empty()) return fail("say which note to forget");
    const std::string shown = quoted_text(text::trim(note));
    std::lock_guard lock(memory_lock());
    const StoreText stored = read_store_text(file);
    const std::string content = stored.text.value_or("");
    const auto lines = lines_of(content);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < lines.size() && !chosen; ++i)
        if (memory_note_key(lines[i]) == key) chosen = i;
    if (!chosen) {
        if (letters_and_digits(key) < 5) return fail(shown + " is too short to pick one note - give the note's own words");
        std::vector<std::size_t> matches;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string k = memory_note_key(lines[i]);
            if (!k.empty() && k.find(key) != std::string::npos) matches.push_back(i);
        }
        if (matches.empty()) return fail("no note matches " + shown);
        if (matches.size() > 1) {
            std::vector<std::string> listed;
            for (std::size_t i : matches) listed.emplace_back(text::trim(lines[i]));
            return fail(shown + " matches " + std::to_string(matches.size()) +
                        " notes, so nothing was removed. Forget one by its exact text: " + text::join(listed, " | "));
        }
        chosen = matches.front();
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i != *chosen) kept.emplace_back(lines[i]);
    const std::string rest = text::join(kept, "\n");
    if (text::trim(rest).empty()) {
        std::error_code ec;
        fs::remove(file, ec);
    } else {
        TRY(write_whole(file, std::string(text::trim_end(rest)) + "\n", false));
    }
    return json{{"ok", true}, {"removed", json::array({std::string(text::trim(lines[*chosen]))})}};
}

}  // namespace

std::mutex& memory_lock() {
    static auto* lock = new std::mutex;  // never destroyed: detached saves may outlive main
    return *lock;
}

Result<fs::path> memory_file_path(std::string_view scope, const DataFolder& data, const ProjectFolder& project) {
    const std::string s = text::ascii_lower(text::trim(scope));
    if (s == "user" || s == "global" || s == "personal") {
        if (!data || data->empty()) return fail("personal memory is not ready yet");
        return *data / "memory.md";
    }
    if (s == "project" || s.empty()) {
        if (!project || project->empty())
            return fail("no project is open here - save it with scope \"personal\" instead");
        return *project / std::string(k_project_folder) / "memory.md";
    }
    return fail("unknown scope \"" + s + "\" - use \"project\" or \"personal\"");
}

std::string memory_note_key(std::string_view line) {
    std::string_view s = text::trim(line);
    s = text::trim(without_bullets(s));
    s = without_stamp(s);
    return text::unicode_lower(text::collapse_white_space(s));
}

bool note_looks_secret(std::string_view note) {
    for (std::string_view token : tokens_of(note))
        if (token_is_secret(token)) return true;
    return has_password_phrase(note) || has_long_number(note);
}

Result<json> save_memory_note(const fs::path& file, std::string_view raw) {
    const std::string note = clean_note(raw);
    if (note.empty()) return fail("the note is empty");
    if (text::char_count(note) > k_note_chars)
        return fail("keep a note under " + std::to_string(k_note_chars) + " characters - one short line");
    if (note_looks_secret(note))
        return fail("that looks like a key or a token - memory is plain text, so secrets never go in it");
    std::lock_guard lock(memory_lock());
    const StoreText stored = read_store_text(file);
    const std::string content = stored.text.value_or("");
    const std::string key = memory_note_key(note);
    for (std::string_view line : lines_of(content))
        if (memory_note_key(line) == key) return json{{"ok", true}, {"saved", false}, {"note", "already remembered"}};
    const std::string_view old = text::trim_end(content);
    // The whole new line counts: "- (YYYY-MM-DD) " (15), the note and its line feed.
    const std::size_t existing = text::char_count(old);
    if (existing + text::char_count(note) + 16 > k_memory_chars)
        return fail("memory is full (" + std::to_string(existing) + " of " + std::to_string(k_memory_chars) +
                    " characters). Remove notes that no longer hold with action \"forget\" first");
    std::string next(old);
    if (!next.empty()) next += '\n';
    next += "- (" + today_stamp() + ") " + note + "\n";
    TRY(write_whole(file, next, stored.damaged));
    ensure_memory_gitignore(file);
    return json{{"ok", true}, {"saved", true}, {"file", files::path_text(file)}};
}

void ensure_memory_gitignore(const fs::path& file) {
    const fs::path folder = file.parent_path();
    if (folder.filename() != k_project_folder) return;
    const fs::path project = folder.parent_path();
    std::error_code ec;
    const fs::path ignore = project / ".gitignore";
    const bool has_ignore = fs::symlink_status(ignore, ec).type() != fs::file_type::not_found && !ec;
    const bool has_git = fs::symlink_status(project / ".git", ec).type() != fs::file_type::not_found && !ec;
    if (!has_ignore && !has_git) return;
    auto read = files::read_file(ignore);
    const std::string old = read ? *read : std::string();
    for (std::string_view line : lines_of(old)) {
        std::string_view entry = text::trim(line);
        while (entry.starts_with('/')) entry.remove_prefix(1);
        while (entry.ends_with('/')) entry.remove_suffix(1);
        if (entry == k_gitignore_entry || entry == ".brindlemarsh/*" || entry == k_project_folder) return;
    }
    std::string next(text::trim_end(old));
    if (!next.empty()) next += "\n\n";
    next += std::string(k_gitignore_comment) + "\n" + std::string(k_gitignore_entry) + "\n";
    (void)files::write_file_atomically(ignore, next);
}

Result<void> write_memory_file(const fs::path& file, std::string_view text) {
    if (text.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return fail(os_error("remove " + files::path_text(file), ec.value()).long_form());
        return {};
    }
    const StoreText stored = read_store_text(file);
    TRY(write_whole(file, std::string(text) + "\n", stored.damaged));
    ensure_memory_gitignore(file);
    return {};
}

Result<json> remember(const json& args, const DataFolder& data, const ProjectFolder& project) {
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(key);
        if (it == args.end()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string note = text_of("note").value_or(text_of("fact").value_or(""));
    std::string scope = "personal";
    if (project && !project->empty()) {
        scope = "project";
        if (args.is_object())
            if (auto it = args.find("scope"); it != args.end() && it->is_string()) scope = it->get<std::string>();
    }
    const fs::path file = TRY(memory_file_path(scope, data, project));
    std::string action;
    if (args.is_object())
        if (auto it = args.find("action"); it != args.end() && it->is_string()) action = it->get<std::string>();
    if (action == "forget" || action == "remove" || action == "delete") return forget_note(file, note);
    return save_memory_note(file, note);
}

}  // namespace brind::knowledge
