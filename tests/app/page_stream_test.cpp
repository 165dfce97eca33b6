// Long streamed replies in the real page: drawn as they stream, piece by piece, they read the
// same as the whole text drawn at once, and a reply of megabytes arrives whole, in order, in
// a turn that ends as done. How fast it comes through is measured in
// bench/agent_events_bench.cpp (page/stream_5mb).
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "fixtures/long_markdown.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp) unless they say why they cannot.
class PageStreaming : public SharedPageTest {};

namespace {

// FNV-1a over the text's UTF-16 units in the page, over its bytes here (the texts are ASCII).
const std::string k_page_hash = R"JS(
    const fnv = (s) => { let h = 0x811c9dc5; for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0; return h; };
)JS";

std::uint32_t fnv(const std::string& s) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
    return h;
}

// One streamed answer of `text` in pieces of 32 to 160 bytes, many events to a write.
WireReply streamed_in_pieces(const std::string& text) {
    WireReply r = event_stream();
    // The event around its text is written once, and the text (ASCII, whose only control
    // character is the line break) escaped by hand: building 55,000 JSON values takes
    // longer than the stream itself in the sanitized build.
    const std::string around = chunk({{"content", "@"}}, nullptr).dump();
    const std::size_t hole = around.find("\"@\"");
    const std::string head = "data: " + around.substr(0, hole + 1), tail = around.substr(hole + 2) + "\n\n";
    std::string batch;
    unsigned seed = 11;
    for (std::size_t at = 0, n = 0; at < text.size(); ++n) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t len = std::min<std::size_t>(32 + (seed >> 16) % 129, text.size() - at);
        batch += head;
        const std::string_view piece = std::string_view(text).substr(at, len);
        for (std::size_t from = 0; from < piece.size();) {
            const std::size_t special = std::min(piece.find_first_of("\"\\\n", from), piece.size());
            batch.append(piece, from, special - from);
            if (special < piece.size()) batch += piece[special] == '\n' ? std::string_view("\\n") : piece[special] == '"' ? "\\\"" : "\\\\";
            from = special + 1;
        }
        batch += tail;
        at += len;
        if (n % 256 == 255 || at == text.size()) r.steps.push_back(WireStep::data(std::exchange(batch, {})));
    }
    r.steps.push_back(WireStep::sse(chunk(json::object(), "stop")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}

}  // namespace

// The page's streaming renderer against the whole-text renderer, on texts cut into pieces at
// every kind of place (inside markers, fences, tables, line breaks, a CR before its LF) and
// drawn at frames in between: after each frame the reply reads exactly as the text so far
// drawn at once. Seeded, so that a failure comes back the same.
TEST_F(PageStreaming, StreamedMarkdownReadsAsTheWholeTextDrawnAtOnce) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const json outcome = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        (async () => {
            const { MarkdownStream, renderMarkdown } = await import('./shared/markdown.js');
            const atoms = ['word', ' more', ' ', '\n', '\n\n', '**', '*', '_', 'a_b', '`', '```', '```js\n', '~~~\n', '~~',
                '- ', '  - ', '1. ', '2) ', '> ', '# ', '## head', '| a | b |', '\n|---|---|\n', '[l](https://e.com)',
                '![p](x)', '!', '\\', '\\*', '  ', '\r\n', '\r', '---', '\t', ':', '(', ')', '[', ']', 'é', '😀', '<b>x</b>',
                'https://x.test/a', 'http', 's', '://', '.', 'co', ';', '&amp;'];
            let seed = 20261217;
            const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
            const pick = (a) => a[Math.floor(rnd() * a.length)];
            let appended = 0, drawn = 0;
            for (let t = 0; t < 1500; t++) {
                let source = '';
                for (let n = 4 + Math.floor(rnd() * 50); n > 0; n--) source += pick(atoms);
                const part = document.createElement('div');
                const stream = new MarkdownStream(part);
                let shown = '', waiting = '';
                for (let at = 0; at < source.length;) {
                    const piece = source.slice(at, at + 1 + Math.floor(rnd() * 7));
                    at += piece.length;
                    if (!waiting && stream.append(piece)) { shown += piece; appended++; } else waiting += piece;
                    if (rnd() < 0.3 || at >= source.length) {
                        if (waiting) {
                            // From the whole source, or from what came since the last drawing.
                            if (rnd() < 0.5) stream.render(shown + waiting); else stream.extend(waiting);
                            shown += waiting; waiting = ''; drawn++;
                        }
                        const whole = document.createElement('div');
                        whole.appendChild(renderMarkdown(shown));
                        if (part.innerHTML !== whole.innerHTML)
                            return { source: shown, streamed: part.innerHTML, whole: whole.innerHTML };
                    }
                }
            }
            return { appended, drawn };
        })().then(done, (e) => done({ error: String(e) }));
    )JS");
    ASSERT_FALSE(outcome.contains("error")) << outcome.dump();
    ASSERT_FALSE(outcome.contains("source")) << outcome.dump();
    // Both ways were taken many times: text put into its node, and blocks drawn again.
    EXPECT_GT(outcome.value("appended", 0), 1000) << outcome.dump();
    EXPECT_GT(outcome.value("drawn", 0), 1000) << outcome.dump();
}

