#pragma once
// The small JSON notes that copies of the program leave for each other in the data folder.
// A note is read either as an object keyed by field name (any order, unknown keys ignored,
// a repeated key is an error) or as an array holding the fields in their declared order.
// Notes are written compact, in field order, whole, with a plain write: a reader that meets
// a half-written note fails to parse it and treats it as absent.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::app {

inline constexpr std::string_view k_handoff_note = "handoff.json";
inline constexpr std::string_view k_update_restart_note = "update-restart.json";
inline constexpr std::string_view k_quit_for_update_note = "quit-for-update.json";
inline constexpr std::string_view k_show_window_note = "show-window.json";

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

// update-restart.json: left by a copy that is about to be updated.
struct UpdateRestart {
    std::uint32_t pid = 0;
    std::uint64_t at_ms = 0;
    std::string version;  // optional on reading; empty when missing
};
Result<UpdateRestart> parse_update_restart(std::string_view text);
std::string update_restart_to_json(const UpdateRestart& note);

// quit-for-update.json: left by a copy that will install an update; the others close.
struct QuitNote {
    std::uint32_t pid = 0;
    std::uint64_t at_ms = 0;
};
Result<QuitNote> parse_quit_note(std::string_view text);
std::string quit_note_to_json(const QuitNote& note);

// show-window.json: another process asks the running copy to show its window.
struct ShowRequest {
    std::uint64_t at_ms = 0;
    bool quiet = false;
};
Result<ShowRequest> parse_show_request(std::string_view text);
std::string show_request_to_json(const ShowRequest& note);

// The age of a note written at `at_ms` when the wall clock reads `now_ms`; never below 0.
inline std::uint64_t note_age_ms(std::uint64_t now_ms, std::uint64_t at_ms) {
    return now_ms > at_ms ? now_ms - at_ms : 0;
}

// Writes a note whole into `dir` with a plain write, creating `dir` and its parents first
// (a failure to create them is ignored; the write then fails or succeeds on its own).
Result<void> write_note(const std::filesystem::path& dir, std::string_view name, std::string_view text);
// The note's text, or nothing when it cannot be read.
std::optional<std::string> read_note(const std::filesystem::path& dir, std::string_view name);
// Deletes a note; a failure is ignored.
void delete_note(const std::filesystem::path& dir, std::string_view name);

}  // namespace brind::app
