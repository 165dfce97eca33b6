#include "threads/chat_scan.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_chunk = 256 * 1024;
constexpr int k_depth_limit = 512;           // deeper nesting is refused, not recursed into
constexpr std::size_t k_number_limit = 4096;  // longer number texts are refused

// A file read in pieces, one byte at a time for the scanner, or bytes already in memory. A read
// error ends the input and is reported by the scanner as the failure.
class Source {
public:
    explicit Source(int fd) : fd_(fd), own_(std::make_unique_for_overwrite<char[]>(k_chunk)), buf_(own_.get()) {}
    // The whole input, held by the caller.
    explicit Source(std::string_view bytes)
        : buf_(const_cast<char*>(bytes.data())), len_(bytes.size()), eof_(true) {}

    int peek() {
        if (pos_ == len_ && !fill()) return -1;
        return static_cast<unsigned char>(buf_[pos_]);
    }
    int next() {
        int c = peek();
        if (c >= 0) ++pos_;
        return c;
    }
    // The bytes buffered from the current position on (at least one unless at the end).
    std::string_view window() {
        if (pos_ == len_) fill();
        return {buf_ + pos_, len_ - pos_};
    }
    // The same with at least `want` bytes (want <= the chunk size), or all that is left of
    // the input: the bytes buffered are moved to the front and more are read behind them.
    std::string_view window(std::size_t want) {
        if (len_ - pos_ < want && !eof_ && !error_) {
            std::memmove(buf_, buf_ + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
            while (len_ < want && read_more()) {
            }
        }
        return {buf_ + pos_, len_ - pos_};
    }
    void advance(std::size_t n) { pos_ += n; }
    int read_error() const { return error_; }

private:
    bool fill() {
        if (eof_ || error_) return false;
        pos_ = len_ = 0;
        return read_more();
    }
    // Reads behind the bytes buffered; false at the end of the input or on a read error.
    bool read_more() {
        if (error_ || eof_) return false;
        for (;;) {
            ssize_t n = ::read(fd_, buf_ + len_, k_chunk - len_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno;
                return false;
            }
            len_ += static_cast<std::size_t>(n);
            if (n == 0) eof_ = true;
            return n > 0;
        }
    }

    int fd_ = -1;
    std::unique_ptr<char[]> own_;  // k_chunk bytes, never cleared: only what was read is looked at
    char* buf_;                    // own_, or the caller's bytes, which are never written
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

struct Bad {
    std::string what;
};
template <class T = void>
using Scan = std::expected<T, Bad>;
std::unexpected<Bad> bad(std::string what) { return std::unexpected<Bad>(Bad{std::move(what)}); }

class Scanner {
public:
    explicit Scanner(Source& src) : src_(src) {}

    // Text kept into `buffer` is handed to `spill` whenever it has grown to `piece_bytes`,
    // even in the middle of one string, so that no text is ever held whole. When `spill`
    // returns false the scan stops there, as a failure that stopped() tells apart.
    void spill_pieces(std::string* buffer, std::function<bool()> spill, std::size_t piece_bytes = k_chunk) {
        spill_buffer_ = buffer;
        spill_ = std::move(spill);
        piece_bytes_ = piece_bytes;
    }
    bool stopped() const { return stopped_; }

    void skip_space() {
        for (;;) {
            int c = src_.peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            src_.advance(1);
        }
    }

    Scan<> expect(char want) {
        skip_space();
        if (src_.next() != want) return bad(std::string("expected '") + want + "'");
        return {};
    }

    int peek_token() {
        skip_space();
        return src_.peek();
    }

    // A string whose opening quote is next; its text goes to `out` when given.
    Scan<> string(std::string* out) {
        if (src_.next() != '"') return bad("expected a string");
        for (;;) {
            std::string_view w = src_.window();
            if (w.empty()) return bad("unterminated string");
            // The run of plain ASCII bytes goes in one piece.
            std::size_t i = 0;
            while (i < w.size()) {
                auto b = static_cast<unsigned char>(w[i]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++i;
            }
            if (out) out->append(w.data(), i);
            src_.advance(i);
            if (out && out == spill_buffer_ && out->size() >= piece_bytes_ && !spill_()) {
                stopped_ = true;
                return bad("stopped");
            }
            if (i < w.size()) {
                const auto b = static_cast<unsigned char>(w[i]);
                if (b == '"') {
                    src_.advance(1);
                    return {};
                }
                if (b < 0x20) return bad("control character in string");
                if (auto r = b == '\\' ? escape(out) : utf8_sequence(out); !r) return r;
            }
        }
    }

    Scan<json::Number> number() {
        std::string text;
        for (;;) {
            int c = src_.peek();
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
            if (text.size() >= k_number_limit) return bad("number too long");
            text += static_cast<char>(c);
            src_.advance(1);
        }
        std::size_t at = 0;
        auto n = json::lex_number(text, at);
        if (!n || at != text.size()) return bad("invalid number");
        return *n;
    }

    Scan<> literal(std::string_view word) {
        for (char c : word)
            if (src_.next() != static_cast<unsigned char>(c)) return bad("invalid literal");
        return {};
    }

    // Any value, checked and dropped.
    Scan<> skip_value(int depth) {
        if (depth > k_depth_limit) return bad("nested too deeply");
        switch (peek_token()) {
            case '"': return string(nullptr);
            case '{': return each_member(depth, [&](const std::string&) { return skip_value(depth + 1); });
            case '[': return each_element(depth, [&] { return skip_value(depth + 1); });
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case -1: return bad("unexpected end of input");
            default: {
                auto n = number();
                if (!n) return std::unexpected(n.error());
                return {};
            }
        }
    }

    // An object whose "{" is next; `member(key)` reads each value.
    template <class F>
    Scan<> each_member(int depth, F&& member) {
        if (depth > k_depth_limit) return bad("nested too deeply");
        if (auto r = expect('{'); !r) return r;
        if (peek_token() == '}') {
            src_.advance(1);
            return {};
        }
        std::string key;
        for (;;) {
            skip_space();
            key.clear();
            if (auto r = string(&key); !r) return r;
            if (auto r = expect(':'); !r) return r;
            if (auto r = member(key); !r) return r;
            int c = peek_token();
            src_.advance(c >= 0 ? 1 : 0);
            if (c == '}') return {};
            if (c != ',') return bad("expected ',' or '}'");
        }
    }

    template <class F>
    Scan<> each_element(int depth, F&& element) {
        if (depth > k_depth_limit) return bad("nested too deeply");
        if (auto r = expect('['); !r) return r;
        if (peek_token() == ']') {
            src_.advance(1);
            return {};
        }
        for (;;) {
            if (auto r = element(); !r) return r;
            int c = peek_token();
            src_.advance(c >= 0 ? 1 : 0);
            if (c == ']') return {};
            if (c != ',') return bad("expected ',' or ']'");
        }
    }

    Scan<> end() {
        skip_space();
        if (src_.peek() != -1) return bad("trailing characters");
        if (src_.read_error()) return bad(os_error_text(src_.read_error()));
        return {};
    }

private:
    // The escape whose backslash is next, decoded by the platform JSON reader.
    Scan<> escape(std::string* out) {
        const std::string_view w = src_.window(json::k_longest_escape);
        std::size_t at = 0;
        scratch_.clear();
        if (auto e = json::lex_escape(w, at, out ? *out : scratch_); !e) return bad(std::string(e.error().what));
        src_.advance(at);
        return {};
    }

    // One multi-byte UTF-8 sequence, well formed (no overlong forms, no surrogates, at most
    // U+10FFFF), as the strict reader requires.
    Scan<> utf8_sequence(std::string* out) {
        const std::string_view w = src_.window(4);
        const text::DecodedChar d = text::decode_char(w, 0);
        if (!d.valid) return bad("invalid UTF-8");
        if (out) out->append(w.data(), d.len);
        src_.advance(d.len);
        return {};
    }

    Source& src_;
    std::string scratch_;  // where an escape is decoded when its text is not kept
    std::string* spill_buffer_ = nullptr;
    std::function<bool()> spill_;
    std::size_t piece_bytes_ = k_chunk;
    bool stopped_ = false;
};

// Runs `pass` over the source and checks that nothing follows the value, unless the pass
// stopped early by its own wish.
template <class T, class F>
Result<T> with_source(Source& src, F&& pass) {
    Scanner scan(src);
    Scan<T> out = pass(scan);
    if (scan.stopped()) return T{};
    if (!out) {
        if (src.read_error()) return fail(os_error_text(src.read_error()));
        return fail(std::move(out.error().what));
    }
    if (auto e = scan.end(); !e) return fail(std::move(e.error().what));
    return std::move(*out);
}

// Opens a regular file without blocking on a FIFO or a device, then runs `pass` over it.
template <class T, class F>
Result<T> with_chat_file(const fs::path& path, F&& pass) {
    auto file = files::open_regular_file(path);
    if (!file && file.error().not_regular) return fail("not a regular file");
    if (!file) return fail(os_error_text(file.error().error));
    Source src(file->fd.get());
    return with_source<T>(src, std::forward<F>(pass));
}

// A key of the three that is given once, as the strict reader of a record requires.
Scan<> first_time(std::set<std::string>& seen, const std::string& key) {
    if (!seen.insert(key).second) return bad("duplicate field `" + key + "`");
    return {};
}

}  // namespace

Result<StoredHeader> scan_chat_header(const fs::path& path) {
    return with_chat_file<StoredHeader>(path, [](Scanner& scan) -> Scan<StoredHeader> {
        StoredHeader h;
        std::set<std::string> seen;
        auto optional_string = [&](std::optional<std::string>& into) -> Scan<> {
            if (scan.peek_token() == 'n') return scan.literal("null");
            if (scan.peek_token() != '"') return bad("invalid type, expected a string");
            std::string s;
            if (auto r = scan.string(&s); !r) return r;
            into = std::move(s);
            return {};
        };
        auto member = [&](const std::string& key) -> Scan<> {
            if (key == "title") {
                if (auto r = first_time(seen, key); !r) return r;
                std::optional<std::string> title;
                if (auto r = optional_string(title); !r) return r;
                if (title) h.title = std::move(*title);
                return {};
            }
            if (key == "bridgeFolder") {
                if (auto r = first_time(seen, key); !r) return r;
                if (auto r = optional_string(h.bridge_folder); !r) return r;
                if (h.bridge_folder && h.bridge_folder->empty()) h.bridge_folder.reset();
                return {};
            }
            if (key == "bridgeAgent") {
                if (auto r = first_time(seen, key); !r) return r;
                if (auto r = optional_string(h.bridge_agent); !r) return r;
                if (h.bridge_agent && h.bridge_agent->empty()) h.bridge_agent.reset();
                return {};
            }
            if (key == "updatedMs") {
                if (auto r = first_time(seen, key); !r) return r;
                if (scan.peek_token() == 'n') return scan.literal("null");
                auto n = scan.number();
                if (!n) return std::unexpected(n.error());
                if (!std::holds_alternative<std::uint64_t>(*n)) return bad("invalid type, expected u64");
                h.updated_ms = std::get<std::uint64_t>(*n);
                return {};
            }
            return scan.skip_value(1);
        };
        if (auto r = scan.each_member(0, member); !r) return std::unexpected(r.error());
        return h;
    });
}

namespace {

// The joined message texts into `text`.
Scan<> scan_texts(Scanner& scan, std::string& text) {
    bool first = true;
    bool seen_messages = false;
    auto message = [&]() -> Scan<> {
        if (scan.peek_token() != '{') return bad("invalid type, expected a message object");
        bool seen_text = false;
        return scan.each_member(1, [&](const std::string& key) -> Scan<> {
            if (key != "text") return scan.skip_value(2);
            if (seen_text) return bad("duplicate field `text`");
            seen_text = true;
            if (scan.peek_token() == 'n') return scan.literal("null");
            if (scan.peek_token() != '"') return bad("invalid type, expected a string");
            if (!first) text += '\n';
            first = false;
            return scan.string(&text);
        });
    };
    auto member = [&](const std::string& key) -> Scan<> {
        if (key != "messages") return scan.skip_value(1);
        if (seen_messages) return bad("duplicate field `messages`");
        seen_messages = true;
        if (scan.peek_token() == 'n') return scan.literal("null");
        if (scan.peek_token() != '[') return bad("invalid type, expected a sequence");
        return scan.each_element(1, message);
    };
    return scan.each_member(0, member);
}

}  // namespace

Result<std::string> scan_chat_text(const fs::path& path) {
    return with_chat_file<std::string>(path, [](Scanner& scan) -> Scan<std::string> {
        std::string text;
        if (auto r = scan_texts(scan, text); !r) return std::unexpected(r.error());
        return text;
    });
}

namespace {

// The texts of the file at `path`, or of `bytes` when there is no path, in pieces.
Result<void> scan_text_pieces(const fs::path* path, std::string_view bytes, std::size_t piece_bytes,
                              const std::function<bool(std::string_view)>& piece) {
    const auto pass = [&](Scanner& scan) -> Scan<bool> {
        std::string buffer;
        scan.spill_pieces(&buffer, [&] {
            const bool more = piece(buffer);
            buffer.clear();
            return more;
        }, piece_bytes);
        if (auto r = scan_texts(scan, buffer); !r) return std::unexpected(r.error());
        if (!buffer.empty()) piece(buffer);
        return true;
    };
    Source in_memory(bytes);
    auto done = path ? with_chat_file<bool>(*path, pass) : with_source<bool>(in_memory, pass);
    if (!done) return fail(std::move(done).error());
    return {};
}

}  // namespace

Result<void> scan_chat_text_pieces(const fs::path& path, const std::function<void(std::string_view)>& piece) {
    return scan_text_pieces(&path, {}, k_chunk, [&](std::string_view text) {
        piece(text);
        return true;
    });
}

Result<void> scan_chat_text_until(const fs::path& path, std::size_t piece_bytes,
                                  const std::function<bool(std::string_view)>& piece) {
    return scan_text_pieces(&path, {}, piece_bytes, piece);
}

Result<void> scan_chat_bytes_text_until(std::string_view bytes, std::size_t piece_bytes,
                                        const std::function<bool(std::string_view)>& piece) {
    return scan_text_pieces(nullptr, bytes, piece_bytes, piece);
}

}  // namespace brind::threads
