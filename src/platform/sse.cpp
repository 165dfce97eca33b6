#include "platform/sse.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <limits>

namespace brind::sse {
namespace {

constexpr std::string_view k_bom = "\xEF\xBB\xBF";

// The stream is UTF-8 decoded with each maximal invalid subpart becoming one U+FFFD.
// No line-end byte can sit inside a multi-byte sequence, so decoding each field on its
// own gives the same text as decoding the whole stream first.
void make_valid_utf8(std::string& s) {
    if (!text::is_valid_utf8(s)) s = text::lossy_utf8(s);
}

std::optional<std::uint64_t> parse_retry(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // A value too large to hold means "wait practically forever".
        v = (v > (max - digit) / 10) ? max : v * 10 + digit;
    }
    return v;
}

}  // namespace

Result<void> Parser::check_size() const {
    if (overflow_) return fail(std::string(*overflow_));
    return {};
}

Result<void> Parser::feed(std::string_view chunk, const std::function<void(Event&&)>& on_event) {
    TRY(check_size());
    if (!bom_checked_) {
        // Until three bytes are in, the start may still turn out to be a BOM; they wait in line_.
        const std::size_t take = std::min(k_bom.size() - line_.size(), chunk.size());
        line_.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (k_bom.starts_with(line_)) {
            if (line_.size() < k_bom.size()) return {};
            line_.clear();
            bom_checked_ = true;
        } else {
            bom_checked_ = true;
            std::string start = std::move(line_);
            line_.clear();
            scan(start, on_event);
        }
    }
    scan(chunk, on_event);
    // Checked once per piece: the text held stays within the limit plus one piece.
    if (line_.size() > k_max_line_bytes) overflow_ = k_line_too_long;
    else if (data_.size() > k_max_line_bytes) overflow_ = k_event_too_long;
    return check_size();
}

void Parser::scan(std::string_view bytes, const std::function<void(Event&&)>& on_event) {
    if (bytes.empty()) return;
    std::size_t i = 0;
    if (after_cr_) {
        after_cr_ = false;
        if (bytes[0] == '\n') i = 1;
    }
    const std::size_t n = bytes.size();
    while (i < n) {
        std::size_t j = bytes.find_first_of("\r\n", i);
        if (j == std::string_view::npos) {
            line_.append(bytes.substr(i));
            return;
        }
        const std::string_view piece = bytes.substr(i, j - i);
        if (line_.empty()) {
            process_line(piece, on_event);
        } else {
            line_.append(piece);
            const std::string line = std::move(line_);
            line_.clear();
            process_line(line, on_event);
        }
        if (bytes[j] == '\r') {
            if (j + 1 == n) after_cr_ = true;
            else if (bytes[j + 1] == '\n') ++j;
        }
        i = j + 1;
    }
}

void Parser::process_line(std::string_view line, const std::function<void(Event&&)>& on_event) {
    if (line.empty()) {
        if (auto event = take_event()) on_event(std::move(*event));
        return;
    }
    if (line.front() == ':') return;  // a comment
    std::string_view field = line, value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        event_type_.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
        if (auto ms = parse_retry(value)) {
            retry_ = ms;
            event_retry_ = ms;
        }
    }
}

std::optional<Event> Parser::take_event() {
    if (data_.empty()) {
        event_type_.clear();
        event_retry_.reset();
        return std::nullopt;
    }
    data_.pop_back();  // the "\n" after the last data line
    Event event;
    event.event = event_type_.empty() ? std::string("message") : std::move(event_type_);
    event.data = std::move(data_);
    event.id = last_id_;
    event.retry = event_retry_;
    data_.clear();
    event_type_.clear();
    event_retry_.reset();
    make_valid_utf8(event.event);
    make_valid_utf8(event.data);
    make_valid_utf8(event.id);
    return event;
}

std::optional<Event> Parser::finish(bool keep_incomplete) {
    std::optional<Event> out;
    if (keep_incomplete) {
        if (!line_.empty()) {
            const std::string line = std::move(line_);
            process_line(line, [](Event&&) {});
        }
        out = take_event();
    }
    // The last event id and the reconnection time outlive a stream: a reconnect sends them.
    std::string last_id = std::move(last_id_);
    const auto retry = retry_;
    *this = Parser();
    last_id_ = std::move(last_id);
    retry_ = retry;
    return out;
}

void LineSplitter::keep_rest() {
    if (from_ > 0) {
        carry_.erase(0, from_);
        from_ = 0;
    }
    carry_.append(rest_);
    rest_ = {};
}

Result<void> LineSplitter::append(std::string_view piece) {
    // A caller that did not take every line of the last piece has them held, not lost.
    if (!rest_.empty()) keep_rest();
    rest_ = piece;
    const auto last_end = piece.rfind('\n');
    open_line_ = last_end == std::string_view::npos ? open_line_ + piece.size() : piece.size() - last_end - 1;
    if (open_line_ > k_max_line_bytes) return fail(std::string(k_line_too_long));
    return {};
}

std::optional<std::string_view> LineSplitter::next_slowly() {
    if (from_ < carry_.size()) {
        // Held lines first; then the held start of a line is finished by the piece.
        if (const auto end = carry_.find('\n', from_); end != std::string::npos) {
            const std::string_view line = std::string_view(carry_).substr(from_, end - from_);
            from_ = end + 1;
            return line;
        }
        const auto end = rest_.find('\n');
        if (end == std::string_view::npos) {
            keep_rest();
            return std::nullopt;
        }
        carry_.erase(0, from_);
        carry_.append(rest_.substr(0, end));
        rest_.remove_prefix(end + 1);
        from_ = carry_.size();  // taken; cleared at the next call
        return std::string_view(carry_);
    }
    carry_.clear();
    from_ = 0;
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos) {
        keep_rest();
        return std::nullopt;
    }
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
}

}  // namespace brind::sse
