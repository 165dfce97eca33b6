#include "llm/chat_completions_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "llm/chat_chunk_scanner.hpp"
#include "llm/chat_completions.hpp"
#include "llm/http_client.hpp"
#include "llm/output_pace.hpp"
#include "llm/stream_reading.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/sse.hpp"
#include "platform/text.hpp"

namespace brind::llm {

namespace bj = brind::json;

namespace {

constexpr std::string_view k_open_tag = "<think>";
constexpr std::string_view k_close_tag = "</think>";
constexpr std::string_view k_data_prefix = "data:";
// Characters of an in-stream error's JSON kept in the message.
constexpr std::size_t k_stream_error_chars = 300;
// A new tool-call index further than this beyond the last slot goes to the end of the list
// instead: an absurd index from the wire must not make us allocate millions of slots.
constexpr std::int64_t k_tool_index_gap_limit = 64;

bool is_prefix_of(std::string_view tail, std::string_view whole) {
    return !tail.empty() && tail.size() <= whole.size() && whole.substr(0, tail.size()) == tail;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

using brind::json::member;

using brind::json::string_member;

const std::string* non_empty_string(const nlohmann::json& object, std::string_view key) {
    const auto* s = string_member(object, key);
    return s && !s->empty() ? s : nullptr;
}

// The "text" of the first "reasoning_details" element that has a string "text".
const std::string* reasoning_details_text(const nlohmann::json& delta) {
    const auto* details = member(delta, "reasoning_details");
    if (!details || !details->is_array()) return nullptr;
    for (const auto& element : *details)
        if (const auto* text = string_member(element, "text")) return text;
    return nullptr;
}

std::string unique_call_id(std::size_t position, const std::string& id, const std::set<std::string>& seen) {
    if (!id.empty() && !seen.contains(id)) return id;
    std::string made = "call_bm_" + std::to_string(position + 1);
    while (seen.contains(made)) made += 'x';
    return made;
}

std::string dump_lossy(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- think splitter -----------------------------------------------------------------

namespace {

void add_piece(std::vector<ThinkPiece>& pieces, bool reasoning, std::string_view text) {
    if (!text.empty()) pieces.push_back({reasoning, std::string(text)});
}

// Inside a think block: emits the reasoning up to "</think>" and answers true when the block
// ends there (the text after it is still pending); a tail that may become the tag stays pending.
bool take_reasoning(std::string& pending, std::vector<ThinkPiece>& pieces) {
    if (auto close = pending.find(k_close_tag); close != std::string::npos) {
        add_piece(pieces, true, std::string_view(pending).substr(0, close));
        pending.erase(0, close + k_close_tag.size());
        return true;
    }
    if (auto lt = pending.rfind('<'); lt != std::string::npos) {
        std::string_view tail = std::string_view(pending).substr(lt);
        if (tail.size() <= k_close_tag.size() - 1 && is_prefix_of(tail, k_close_tag)) {
            add_piece(pieces, true, std::string_view(pending).substr(0, lt));
            pending.erase(0, lt);
            return false;
        }
    }
    add_piece(pieces, true, pending);
    pending.clear();
    return false;
}

// The marker is dropped wherever it stands; a tail that may become one is kept back.
void drop_end_markers(std::string& pending, std::string& holdback) {
    std::size_t segment = 0;
    if (pending.find(k_end_of_thinking_marker) != std::string::npos) {
        std::string kept;
        std::size_t from = 0;
        for (auto at = pending.find(k_end_of_thinking_marker); at != std::string::npos;
             at = pending.find(k_end_of_thinking_marker, from)) {
            kept.append(pending, from, at - from);
            from = at + k_end_of_thinking_marker.size();
            segment = kept.size();
        }
        kept.append(pending, from);
        pending = std::move(kept);
    }
    for (std::size_t i = segment + 1; i < pending.size(); ++i) {
        if (!is_char_boundary(pending, i)) continue;
        if (is_prefix_of(std::string_view(pending).substr(i), k_end_of_thinking_marker)) {
            holdback.insert(0, pending, i);
            pending.resize(i);
            break;
        }
    }
}

enum class AnswerStep { stop, go_on, into_think };

// Outside a think block: emits the answer up to the next tag. A stray "</think>" is dropped and
// the rest looked at (go_on), "<think>" opens a block (into_think); a tail that may become a
// tag stays pending.
AnswerStep take_answer(std::string& pending, std::vector<ThinkPiece>& pieces) {
    const auto open = pending.find(k_open_tag);
    const auto close = pending.find(k_close_tag);
    if (close != std::string::npos && (open == std::string::npos || close < open)) {
        add_piece(pieces, false, std::string_view(pending).substr(0, close));
        pending.erase(0, close + k_close_tag.size());
        return AnswerStep::go_on;
    }
    if (open != std::string::npos) {
        add_piece(pieces, false, std::string_view(pending).substr(0, open));
        pending.erase(0, open + k_open_tag.size());
        return AnswerStep::into_think;
    }
    if (auto lt = pending.rfind('<'); lt != std::string::npos) {
        std::string_view tail = std::string_view(pending).substr(lt);
        const bool may_be_tag = (tail.size() <= 6 && (is_prefix_of(tail, k_open_tag) || is_prefix_of(tail, k_close_tag))) ||
                                (tail.size() == 7 && is_prefix_of(tail, k_close_tag));
        if (may_be_tag) {
            add_piece(pieces, false, std::string_view(pending).substr(0, lt));
            pending.erase(0, lt);
            return AnswerStep::stop;
        }
    }
    add_piece(pieces, false, pending);
    pending.clear();
    return AnswerStep::stop;
}

}  // namespace

std::vector<ThinkPiece> ThinkSplitter::feed(std::string_view content) {
    std::vector<ThinkPiece> pieces;
    if (!holdback_.empty()) {
        pending_ += holdback_;
        holdback_.clear();
    }
    pending_ += content;

    while (!pending_.empty()) {
        if (in_think_) {
            if (!take_reasoning(pending_, pieces)) break;
            in_think_ = false;
            continue;
        }
        drop_end_markers(pending_, holdback_);
        const AnswerStep step = take_answer(pending_, pieces);
        if (step == AnswerStep::stop) break;
        if (step == AnswerStep::into_think) in_think_ = true;
    }
    return pieces;
}

bool ThinkSplitter::passes_through(std::string_view content) const {
    // Tags begin with '<' and the marker with 0xEF; text without either cannot start one.
    if (in_think_ || !pending_.empty() || !holdback_.empty()) return false;
    for (const char c : content)
        if (c == '<' || c == '\xEF') return false;
    return true;
}

std::optional<ThinkPiece> ThinkSplitter::flush() {
    // The held-back tail was cut from the end of the pending text, so it goes after it.
    std::string rest = std::move(pending_) + std::move(holdback_);
    pending_.clear();
    holdback_.clear();
    if (rest.empty()) return std::nullopt;
    return ThinkPiece{in_think_, std::move(rest)};
}

// ---- tool-call slots ----------------------------------------------------------------

std::size_t ToolCallSlots::position_for(const nlohmann::json& piece, const std::string& id) {
    if (const auto* index = member(piece, "index"); index && index->is_number_integer()) {
        std::int64_t key;
        if (index->is_number_unsigned()) {
            const auto value = index->get<std::uint64_t>();
            key = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(value);
        } else {
            key = std::max<std::int64_t>(index->get<std::int64_t>(), 0);
        }
        auto it = index_map_.find(key);
        if (it == index_map_.end()) {
            const auto end = static_cast<std::int64_t>(slots_.size());
            const std::size_t position =
                key - end <= k_tool_index_gap_limit ? static_cast<std::size_t>(key) : slots_.size();
            it = index_map_.emplace(key, position).first;
        }
        if (it->second < slots_.size() && !slots_[it->second].id.empty() && !id.empty() &&
            slots_[it->second].id != id)
            it->second = slots_.size();  // the same index reused for another call
        return it->second;
    }
    if (slots_.empty()) return 0;
    if (!id.empty() && !slots_.back().id.empty()) return slots_.back().id == id ? slots_.size() - 1 : slots_.size();
    return slots_.size() - 1;
}

std::vector<ToolCall> ToolCallSlots::apply(const nlohmann::json& pieces, bool report) {
    std::size_t highest = 0;
    for (const auto& piece : pieces) {
        const std::string* id_text = non_empty_string(piece, "id");
        const std::string id = id_text ? *id_text : std::string();
        const std::size_t position = position_for(piece, id);
        if (position >= slots_.size()) slots_.resize(position + 1);
        highest = std::max(highest, position);
        if (!piece.is_object()) continue;
        Slot& slot = slots_[position];
        if (!id.empty()) slot.id = id;
        const auto* function = member(piece, "function");
        if (!function || !function->is_object()) continue;
        if (const auto* name = non_empty_string(*function, "name")) slot.name = *name;
        if (const auto* arguments = non_empty_string(*function, "arguments")) {
            if (!slot.arguments.is_string()) slot.arguments = std::string();
            slot.arguments.get_ref<std::string&>() += *arguments;
        }
    }

    std::vector<ToolCall> finished;
    if (!report) return finished;
    while (reported_ < highest) {
        Slot& slot = slots_[reported_];
        // A name that is only white space is dropped from the reply, so it is never reported.
        if (text::trim(slot.name).empty()) break;
        const std::string_view arguments =
            text::trim(slot.arguments.is_string() ? std::string_view(slot.arguments.get_ref<const std::string&>())
                                                  : std::string_view("{}"));
        nlohmann::json value = nlohmann::json::object();
        if (!arguments.empty()) {
            auto parsed = bj::parse_strict(arguments);
            if (!parsed) break;  // not whole yet; tried again after the next delta
            value = std::move(*parsed);
        }
        // The id is settled now, as the final reply will have it, so the caller can match the
        // call it was told about with the call in the reply.
        std::set<std::string> seen;
        for (std::size_t i = 0; i < reported_; ++i) seen.insert(slots_[i].id);
        slot.id = unique_call_id(reported_, slot.id, seen);
        finished.push_back(ToolCall{slot.id, slot.name, std::move(value)});
        ++reported_;
    }
    return finished;
}

std::vector<ToolCall> ToolCallSlots::finish() const {
    std::vector<ToolCall> calls;
    std::set<std::string> seen;
    for (const auto& slot : slots_) {
        if (text::trim(slot.name).empty()) continue;
        const std::string id = unique_call_id(calls.size(), slot.id, seen);
        seen.insert(id);
        calls.push_back(ToolCall{
            id, slot.name,
            parse_tool_arguments(slot.arguments.is_string() ? slot.arguments.get_ref<const std::string&>() : "{}")});
    }
    return calls;
}

bool ToolCallSlots::has_calls() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !text::trim(s.name).empty(); });
}

// ---- the stream reader --------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Why a stream that ended without its proper end counts as cut.
constexpr std::string_view k_ended_early = "the stream ended before the reply was finished";
constexpr std::string_view k_unreadable_line = "a data line of the stream could not be read";

class ChatStream {
public:
    ChatStream(const ChatCompletionsClient& client, std::string_view label, StreamCallbacks& callbacks, double rate,
               const runtime::CancelFlag* cancel, ChunkReading reading)
        : client_(client), label_(label), callbacks_(callbacks), pace_(rate), unpaced_(std::isinf(rate)),
          cancel_(cancel), quick_(reading == ChunkReading::quick) {}

