#include "search/page_text.hpp"

#include "platform/text.hpp"
#include "search/page_decode.hpp"

#include <libxml/HTMLparser.h>

#include <array>
#include <cstring>
#include <vector>

namespace brind::search {
namespace {

constexpr std::size_t k_feed_chunk = 64 * 1024;

constexpr std::array<std::string_view, 31> k_block_tags = {
    "p",     "div", "br", "hr", "li", "ul", "ol", "dl",      "dt",      "dd",   "tr",    "td",         "th",
    "table", "h1",  "h2", "h3", "h4", "h5", "h6", "section", "article", "main", "aside", "blockquote", "pre",
    "figure", "figcaption", "form", "details", "summary",
};
// Skipped with their content. The last five lose only their tag when no closing tag for them
// follows anywhere in the page; script and style without one take the rest of the page.
constexpr std::array<std::string_view, 7> k_skipped = {"script", "style", "nav", "header", "footer", "noscript", "title"};
constexpr std::size_t k_first_closable = 2;

std::string_view name_of(const xmlChar* name) { return name ? reinterpret_cast<const char*>(name) : ""; }

// What an element name stands for: the index of a skipped element (or -1) and whether it is a
// block tag. A page may hold millions of elements, so the tables are only compared where the
// first letter can match.
struct ElementKind {
    int skipped = -1;
    bool block = false;
};

ElementKind classify(std::string_view name) {
    ElementKind kind;
    if (name.empty() || name.size() > 10) return kind;
    const char first = name[0];
    for (std::size_t i = 0; i < k_skipped.size(); ++i)
        if (k_skipped[i][0] == first && k_skipped[i] == name) kind.skipped = static_cast<int>(i);
    if (kind.skipped < 0)
        for (auto b : k_block_tags)
            if (b[0] == first && b == name) {
                kind.block = true;
                break;
            }
    return kind;
}

// What the SAX callbacks gather in one parse.
struct Reader {
    htmlParserCtxtPtr ctxt = nullptr;
    // Where the last "</name" of each skipped element begins (npos: none).
    std::array<std::size_t, k_skipped.size()> last_close{};

    std::string text;
    std::vector<char> frames;  // per open element: did it start a skip?
    std::size_t skip_depth = 0;

    bool title_open = false, title_done = false;
    std::string title;

    bool jsonld_open = false;
    std::string jsonld;
    std::vector<MetaPair> pairs;
    std::vector<nlohmann::json> documents;

