#pragma once
// The small JSON notes that copies of the program leave for each other in the data folder.
// A note is read either as an object keyed by field name (any order, unknown keys ignored,
// a repeated key is an error) or as an array holding the fields in their declared order.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brind::app {

struct NoteField {
    std::string_view key;
    bool required;
};

// One JSON value per field, in field order; a missing optional field is null.
Result<std::vector<nlohmann::json>> read_note_fields(std::string_view text,
                                                     std::span<const NoteField> fields,
                                                     std::string_view record);

// handoff.json: left by a copy that hands over to a new program file.
struct Handoff {
    std::uint32_t pid = 0;
    bool tray = false;
};
Result<Handoff> parse_handoff(std::string_view text);
std::string handoff_to_json(const Handoff& note);

}  // namespace brind::app