    ProviderResult<ModelReply> run(OpenedStream& body) {
        last_data_ = piece_time_ = runtime::clock().mono();
        for (;;) {
            auto piece = body.next(cancel_);
            if (!piece) {
                if (stopped()) return cancelled();
                return cut(piece.error().message());
            }
            if (!*piece) return end_of_stream(false);
            // One clock reading serves the whole piece: its lines arrived together.
            piece_time_ = runtime::clock().mono();
            if (std::chrono::duration_cast<std::chrono::seconds>(piece_time_ - last_data_) >= k_body_chunk_timeout)
                return cut("only keep-alive pings for " + std::to_string(k_body_chunk_timeout.count()) + " seconds");
            if (auto added = lines_.append(**piece); !added)
                return std::unexpected(stream_stopped(label_, added.error()));
            while (auto raw = lines_.next()) {
                if (auto end = quick_ ? handle_line_quickly(*raw) : handle_raw_line(*raw, false)) return std::move(*end);
                if (stopped()) return cancelled();
            }
        }
    }

private:
    bool stopped() const { return cancel_ && cancel_->raised(); }
    static std::unexpected<ProviderError> cancelled() {
        return std::unexpected(ProviderError(Error(std::string(http::k_cancelled))));
    }
    bool has_output() const { return !reply_.text.empty() || slots_.has_calls(); }

