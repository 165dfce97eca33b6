#include "app/notes.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"

#include <nlohmann/json.hpp>

namespace brind::app {

Result<std::vector<nlohmann::json>> read_note_fields(std::string_view text,
                                                     std::span<const NoteField> fields,
                                                     std::string_view record) {
    nlohmann::json value = TRY(json::parse_strict(text));
    std::vector<nlohmann::json> out(fields.size());
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = value.find(std::string(fields[i].key));
            if (it != value.end()) {
                out[i] = *it;
            } else if (fields[i].required) {
                return fail("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return out;
    }
    if (value.is_array()) {
        std::size_t required = 0;
        for (const auto& f : fields) required += f.required ? 1 : 0;
        if (value.size() < required || value.size() > fields.size()) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        std::string(record) + " with " + std::to_string(fields.size()) +
                        " elements");
        }
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = value[i];
        return out;
    }
    return fail(json::invalid_type(value, "struct " + std::string(record)));
}

Result<Handoff> parse_handoff(std::string_view text) {
    static constexpr NoteField fields[] = {{"pid", true}, {"tray", true}};
    auto values = TRY(read_note_fields(text, fields, "Handoff"));
    Handoff note;
    note.pid = TRY(json::read_u32(values[0]));
    note.tray = TRY(json::read_bool(values[1]));
    return note;
}

std::string handoff_to_json(const Handoff& note) {
    nlohmann::ordered_json j;
    j["pid"] = note.pid;
    j["tray"] = note.tray;
    return json::to_compact(j);
}

Result<UpdateRestart> parse_update_restart(std::string_view text) {
    static constexpr NoteField fields[] = {{"pid", true}, {"at_ms", true}, {"version", false}};
    auto values = TRY(read_note_fields(text, fields, "UpdateRestart"));
    UpdateRestart note;
    note.pid = TRY(json::read_u32(values[0]));
    note.at_ms = TRY(json::read_u64(values[1]));
    // Absent (or null) means empty; any other value must be text.
    if (!values[2].is_null()) note.version = TRY(json::read_string(values[2]));
    return note;
}

std::string update_restart_to_json(const UpdateRestart& note) {
    nlohmann::ordered_json j;
    j["pid"] = note.pid;
    j["at_ms"] = note.at_ms;
    j["version"] = note.version;
    return json::to_compact(j);
}

Result<QuitNote> parse_quit_note(std::string_view text) {
    static constexpr NoteField fields[] = {{"pid", true}, {"at_ms", true}};
    auto values = TRY(read_note_fields(text, fields, "QuitNote"));
    QuitNote note;
    note.pid = TRY(json::read_u32(values[0]));
    note.at_ms = TRY(json::read_u64(values[1]));
    return note;
}

std::string quit_note_to_json(const QuitNote& note) {
    nlohmann::ordered_json j;
    j["pid"] = note.pid;
    j["at_ms"] = note.at_ms;
    return json::to_compact(j);
}

Result<ShowRequest> parse_show_request(std::string_view text) {
    static constexpr NoteField fields[] = {{"at_ms", true}, {"quiet", true}};
    auto values = TRY(read_note_fields(text, fields, "ShowRequest"));
    ShowRequest note;
    note.at_ms = TRY(json::read_u64(values[0]));
    note.quiet = TRY(json::read_bool(values[1]));
    return note;
}

std::string show_request_to_json(const ShowRequest& note) {
    nlohmann::ordered_json j;
    j["at_ms"] = note.at_ms;
    j["quiet"] = note.quiet;
    return json::to_compact(j);
}

Result<void> write_note(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return files::write_file_plain(dir / name, text);
}

std::optional<std::string> read_note(const std::filesystem::path& dir, std::string_view name) {
    auto text = files::read_file(dir / name);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void delete_note(const std::filesystem::path& dir, std::string_view name) {
    std::error_code ignored;
    std::filesystem::remove(dir / name, ignored);
}

}  // namespace brind::app