// The log follows a streamed reply while the user is at its end, and stays where the user
// scrolled to once they read further up.
TEST_F(PageStreaming, TheLogFollowsAReplyOnlyWhileTheUserIsAtItsEnd) {
    std::string first, second;
    for (int i = 0; i < 150; ++i) {
        first += "Line " + std::to_string(i) + " of the first half.\n\n";
        second += "Line " + std::to_string(i) + " of the second half.\n\n";
    }
    WireReply reply = event_stream();
    reply.steps.push_back(WireStep::sse(chunk({{"content", first}}, nullptr)));
    reply.steps.push_back(WireStep::hold());
    reply.steps.push_back(WireStep::sse(chunk({{"content", second}}, nullptr)));
    reply.steps.push_back(WireStep::sse(chunk(json::object(), "stop")));
    reply.steps.push_back(WireStep::sse_done());
    WireServer model;
    model.on_request([&](const WireRequest& req) { return is_chat_call(req) ? reply : not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const std::string log = "document.querySelector('#view-chat .log')";
    const std::string from_end = "(" + log + ".scrollHeight - " + log + ".scrollTop - " + log + ".clientHeight)";
    const auto two_frames = [&] {
        wd.execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[arguments.length - 1]));");
    };

    type_and_send(wd, "Two halves");
    ASSERT_TRUE(model.wait_for_stalls(1));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .reply-text').textContent.includes('Line 149 of the first')"));
    ASSERT_TRUE(wait_js(wd, log + ".scrollHeight > 2 * " + log + ".clientHeight && " + from_end + " < 2"))
        << js(wd, "return " + from_end + ";").dump();

    js(wd, log + ".scrollTop = 0;");
    two_frames();
    model.release();
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done')"));
    two_frames();
    EXPECT_EQ(js(wd, "return " + log + ".scrollTop;"), 0);
    EXPECT_TRUE(js(wd, "return document.querySelector('#view-chat .reply-text').textContent.includes('Line 149 of the second');") ==
                true);
}

// 5 MB of Markdown from the loopback model in about 55,000 small pieces: the turn ends as done,
// its reply holds the whole text in order, and what is shown reads as that text drawn
// whole. Drawing 5 MB again at once takes longer than a test may, so the drawing is checked
// at both ends, its first and last megabyte against those stretches drawn whole: the text
// begins a block at each "## Part" heading, and what follows a blank line and a heading is
// drawn the same whatever came before. (A long reply's final blocks sit in sections, which
// add no text or layout of their own, so they are looked through.)
TEST_F(PageStreaming, AFiveMegabyteReplyInSmallPiecesArrivesWholeAndDone) {
    const std::string text = brind::testing::long_markdown(5u << 20);
    const WireReply reply = streamed_in_pieces(text);
    WireServer model;
    model.on_request([&](const WireRequest& req) { return is_chat_call(req) ? reply : not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();

    type_and_send(wd, "Write it all out");
    ASSERT_TRUE(WebDriver::wait_until(
        [&] {
            return js(wd, "return !!(document.querySelector('#view-chat .msg.assistant .turn-state.done') || "
                          "document.querySelector('#view-chat .msg.assistant .error'));") == true;
        },
        // Alone this takes under 20 s; at the start of a whole run, beside every other page
        // suite, the software renderer has taken over two minutes.
        std::chrono::seconds(200)));
    EXPECT_EQ(js(wd, "const e = document.querySelector('#view-chat .msg.assistant .error'); return e ? e.textContent : null;"),
              nullptr);
    EXPECT_EQ(js(wd, "return /^Done in \\d+ s$/.test(document.querySelector('#view-chat .msg.assistant .turn-state').textContent);"),
              true);
    const json got = wd.execute_async(k_page_hash + R"JS(
        const done = arguments[arguments.length - 1];
        Promise.all([import('./chat/turn.js'), import('./shared/markdown.js'), import('./shared/code_blocks.js'), import('./shared/diagrams.js')]).then(
            ([{ partText }, { renderMarkdown }, { codeFence }, { diagramFence }]) => {
                const parts = document.querySelectorAll('#view-chat .msg.assistant .reply-text');
                const source = parts.length === 1 ? partText.get(parts[0]) : '';
                const fence = { fence: (f) => diagramFence(f) || (f.closed ? codeFence(f) : null) };
                const shown = [];
                for (const n of parts.length === 1 ? parts[0].childNodes : [])
                    shown.push(...(n.classList && n.classList.contains('md-section') ? n.childNodes : [n]));
                const html = (n) => n.nodeType === Node.ELEMENT_NODE ? n.outerHTML : n.nodeType === Node.TEXT_NODE ? n.data : '';
                const heading = '\n\n## Part ';
                const head = renderMarkdown(source.slice(0, source.indexOf(heading, 1 << 20) + 2), fence).childNodes;
                const tail = renderMarkdown(source.slice(source.lastIndexOf(heading, source.length - (1 << 20)) + 2), fence).childNodes;
                let sameAsWhole = head.length > 1000 && tail.length > 1000 && shown.length > head.length + tail.length;
                for (let i = 0; sameAsWhole && i < head.length; i++) sameAsWhole = html(shown[i]) === html(head[i]);
                for (let i = 1; sameAsWhole && i <= tail.length; i++)
                    sameAsWhole = html(shown[shown.length - i]) === html(tail[tail.length - i]);
                done({ parts: parts.length, length: source.length, hash: fnv(source), sameAsWhole });
            }, (e) => done({ error: String(e) }));
    )JS");
    EXPECT_EQ(got.value("parts", 0), 1) << got.dump();
    EXPECT_EQ(got.value("length", 0u), text.size()) << got.dump();
    EXPECT_EQ(got.value("hash", 0u), fnv(text)) << got.dump();
    EXPECT_EQ(got.value("sameAsWhole", false), true) << got.dump();
}