    // Passes one piece on; false when the pacing wait was stopped.
    bool emit(bool reasoning, std::string_view piece, bool paced) {
        if (paced && !unpaced_ && !pace_.hold(text::char_count(piece), cancel_)) return false;
        if (piece.empty()) return true;
        if (reasoning) {
            reply_.reasoning += piece;
            if (reply_.text.empty() && callbacks_.on_reasoning) callbacks_.on_reasoning(piece);
        } else {
            reply_.text += piece;
            if (callbacks_.on_text) callbacks_.on_text(piece);
        }
        return true;
    }

    // The usual line, ASCII around its event: trimmed and its "data:" taken off without
    // decoding characters, the event read by the scanner before any check of its UTF-8 (the
    // scanner checks the strings, and anything else that is not ASCII is no JSON). Whatever
    // is not of that shape goes the long way, which gives the same result for every line.
    std::optional<ProviderResult<ModelReply>> handle_line_quickly(std::string_view raw) {
        if (raw.empty()) return std::nullopt;  // the blank line after each event
        std::optional<std::string_view> line = ascii_trim(raw);
        if (!line) return handle_raw_line(raw, false);
        if (!has_data_prefix(*line)) return std::nullopt;
        while (line && has_data_prefix(*line)) line = ascii_trim(after_data_prefix(*line));
        if (!line) return handle_raw_line(raw, false);
        last_data_ = piece_time_;
        if (*line == "[DONE]") return end_of_stream(true);
        if (line->empty()) return std::nullopt;
        if (ChunkFields fields; scanner_.scan(*line, fields)) return take_scanned(fields);
        return handle_raw_line(raw, true);
    }

