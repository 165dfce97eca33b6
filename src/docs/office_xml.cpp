#include "docs/office_xml.hpp"

#include "docs/office_text.hpp"
#include "platform/text.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace brind::docs {

// Its own namespace: office_text.cpp shares a unity batch with this file.
namespace xml_walk {
namespace {

std::unexpected<Error> damaged() { return fail(std::string(k_office_damaged)); }

// The first bytes of a part in UTF-16 or UTF-32 without a byte-order mark: a zero byte beside
// the opening "<". Office writes its parts in UTF-8.
bool starts_without_byte_order_mark_in_wide_encoding(std::string_view part) {
    return part.size() >= 2 && (part[0] == '\0' || part[1] == '\0');
}

// What both walks refuse before reading: nothing for a part to walk.
std::optional<Result<void>> refused_up_front(std::string_view part) {
    // An empty part holds nothing (libxml2 would call it an empty document).
    if (part.empty()) return Result<void>{};
    if (starts_without_byte_order_mark_in_wide_encoding(part)) return damaged();
    if (part.size() > std::size_t(std::numeric_limits<int>::max())) return damaged();
    return std::nullopt;
}

bool has_document_type(std::string_view part) { return part.find("<!DOCTYPE") != std::string_view::npos; }

// ---- libxml2 ----

void init_libxml2() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct SaxWalk {
    XmlHandler* handler;
    xmlParserCtxtPtr ctxt = nullptr;
    std::optional<Error> failure;
    std::vector<XmlAttribute> attributes;

    void stop_with(Error e) {
        if (!failure) failure = std::move(e);
        xmlStopParser(ctxt);
    }
};

std::string_view view_of(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// Element names compare by the part after the first colon: namespace prefixes make no
// difference, declared or not.
std::string_view local_name(const xmlChar* localname) {
    std::string_view s = view_of(localname);
    const auto colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

SaxWalk* walk_of(void* user) { return static_cast<SaxWalk*>(static_cast<xmlParserCtxtPtr>(user)->_private); }

void sax_start(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
               int nb_attributes, int, const xmlChar** attributes) {
    auto* walk = walk_of(user);
    if (walk->failure) return;
    // libxml2 passes five pointers an attribute: local name, prefix, URI, value start and end.
    walk->attributes.clear();
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar* const* a = attributes + 5 * i;
        walk->attributes.push_back({view_of(a[1]), view_of(a[0]),
                                    std::string_view(reinterpret_cast<const char*>(a[3]), std::size_t(a[4] - a[3]))});
    }
    if (auto r = walk->handler->start(local_name(localname), XmlAttributes(walk->attributes)); !r)
        walk->stop_with(std::move(r).error());
}

void sax_end(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    auto* walk = walk_of(user);
    if (walk->failure) return;
    if (auto r = walk->handler->end(local_name(localname)); !r) walk->stop_with(std::move(r).error());
}

void sax_text(void* user, const xmlChar* characters, int length) {
    auto* walk = walk_of(user);
    if (walk->failure) return;
    walk->handler->text(std::string_view(reinterpret_cast<const char*>(characters), std::size_t(length)));
}

void sax_quiet(void*, xmlErrorPtr) {}
void sax_cdata(void*, const xmlChar*, int) {}

// A document type or an entity declaration fails the part where libxml2 meets it, whatever the
// part's encoding: Office parts never carry one, and stopping here keeps entities from ever
// being expanded.
void sax_refuse_subset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    walk_of(user)->stop_with(damaged().error());
}
void sax_refuse_entity(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    walk_of(user)->stop_with(damaged().error());
}

// ---- the quick scanner ----

using ByteSet = std::array<bool, 256>;
template <typename In>
constexpr ByteSet byte_set(In in) {
    ByteSet set{};
    for (int c = 0; c < 256; ++c) set[std::size_t(c)] = in(c);
    return set;
}
// C0 controls other than tab, line feed and carriage return: XML allows none of them.
constexpr bool is_control(int c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }
// Bytes that end a plain stretch of an attribute value: quotes, markup, references, white
// space that XML rewrites, what XML forbids, and every byte beyond ASCII (checked as UTF-8).
constexpr ByteSet k_value_stops = byte_set([](int c) {
    return c == '"' || c == '\'' || c == '<' || c == '&' || c == '\t' || c == '\n' || c == '\r' || c >= 0x80 ||
           is_control(c);
});
// What the text scan stops at, 16 bytes at a time where SSE2 is there: the text stops and tab
// and line feed besides, which the scan then steps over.
constexpr ByteSet k_text_or_space_stops =
    byte_set([](int c) { return c == '<' || c == '&' || c == ']' || c < 0x20 || c >= 0x80; });
const char* find_text_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), bracket = _mm_set1_epi8(']');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare: bytes beyond ASCII are negative, so below a space as well.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, bracket), _mm_cmplt_epi8(v, space)));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(unsigned(mask));
    }
