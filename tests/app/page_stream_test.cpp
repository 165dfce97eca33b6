// Long streamed replies in the real page: drawn as they stream, piece by piece, they read the
// same as the whole text drawn at once. How fast a reply of megabytes comes through is
// measured in bench/agent_events_bench.cpp (page/stream_5mb).
#include "app/page_session.hpp"

#include <gtest/gtest.h>

using namespace brind::page_testing;

// The page's streaming renderer against the whole-text renderer, on texts cut into pieces at
// every kind of place (inside markers, fences, tables, line breaks, a CR before its LF) and
// drawn at frames in between: after each frame the reply reads exactly as the text so far
// drawn at once. Seeded, so that a failure comes back the same.
TEST(PageStreaming, StreamedMarkdownReadsAsTheWholeTextDrawnAtOnce) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    TempDir dir("brind-page-stream");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    const json outcome = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        (async () => {
            const { MarkdownStream, renderMarkdown } = await import('./markdown.js');
            const atoms = ['word', ' more', ' ', '\n', '\n\n', '**', '*', '_', 'a_b', '`', '```', '```js\n', '~~~\n', '~~',
                '- ', '  - ', '1. ', '2) ', '> ', '# ', '## head', '| a | b |', '\n|---|---|\n', '[l](https://e.com)',
                '![p](x)', '!', '\\', '\\*', '  ', '\r\n', '\r', '---', '\t', ':', '(', ')', '[', ']', 'é', '😀', '<b>x</b>'];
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
                        if (waiting) { shown += waiting; waiting = ''; stream.render(shown); drawn++; }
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