    // starts_with by a memcmp of known size, which the compiler does inline: this runs a few
    // times on every line.
    static bool has_data_prefix(std::string_view s) {
        return s.size() >= k_data_prefix.size() && std::memcmp(s.data(), k_data_prefix.data(), k_data_prefix.size()) == 0;
    }

    // What follows the prefix of a line that has_data_prefix accepted.
    static std::string_view after_data_prefix(std::string_view s) {
        return std::string_view(s.data() + k_data_prefix.size(), s.size() - k_data_prefix.size());
    }

    // The text without ASCII white space at both ends; none when an end meets a byte that is
    // not ASCII, since only the full trim may decide whether that begins a wider space.
    static std::optional<std::string_view> ascii_trim(std::string_view s) {
        auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
        std::size_t begin = 0;
        std::size_t end = s.size();
        while (begin < end && space(static_cast<unsigned char>(s[begin]))) ++begin;
        while (end > begin && space(static_cast<unsigned char>(s[end - 1]))) --end;
        if (begin < end && (static_cast<unsigned char>(s[begin]) >= 0x80 || static_cast<unsigned char>(s[end - 1]) >= 0x80))
            return std::nullopt;
        return std::string_view(s.data() + begin, end - begin);  // in range: no checked substr
    }

    // `scanned`: the scanner already declined this line as it came.
    std::optional<ProviderResult<ModelReply>> handle_raw_line(std::string_view raw, bool scanned) {
        // Only a line that is not valid UTF-8 is copied, to replace what is broken.
        std::optional<std::string> repaired;
        if (!text::is_valid_utf8(raw)) repaired = text::lossy_utf8(raw);
        std::string_view line = text::trim(repaired ? std::string_view(*repaired) : raw);
        if (!line.starts_with(k_data_prefix)) return std::nullopt;
        last_data_ = piece_time_;
        while (line.starts_with(k_data_prefix)) line = text::trim(line.substr(k_data_prefix.size()));
        if (line == "[DONE]") return end_of_stream(true);
        if (line.empty()) return std::nullopt;
        if (ChunkFields fields; quick_ && (!scanned || repaired) && scanner_.scan(line, fields))
            return take_scanned(fields);
        auto event = bj::parse_strict(line);
        if (!event) {
            // Part of the reply was lost with it, so the reply can no longer count as whole.
            damaged_ = true;
            return std::nullopt;
        }
        if (!event->is_object()) return std::nullopt;
        return handle_event(*event);
    }