    bool closed_later(int index) const {
        const std::size_t at = last_close[static_cast<std::size_t>(index)];
        return at != std::string::npos && at >= static_cast<std::size_t>(xmlByteConsumed(ctxt));
    }
};

Reader& reader_of(void* ctx) {
    auto* ctxt = static_cast<htmlParserCtxtPtr>(ctx);
    return *static_cast<Reader*>(ctxt->_private);
}

void read_meta(Reader& r, const xmlChar** atts) {
    std::optional<std::string> name, property, content;
    std::size_t seen = 0;
    for (const xmlChar** a = atts; a && a[0] && seen < k_tag_attributes_read; a += 2, ++seen) {
        const std::string attr = text::ascii_lower(name_of(a[0]));
        const std::string value(name_of(a[1]));
        if (attr == "name" && !name) name = value;
        else if (attr == "property" && !property) property = value;
        else if (attr == "content" && !content) content = value;
    }
    if (!content) return;
    const std::optional<std::string>& key = name ? name : property;
    if (!key) return;
    r.pairs.push_back({text::ascii_lower(text::trim(*key)), std::move(*content)});
}

bool is_jsonld_script(const xmlChar** atts) {
    std::size_t seen = 0;
    for (const xmlChar** a = atts; a && a[0] && seen < k_tag_attributes_read; a += 2, ++seen)
        if (text::ascii_lower(name_of(a[0])) == "type")
            return text::ascii_lower(name_of(a[1])).find("ld+json") != std::string::npos;
    return false;
}

void on_start(void* ctx, const xmlChar* raw_name, const xmlChar** atts) {
    Reader& r = reader_of(ctx);
    // The HTML parser hands element names over lower-cased.
    const std::string_view name = name_of(raw_name);
    if (name == "meta") read_meta(r, atts);
    const ElementKind kind = classify(name);
    bool skips = false;
    if (const int i = kind.skipped; i >= 0) {
        skips = static_cast<std::size_t>(i) < k_first_closable || r.closed_later(i);
        if (name == "script" && is_jsonld_script(atts)) {
            r.jsonld_open = true;
            r.jsonld.clear();
        }
        if (name == "title" && skips && !r.title_done) r.title_open = true;
    }
    if (kind.block) r.text.push_back('\n');
    r.frames.push_back(skips ? 1 : 0);
    if (skips) ++r.skip_depth;
}

void on_end(void* ctx, const xmlChar* raw_name) {
    Reader& r = reader_of(ctx);
    const std::string_view name = name_of(raw_name);
    if (classify(name).block) r.text.push_back('\n');
    if (name == "script" && r.jsonld_open) {
        r.jsonld_open = false;
        if (auto doc = parse_jsonld(r.jsonld)) r.documents.push_back(std::move(*doc));
        r.jsonld.clear();
    }
    if (name == "title" && r.title_open) {
        r.title_open = false;
        r.title_done = true;
    }
    if (r.frames.empty()) return;
    if (r.frames.back()) --r.skip_depth;
    r.frames.pop_back();
}

void on_characters(void* ctx, const xmlChar* chars, int len) {
    Reader& r = reader_of(ctx);
    const std::string_view piece(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(len));
    if (r.jsonld_open) r.jsonld.append(piece);
    if (r.title_open) r.title.append(piece);
    if (r.skip_depth == 0) r.text.append(piece);
}

bool tag_name_end(std::string_view s, std::size_t at) {
    if (at >= s.size()) return true;
    const char c = s[at];
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// The decoded page as the parser is given it: NUL characters as U+FFFD, as an HTML tokenizer
// reads them, and every "</html" and "</body" turned into a start tag of the same length.
// libxml2 ends the document at the root's end tag and drops what follows, where a browser
// goes on reading it into the body; a misplaced start tag of either is ignored.
std::string prepared_for_parser(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 16);
    for (char c : html) {
        if (c == '\0') out += text::k_replacement_utf8;
        else out.push_back(c);
    }
    for (std::size_t slash = out.find('/', 1); slash != std::string::npos; slash = out.find('/', slash + 1)) {
        if (out[slash - 1] != '<') continue;
        for (std::string_view name : {"html", "body"})
            if (out.size() - slash - 1 >= name.size() && text::equals_ci(std::string_view(out).substr(slash + 1, name.size()), name) &&
                tag_name_end(out, slash + 1 + name.size())) {
                out.replace(slash - 1, name.size() + 2, std::string("<") + std::string(name) + " ");
                break;
            }
    }
    return out;
}

// Where the last closing tag of each skipped element begins, found in one pass over the "/"
// characters (a page of nothing but "<" has none to look at).
std::array<std::size_t, k_skipped.size()> last_closing_tags(std::string_view html) {
    std::array<std::size_t, k_skipped.size()> last;
    last.fill(std::string::npos);
    for (std::size_t slash = html.find('/', 1); slash != std::string_view::npos; slash = html.find('/', slash + 1)) {
        if (html[slash - 1] != '<') continue;
        for (std::size_t i = 0; i < k_skipped.size(); ++i) {
            const std::string_view name = k_skipped[i];
            if (html.size() - slash - 1 >= name.size() && text::equals_ci(html.substr(slash + 1, name.size()), name))
                last[i] = slash - 1;
        }
    }
    return last;
}

}  // namespace

PageText read_html(std::string_view decoded) {
    const std::string html = prepared_for_parser(decoded);
    Reader r;
    r.text.reserve(html.size());
    r.last_close = last_closing_tags(html);

    htmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_characters;
    sax.cdataBlock = on_characters;
    sax.ignorableWhitespace = on_characters;
    // Errors and warnings stay quiet: a broken page is the common case.
    sax.error = nullptr;
    sax.warning = nullptr;

    r.ctxt = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!r.ctxt) return {};
    r.ctxt->_private = &r;
    htmlCtxtUseOptions(r.ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC | HTML_PARSE_NOERROR |
                                   HTML_PARSE_NOWARNING | XML_PARSE_HUGE);
    for (std::size_t at = 0; at < html.size(); at += k_feed_chunk) {
        const std::size_t n = std::min(k_feed_chunk, html.size() - at);
        htmlParseChunk(r.ctxt, html.data() + at, static_cast<int>(n), 0);
    }
    htmlParseChunk(r.ctxt, nullptr, 0, 1);
    if (r.ctxt->myDoc) xmlFreeDoc(r.ctxt->myDoc);
    htmlFreeParserCtxt(r.ctxt);

    PageText out;
    out.text = text::collapse_white_space(r.text);
    if (std::string t = text::collapse_white_space(r.title); !t.empty()) out.title = std::move(t);
    out.meta = finalize_page_meta(page_meta_from(r.pairs, r.documents));
    return out;
}

Result<PageText> html_to_text(const FetchedPage& page, const PdfReader& read_pdf) {
    const std::string_view header = page.content_type ? std::string_view(*page.content_type) : std::string_view();
    const std::string media = text::ascii_lower(text::trim(header.substr(0, header.find(';'))));
    if ((page.body.size() >= 5 && page.body.starts_with("%PDF-")) || media == "application/pdf") {
        if (page.truncated) return fail(std::string(k_pdf_too_big));
        if (!read_pdf) return fail(std::string(k_no_pdf_reader));
        PageText pdf = TRY(read_pdf(page.body));
        if (pdf.title) pdf.title = clean_meta_field(*pdf.title);
        pdf.meta = finalize_page_meta(std::move(pdf.meta));
        return pdf;
    }
    if (media == "text/html" || media == "application/xhtml+xml") return read_html(decode_page_bytes(page.body, header, true));
    if (media.starts_with("text/")) return PageText{decode_page_bytes(page.body, header, false), std::nullopt, {}};
    return fail(std::string(k_unreadable_page));
}

}  // namespace brind::search
