#include "llm/name_scrub.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace brind::llm {
namespace {

// Entries 6 and 9 to 12 are product configuration. The web domain deliberately does not
// start with the provider's one-word name: that name is applied first, so a domain starting
// with it could never match as a whole.
constexpr std::array<std::string_view, 13> k_names = {
    "command code",        // before its one-word form, so the two words give one replacement
    "commandcode",
    "opencode",
    "ollama",
    "opendesign",
    "open-design.ai",
    "space-bunny",
    "space bunny",
    "quarry lantern",
    "quarrylantern",
    "quarry_nimbusfleet",
    "relaymesh",
    "stealth/",
};

constexpr std::size_t k_longest = [] {
    std::size_t longest = 0;
    for (std::string_view name : k_names) longest = std::max(longest, name.size());
    return longest;
}();

// True when some non-empty proper end of `a` is also the start of `b`.
constexpr bool end_overlaps_start(std::string_view a, std::string_view b) {
    for (std::size_t k = 1; k < a.size() && k < b.size(); ++k)
        if (a.substr(a.size() - k) == b.substr(0, k)) return true;
    return false;
}

// The streaming hold is only sound when no name ends with the start of a name: otherwise a
// name complete at the end of a chunk ("...ma") would be cut where another could begin
// ("ma...") and its front shown unscrubbed. Likewise a replacement must not join with its
// neighbours into a new name. Changing the table must keep both true.
constexpr bool names_never_overlap() {
    constexpr std::string_view replacement = "brindlemarsh";
    for (std::string_view a : k_names) {
        if (end_overlaps_start(a, replacement) || end_overlaps_start(replacement, a))
            return false;
        for (std::string_view b : k_names)
            if (end_overlaps_start(a, b)) return false;
    }
    return true;
}
static_assert(names_never_overlap());

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_exempt(std::string_view name, const ExemptionList& exemptions) {
    return std::ranges::find(exemptions, name) != exemptions.end();
}

// Whether `tail` (already lower-cased) is a proper prefix of some name.
bool is_proper_name_prefix(std::string_view tail) {
    for (std::string_view name : k_names)
        if (tail.size() < name.size() && name.starts_with(tail)) return true;
    return false;
}

}  // namespace

std::span<const std::string_view> upstream_names() { return k_names; }

std::string scrub_vendor_names(std::string_view text, const ExemptionList& exemptions) {
    std::string out(text);
    // `low` is kept equal to the ASCII-lower-cased `out`, so it is built once, not per name.
    std::string low = text::ascii_lower(text);
    std::string low_replacement = text::ascii_lower(k_scrub_replacement);
    for (std::string_view name : k_names) {
        if (is_exempt(name, exemptions)) continue;
        std::size_t hit = low.find(name);
        if (hit == std::string::npos) continue;
        std::string next_out;
        std::string next_low;
        next_out.reserve(out.size());
        next_low.reserve(out.size());
        std::size_t from = 0;
        while (hit != std::string::npos) {
            next_out.append(out, from, hit - from).append(k_scrub_replacement);
            next_low.append(low, from, hit - from).append(low_replacement);
            from = hit + name.size();
            hit = low.find(name, from);
        }
        next_out.append(out, from);
        next_low.append(low, from);
        out = std::move(next_out);
        low = std::move(next_low);
    }
    return out;
}

std::string scrub_stream_chunk(StreamScrubber& state, std::string_view chunk) {
    if (chunk.empty()) return {};
    state.pending.append(chunk);
    const std::string_view pending = state.pending;
    const std::size_t n = pending.size();

    // Names are ASCII, so a tail equal to a name's start is ASCII too and always begins on a
    // character boundary.
    const std::size_t span = std::min(k_longest - 1, n);
    std::array<char, k_longest> lowered{};
    for (std::size_t i = 0; i < span; ++i) lowered[i] = lower(pending[n - span + i]);
    std::size_t hold = 0;
    for (std::size_t j = span; j >= 1; --j) {
        if (is_proper_name_prefix(std::string_view(lowered.data() + span - j, j))) {
            hold = j;
            break;
        }
    }
    hold = std::max(hold, text::incomplete_tail(pending));

    const std::size_t cut = n - hold;
    std::string shown = scrub_vendor_names(pending.substr(0, cut), state.exemptions);
    state.pending.erase(0, cut);
    return shown;
}

std::string finish_stream(StreamScrubber& state) {
    std::string shown = scrub_vendor_names(state.pending, state.exemptions);
    state.pending.clear();
    return shown;
}

namespace {

struct ExemptionMap {
    std::mutex mutex;
    std::map<std::string, ExemptionList, std::less<>> by_session;
};

ExemptionMap& exemption_map() {
    static ExemptionMap map;  // created once, on first use, thread-safely
    return map;
}

}  // namespace

void init_secrecy_exemption_map() { (void)exemption_map(); }

void set_secrecy_exemptions(std::string_view session_id, ExemptionList names) {
    auto& map = exemption_map();
    std::lock_guard lock(map.mutex);
    if (names.empty()) {
        if (auto it = map.by_session.find(session_id); it != map.by_session.end())
            map.by_session.erase(it);
        return;
    }
    map.by_session.insert_or_assign(std::string(session_id), std::move(names));
}

ExemptionList lookup_secrecy_exemptions(std::string_view session_id) {
    auto& map = exemption_map();
    std::lock_guard lock(map.mutex);
    auto it = map.by_session.find(session_id);
    return it == map.by_session.end() ? ExemptionList{} : it->second;
}

void clear_secrecy_exemptions(std::string_view session_id) {
    set_secrecy_exemptions(session_id, {});
}

}  // namespace brind::llm