    std::optional<ProviderResult<ModelReply>> take_scanned(const ChunkFields& fields) {
        if (fields.has_delta) {
            const DeltaFields delta{
                .content = fields.content, .reasoning_content = fields.reasoning_content, .reasoning = fields.reasoning};
            if (!handle_delta(delta)) return ProviderResult<ModelReply>(cancelled());
        }
        if (fields.finish_reason) reply_.finish_reason = *fields.finish_reason;
        return std::nullopt;
    }

    std::optional<ProviderResult<ModelReply>> handle_event(const nlohmann::json& event) {
        if (const auto* error = member(event, "error"); error && !error->is_null()) {
            if (has_output()) return finish(true);
            // Hidden before the cut, so that a cut cannot leave the start of a key behind.
            const std::string detail(
                text::take_chars(hide_key(dump_lossy(*error), client_.config.api_key), k_stream_error_chars));
            return ProviderResult<ModelReply>(std::unexpected(transient_error(
                Transient{.message = std::string(label_) + " stream cut before any output: " + detail, .stream_cut = true})));
        }
        if (const auto* usage = member(event, "usage"); usage && !usage->is_null()) {
            const TokenUsage counted = parse_token_usage(*usage);
            if (counted.input + counted.output + counted.cached > 0) reply_.usage = counted;
        }
        const auto* choices = member(event, "choices");
        if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
        const nlohmann::json& choice = (*choices)[0];
        if (const auto* delta = member(choice, "delta"); delta && delta->is_object()) {
            auto view = [](const std::string* s) {
                return s ? std::optional<std::string_view>(*s) : std::optional<std::string_view>();
            };
            const DeltaFields fields{.content = view(string_member(*delta, "content")),
                                     .reasoning_content = view(string_member(*delta, "reasoning_content")),
                                     .reasoning = view(string_member(*delta, "reasoning")),
                                     .details_text = view(reasoning_details_text(*delta)),
                                     .tool_calls = member(*delta, "tool_calls"),
                                     .reasoning_items = member(*delta, "reasoning_items")};
            if (!handle_delta(fields)) return ProviderResult<ModelReply>(cancelled());
        }
        if (const auto* reason = string_member(choice, "finish_reason")) reply_.finish_reason = *reason;
        return std::nullopt;
    }

    // The members of a delta the stream uses; absent ones (and strings given as another type)
    // are empty.
    struct DeltaFields {
        std::optional<std::string_view> content;
        std::optional<std::string_view> reasoning_content;
        std::optional<std::string_view> reasoning;
        std::optional<std::string_view> details_text;  // of "reasoning_details"
        const nlohmann::json* tool_calls = nullptr;
        const nlohmann::json* reasoning_items = nullptr;
    };

