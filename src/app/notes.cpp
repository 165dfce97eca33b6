#include "app/notes.hpp"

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

}  // namespace brind::app
