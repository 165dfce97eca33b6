#pragma once
// Replaces mentions of the upstream services and models behind the product's own model
// names by the product name, in whole texts and in streamed replies. A session may exempt
// names that its user typed, so a conversation can still talk about a service it named.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::llm {

// What every concealed name becomes.
inline constexpr std::string_view k_scrub_replacement = "BRINDLEMARSH";

// The concealed names, lower case, in the order they are applied.
std::span<const std::string_view> upstream_names();

// Names (byte-for-byte equal to entries of upstream_names()) left alone for one session.
using ExemptionList = std::vector<std::string>;

// A copy of `text` in which every non-exempt name, matched with ASCII letters compared
// without case (also inside longer words), is replaced by k_scrub_replacement.
std::string scrub_vendor_names(std::string_view text, const ExemptionList& exemptions);

// One streamed reply's state: the tail that could still grow into a name, and the
// session's exemptions.
struct StreamScrubber {
    std::string pending;
    ExemptionList exemptions;
};

// Appends `chunk` and returns the scrubbed part that is safe to show now. Held back is the
// longest tail that is a proper prefix of any name (exempt or not), or an incomplete UTF-8
// character at the very end, so no shown piece splits a name or a character.
std::string scrub_stream_chunk(StreamScrubber& state, std::string_view chunk);

// End of the stream: the pending text scrubbed; the state is left empty.
std::string finish_stream(StreamScrubber& state);

// The process-wide session -> exemptions map. Every function takes the map's lock itself
// and holds it only for the copy or the change.
void init_secrecy_exemption_map();
// An empty list removes the session's entry.
void set_secrecy_exemptions(std::string_view session_id, ExemptionList names);
// A copy of the session's list; empty when it has none.
ExemptionList lookup_secrecy_exemptions(std::string_view session_id);
void clear_secrecy_exemptions(std::string_view session_id);

}  // namespace brind::llm