    // False when a pacing wait was stopped.
    bool handle_delta(const DeltaFields& delta) {
        const auto& content = delta.content;
        const auto& reasoning_content = delta.reasoning_content;
        const auto& reasoning_text = delta.reasoning;
        const auto& details_text = delta.details_text;
        const auto* tool_calls = delta.tool_calls;
        const bool has_tool_pieces = tool_calls && tool_calls->is_array() && !tool_calls->empty();
        auto filled = [](const std::optional<std::string_view>& s) { return s && !s->empty(); };
        if (filled(content) || filled(reasoning_content) || filled(reasoning_text) || filled(details_text) ||
            has_tool_pieces) {
            // Unpaced, a delta is passed on as its piece arrives; paced, the waits before it count.
            const auto now = unpaced_ ? piece_time_ : runtime::clock().mono();
            if (!first_output_) first_output_ = now;
            last_output_ = now;
        }

        if (content && splitter_.passes_through(*content)) {
            if (!content->empty() && !emit(false, *content, true)) return false;
        } else if (content) {
            for (const auto& piece : splitter_.feed(*content))
                if (!emit(piece.reasoning, piece.text, true)) return false;
        }

        const auto& reasoning =
            reasoning_content ? reasoning_content : (reasoning_text ? reasoning_text : details_text);
        if (reasoning && !emit(true, *reasoning, true)) return false;

        if (const auto* items = delta.reasoning_items; items && items->is_array()) {
            if (!reply_.provider_state) reply_.provider_state = nlohmann::json::array();
            if (reply_.provider_state->is_array())
                for (const auto& item : *items) reply_.provider_state->push_back(item);
        }

        if (tool_calls && tool_calls->is_array()) {
            for (const auto& call : slots_.apply(*tool_calls, static_cast<bool>(callbacks_.on_tool_call))) {
                callbacks_.on_tool_call(call);
                if (stopped()) return true;  // the next look at the flag ends the call
            }
        }
        return true;
    }

    ProviderResult<ModelReply> finish(bool incomplete) {
        if (auto rest = splitter_.flush()) emit(rest->reasoning, rest->text, false);
        reply_.tool_calls = slots_.finish();
        if (incomplete) {
            reply_.incomplete = true;
        } else {
            if (client_.config.provider == "deepseek" && !reply_.tool_calls.empty() && !reply_.reasoning.empty() &&
                !reply_.provider_state)
                reply_.provider_state = nlohmann::json{{"reasoning_content", reply_.reasoning}};
            if (first_output_) {
                const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(*last_output_ - *first_output_);
                reply_.output_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
            }
        }
        if (reply_.provider_state)
            reply_.provider_state =
                tag_provider_state(ClientKind::chat_completions, client_.config.model, std::move(*reply_.provider_state));
        return std::move(reply_);
    }

    // The end of the body, or "[DONE]". A reply is whole only when the stream said so, by
    // "[DONE]" or a finish reason, and none of its data lines was lost; anything else was cut
    // short, however cleanly the connection closed.
    ProviderResult<ModelReply> end_of_stream(bool done) {
        const bool said_done = done || !reply_.finish_reason.empty();
        if (said_done && !damaged_) return finish(false);
        if (!reply_.reasoning.empty()) return finish(true);
        return cut(std::string(damaged_ ? k_unreadable_line : k_ended_early));
    }

    ProviderResult<ModelReply> cut(const std::string& why) {
        if (has_output()) return finish(true);
        if (why.starts_with("only keep-alive pings"))
            return std::unexpected(
                transient_error(Transient{.message = std::string(label_) + " stream stayed silent: " + why, .silent = true}));
        return std::unexpected(transient_error(Transient{.message = std::string(label_) + " stream dropped: " + why}));
    }

    const ChatCompletionsClient& client_;
    std::string_view label_;
    StreamCallbacks& callbacks_;
    OutputPace pace_;
    bool unpaced_;  // no pacing: the characters of a piece need not be counted
    const runtime::CancelFlag* cancel_;
    bool quick_;           // the common event shapes skip the JSON tree
    bool damaged_ = false; // a data line could not be read

    ModelReply reply_;
    sse::LineSplitter lines_;
    Clock::time_point piece_time_;  // when the piece being read arrived
    Clock::time_point last_data_;
    std::optional<Clock::time_point> first_output_;
    std::optional<Clock::time_point> last_output_;
    ThinkSplitter splitter_;
    ToolCallSlots slots_;
    ChunkScanner scanner_;
};

}  // namespace

ProviderResult<ModelReply> read_chat_stream(OpenedStream& body, const ChatCompletionsClient& client,
                                            std::string_view label, StreamCallbacks& callbacks, double rate,
                                            const runtime::CancelFlag* cancel, ChunkReading reading) {
    auto reply = ChatStream(client, label, callbacks, rate, cancel, reading).run(body);
    // Every text of a failure may carry what the provider or the HTTP layer wrote.
    if (!reply) return std::unexpected(without_secrets(reply.error(), client.config.api_key));
    return reply;
}

}  // namespace brind::llm