#endif
    while (p < end && !k_text_or_space_stops[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

constexpr bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr ByteSet k_name_starts = byte_set([](int c) { return is_ascii_letter(c) || c == '_'; });
constexpr ByteSet k_name_chars = byte_set(
    [](int c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':'; });

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character XML allows, by its code point.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Well under libxml2's own limits (names of 50,000 bytes, values of ten million, 256 levels),
// so the quick scanner never accepts what libxml2 would refuse for its size; beyond them the
// part goes to libxml2. A start with many attributes goes too: each is checked against the
// others for a duplicate.
constexpr std::size_t k_longest_name = 1000;
constexpr std::size_t k_longest_value = 1 << 20;
constexpr std::size_t k_deepest = 128;
constexpr std::size_t k_most_attributes = 64;

struct Name {
    std::string_view full, prefix, local;
};

// One pass over the part; every member function that returns bool gives false when the part
// is to go to libxml2. A handler's error is kept in `failure` and ends the pass at once.
class QuickScan {
public:
    QuickScan(std::string_view part, XmlHandler& handler)
        : p_(part.data()), end_(part.data() + part.size()), handler_(handler) {}

    std::optional<Result<void>> run() {
        if (!prolog()) return std::nullopt;
        for (;;) {
            // At a "<".
            ++p_;
            if (p_ == end_) return std::nullopt;
            if (*p_ == '/') {
                ++p_;
                if (!end_tag()) return std::nullopt;
            } else if (!start_tag()) {
                return std::nullopt;
            }
            if (failure_) return stopped();
            if (open_.empty()) break;
            if (!text()) return std::nullopt;
        }
        skip_spaces();
        if (p_ != end_) return std::nullopt;
        return Result<void>{};
    }

private:
    // The handler stopped the walk here. libxml2 would have heard the same up to this point,
    // but it is never reached with a document type anywhere in the part.
    Result<void> stopped() {
        if (has_document_type(std::string_view(p_, std::size_t(end_ - p_)))) return damaged();
        return fail(std::move(*failure_));
    }

    void skip_spaces() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }
    bool at(std::string_view s) const { return std::size_t(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0; }

    // An optional declaration (version 1.0, UTF-8, standalone or not), white space, and the
    // root's "<".
    bool prolog() {
        if (at("<?xml") && end_ - p_ > 5 && is_space(p_[5])) {
            p_ += 5;
            if (!declaration()) return false;
        }
        skip_spaces();
        return end_ - p_ >= 2 && *p_ == '<' && k_name_starts[static_cast<unsigned char>(p_[1])];
    }

    bool declaration() {
        std::string_view value;
        skip_spaces();
        if (!pseudo_attribute("version", value) || value != "1.0") return false;
        const char* before = p_;
        skip_spaces();
        if (p_ != before && at("encoding")) {
            if (!pseudo_attribute("encoding", value) || !text::equals_ci(value, "utf-8")) return false;
            before = p_;
            skip_spaces();
        }
        if (p_ != before && at("standalone")) {
            if (!pseudo_attribute("standalone", value) || (value != "yes" && value != "no")) return false;
            skip_spaces();
        }
        if (!at("?>")) return false;
        p_ += 2;
        return true;
    }

    // The "=" after an attribute's name, white space about it, and the opening quote.
    bool equals_and_quote(char& quote) {
        skip_spaces();
        if (p_ == end_ || *p_ != '=') return false;
        ++p_;
        skip_spaces();
        if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
        quote = *p_++;
        return true;
    }

    // `name` = "value" or 'value' of the declaration, the value of letters, digits, "." and "-".
    bool pseudo_attribute(std::string_view name, std::string_view& value) {
        if (!at(name)) return false;
        p_ += name.size();
        char quote;
        if (!equals_and_quote(quote)) return false;
        const char* start = p_;
        while (p_ < end_ && (k_name_chars[static_cast<unsigned char>(*p_)] && *p_ != ':')) ++p_;
        if (p_ == end_ || *p_ != quote) return false;
        value = std::string_view(start, std::size_t(p_ - start));
        ++p_;
        return true;
    }

    // An ASCII name with at most one colon inside it, which parts the prefix from the local name.
    bool name(Name& out) {
        const char* start = p_;
        if (p_ == end_ || !k_name_starts[static_cast<unsigned char>(*p_)]) return false;
        for (++p_; p_ < end_ && k_name_chars[static_cast<unsigned char>(*p_)];) ++p_;
        if (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) return false;
        out.full = std::string_view(start, std::size_t(p_ - start));
        if (out.full.size() > k_longest_name) return false;
        // Names are short: a loop beats a call to memchr.
        const char* colon = start;
        while (colon < p_ && *colon != ':') ++colon;
        if (colon == p_) {
            out.prefix = {};
            out.local = out.full;
            return true;
        }
        if (colon + 1 == p_ || !k_name_starts[static_cast<unsigned char>(colon[1])]) return false;
        for (const char* q = colon + 1; q < p_; ++q)
            if (*q == ':') return false;
        out.prefix = std::string_view(start, std::size_t(colon - start));
        out.local = std::string_view(colon + 1, std::size_t(p_ - colon - 1));
        return true;
    }

    // The character beyond ASCII at p_, stepped over; false for invalid UTF-8 and for U+FFFE and
    // U+FFFF.
    bool step_over_wide_char() {
        const auto d = text::decode_char(std::string_view(p_, std::size_t(end_ - p_)), 0);
        if (!d.valid || !is_xml_char(d.value)) return false;
        p_ += d.len;
        return true;
    }

    // The reference at the "&" at p_: one of the five predefined entities or a character
    // reference to a character XML allows, its UTF-8 into `out`.
    bool reference(std::string& out) {
        static constexpr std::pair<std::string_view, char> k_entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        if (!at("&#")) {
            for (const auto& [entity, c] : k_entities) {
                if (!at(entity)) continue;
                p_ += entity.size();
                out.push_back(c);
                return true;
            }
            return false;
        }
        const char* q = p_ + 2;
        const bool hex = q < end_ && *q == 'x';
        if (hex) ++q;
        std::uint32_t value = 0;
        int digits = 0;
        for (; q < end_ && digits <= 7; ++q, ++digits) {
            const char c = *q;
            std::uint32_t digit;
            if (c >= '0' && c <= '9') digit = std::uint32_t(c - '0');
            else if (hex && c >= 'a' && c <= 'f') digit = std::uint32_t(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F') digit = std::uint32_t(c - 'A' + 10);
            else break;
            value = value * (hex ? 16 : 10) + digit;
        }
        if (digits == 0 || digits > 7 || q == end_ || *q != ';' || !is_xml_char(value)) return false;
        text::append_utf8(out, char32_t(value));
        p_ = q + 1;
        return true;
    }

    // The text up to the next "<", handed over in pieces: plain stretches straight from the
    // buffer, references and rewritten line ends on their own.
    bool text() {
        const char* run = p_;
        const auto hand_over = [&](const char* to) {
            if (to > run) handler_.text(std::string_view(run, std::size_t(to - run)));
        };
        for (;;) {
            p_ = find_text_stop(p_, end_);
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '<') break;
            if (c == '\t' || c == '\n') {
                ++p_;
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                if (!step_over_wide_char()) return false;
            } else if (c == ']') {
                if (at("]]>")) return false;
                ++p_;
            } else if (c == '&') {
                hand_over(p_);
                scratch_.clear();
                if (!reference(scratch_)) return false;
                handler_.text(scratch_);
                run = p_;
            } else if (c == '\r') {
                // XML reads a carriage return, alone or before a line feed, as one line feed.
                hand_over(p_);
                handler_.text("\n");
                ++p_;
                if (p_ < end_ && *p_ == '\n') ++p_;
                run = p_;
            } else {
                return false;
            }
        }
        hand_over(p_);
        return true;
    }

    // An attribute value after its opening quote, to the closing one. A value that needs no
    // rewriting stays in the buffer; another is written out into values_, at `at`.
    struct Value {
        std::string_view raw;
        std::size_t at = 0, size = 0;
        bool written = false;
    };
    bool value(char quote, Value& out) {
        const char* start = p_;
        const char* run = p_;
        const std::size_t written_from = values_.size();
        for (;;) {
            while (p_ < end_ && !k_value_stops[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == quote) break;
            if (c == '"' || c == '\'') {
                ++p_;
                continue;
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                if (!step_over_wide_char()) return false;
                continue;
            }
            if (c == '<' || is_control(static_cast<unsigned char>(c))) return false;
            values_.append(run, p_);
            out.written = true;
            if (c == '&') {
                const std::size_t at = values_.size();
                if (!reference(values_)) return false;
                // libxml2 leaves an ampersand in a value as its character reference, for a
                // later pass that is never made: so does this walk.
                if (values_.size() == at + 1 && values_.back() == '&') values_.replace(at, 1, "&#38;");
            } else {
                // Literal white space in a value reads as a space; a carriage return before a
                // line feed is one line end, so one space.
                values_.push_back(' ');
                ++p_;
                if (c == '\r' && p_ < end_ && *p_ == '\n') ++p_;
            }
            run = p_;
        }
        if (std::size_t(p_ - start) > k_longest_value) return false;
        out.raw = std::string_view(start, std::size_t(p_ - start));
        if (out.written) {
            values_.append(run, p_);
            out.at = written_from;
            out.size = values_.size() - written_from;
        }
        ++p_;
        return true;
    }

    // An element start after its "<": the name, attributes each after white space, "/>" or ">".
    bool start_tag() {
        Name element;
        if (!name(element) || element.prefix == "xmlns") return false;
        pending_.clear();
        values_.clear();
        bool empty = false;
        for (;;) {
            const char* before = p_;
            skip_spaces();
            if (p_ == end_) return false;
            if (*p_ == '>') {
                ++p_;
                break;
            }
            if (*p_ == '/') {
                if (end_ - p_ < 2 || p_[1] != '>') return false;
                p_ += 2;
                empty = true;
                break;
            }
            if (p_ == before || pending_.size() == k_most_attributes) return false;
            Pending a;
            char quote;
            if (!name(a.name) || !equals_and_quote(quote) || !value(quote, a.value)) return false;
            for (const auto& earlier : pending_)
                if (earlier.name.full == a.name.full) return false;
            // Namespace declarations are not attributes; odd ones go to libxml2.
            if (a.name.full == "xmlns" || a.name.prefix == "xmlns") {
                if (a.name.prefix == "xmlns" &&
                    (a.value.raw.empty() || a.name.local == "xml" || a.name.local == "xmlns"))
                    return false;
                a.declaration = true;
            }
            pending_.push_back(a);
        }
        attributes_.clear();
        for (const auto& a : pending_) {
            if (a.declaration) continue;
            const std::string_view v = a.value.written ? std::string_view(values_).substr(a.value.at, a.value.size)
                                                       : a.value.raw;
            attributes_.push_back({a.name.prefix, a.name.local, v});
        }
        if (!empty && open_.size() == k_deepest) return false;
        if (auto r = handler_.start(element.local, XmlAttributes(attributes_)); !r) {
            failure_ = std::move(r).error();
            return true;
        }
        if (!empty) {
            open_.push_back(element);
            return true;
        }
        if (auto r = handler_.end(element.local); !r) failure_ = std::move(r).error();
        return true;
    }

    // An element end after its "</": the open element's name, white space, ">".
    // Any other name, or one that goes on past the open one's, goes to libxml2.
    bool end_tag() {
        if (open_.empty()) return false;
        const Name element = open_.back();
        if (!at(element.full)) return false;
        p_ += element.full.size();
        if (p_ < end_ && (k_name_chars[static_cast<unsigned char>(*p_)] || static_cast<unsigned char>(*p_) >= 0x80))
            return false;
        skip_spaces();
        if (p_ == end_ || *p_ != '>') return false;
        ++p_;
        open_.pop_back();
        if (auto r = handler_.end(element.local); !r) failure_ = std::move(r).error();
        return true;
    }

    struct Pending {
        Name name;
        Value value;
        bool declaration = false;
    };

    const char* p_;
    const char* end_;
    XmlHandler& handler_;
    std::optional<Error> failure_;
    std::vector<Name> open_;
    std::vector<Pending> pending_;
    std::vector<XmlAttribute> attributes_;
    std::string values_;
    std::string scratch_;
};

}  // namespace
}  // namespace xml_walk

std::optional<std::string_view> XmlAttributes::get(std::string_view name) const {
    for (const auto& a : attributes_) {
        const bool matches = a.prefix.empty() ? name == a.local
                                              : name.size() == a.prefix.size() + 1 + a.local.size() &&
                                                    name.starts_with(a.prefix) && name[a.prefix.size()] == ':' &&
                                                    name.ends_with(a.local);
        if (matches) return a.value;
    }
    return std::nullopt;
}

std::optional<Result<void>> walk_xml_quickly(std::string_view part, XmlHandler& handler) {
    if (auto refused = xml_walk::refused_up_front(part)) return refused;
    return xml_walk::QuickScan(part, handler).run();
}

// libxml2's SAX2 parser over the buffer in memory (its streaming reader feeds the parser in
// small pushes and takes quadratic time over one long comment or text), libxml2's own limits
// on amplification kept. A part with a document type is refused twice: by its bytes before
// libxml2 sees it, and by the parser when it meets the declaration in whatever encoding the
// part is in.
Result<void> walk_xml_with_libxml2(std::string_view part, XmlHandler& handler) {
    if (auto refused = xml_walk::refused_up_front(part)) return std::move(*refused);
    if (xml_walk::has_document_type(part)) return xml_walk::damaged();
    xml_walk::init_libxml2();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return xml_walk::damaged();
    struct Free {
        xmlParserCtxtPtr c;
        ~Free() {
            if (c->myDoc) xmlFreeDoc(c->myDoc);
            xmlFreeParserCtxt(c);
        }
    } free_ctxt{ctxt};
    // Only what the walk needs: no document is built, no entity is looked up beyond the five
    // that XML predefines.
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = xml_walk::sax_start;
    sax.endElementNs = xml_walk::sax_end;
    sax.characters = xml_walk::sax_text;
    sax.ignorableWhitespace = xml_walk::sax_text;
    sax.cdataBlock = xml_walk::sax_cdata;  // CDATA sections add nothing
    sax.serror = xml_walk::sax_quiet;
    sax.internalSubset = xml_walk::sax_refuse_subset;
    sax.externalSubset = xml_walk::sax_refuse_subset;
    sax.entityDecl = xml_walk::sax_refuse_entity;
    std::memcpy(ctxt->sax, &sax, sizeof sax);
    xml_walk::SaxWalk walk{&handler, ctxt};
    // The callbacks get the context itself and find the walk beside it.
    ctxt->userData = ctxt;
    ctxt->_private = &walk;
    xmlCtxtReadMemory(ctxt, part.data(), int(part.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    if (walk.failure) return fail(std::move(*walk.failure));
    if (!ctxt->wellFormed) return xml_walk::damaged();
    return {};
}

Result<void> walk_xml(std::string_view part, XmlHandler& handler) {
    if (auto quick = walk_xml_quickly(part, handler)) return std::move(*quick);
    handler.restart();
    return walk_xml_with_libxml2(part, handler);
}

}  // namespace brind::docs
