#include "platform/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::sse {
namespace {

std::string show(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events)
        out += "[" + e.event + "|" + e.data + "|" + e.id + "|" +
               (e.retry ? std::to_string(*e.retry) : "-") + "]";
    return out;
}

std::vector<Event> parse_pieces(const std::vector<std::string_view>& pieces) {
    Parser parser;
    std::vector<Event> events;
    for (auto piece : pieces) EXPECT_TRUE(parser.feed(piece, [&](Event&& e) { events.push_back(std::move(e)); }));
    EXPECT_FALSE(parser.finish().has_value());
    return events;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<Event> want;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> k = {
        {"plain", "data: hello\n\n", {{"message", "hello", ""}}},
        {"multi-line data", "data: a\ndata: b\n\ndata: c\n\n", {{"message", "a\nb", ""}, {"message", "c", ""}}},
        {"crlf", "event: ping\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {{"ping", "x", ""}, {"message", "y", ""}}},
        {"cr only", "data: x\r\rdata: y\r\r", {{"message", "x", ""}, {"message", "y", ""}}},
        {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", ""}}},
        {"bom removed once", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x", ""}}},
        {"second bom is part of the field name", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\ndata: y\n\n", {{"message", "y", ""}}},
        {"comments", ": keep-alive\n\n:data: no\ndata: x\n: mid\n\n", {{"message", "x", ""}}},
        {"field without colon", "data\n\ndata\ndata\n\n", {{"message", "", ""}, {"message", "\n", ""}}},
        {"only one space removed", "data:  two\ndata:none\n\n", {{"message", " two\nnone", ""}}},
        {"value keeps its colons", "data: {\"a\":1}\n\n", {{"message", "{\"a\":1}", ""}}},
        {"event type resets after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1", ""}, {"message", "2", ""}}},
        {"blank line without data dispatches nothing", "event: a\n\n\n\ndata: 2\n\n", {{"message", "2", ""}}},
        {"id carries over", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n", {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
        {"id with nul ignored", std::string("id: 1\ndata: a\n\nid: 2") + '\0' + "x\ndata: b\n\n", {{"message", "a", "1"}, {"message", "b", "1"}}},
        {"retry digits only", "retry: 1500\ndata: a\n\nretry: 15x\ndata: b\n\nretry:\nretry: -1\ndata: c\n\n",
         {{"message", "a", "", 1500}, {"message", "b", ""}, {"message", "c", ""}}},
        {"unknown fields ignored", "foo: bar\nData: no\ndata: yes\n\n", {{"message", "yes", ""}}},
        {"unterminated event dropped", "data: x\n\ndata: y", {{"message", "x", ""}}},
        {"event without blank line dropped", "data: x\n\ndata: y\n", {{"message", "x", ""}}},
        {"multi-byte text", "event: \xC3\xA9v\ndata: \xE2\x82\xAC \xF0\x9F\x98\x80\n\n", {{"\xC3\xA9v", "\xE2\x82\xAC \xF0\x9F\x98\x80", ""}}},
        {"invalid utf-8 replaced", "data: a\xFF" "b\xE2\x82\n\n", {{"message", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", ""}}},
    };
    return k;
}

TEST(SseParser, EverySplitGivesTheSameEvents) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string want = show(c.want);
        const std::string_view s = c.stream;
        EXPECT_EQ(show(parse_pieces({s})), want);
        for (std::size_t p = 0; p <= s.size(); ++p) {
            EXPECT_EQ(show(parse_pieces({s.substr(0, p), s.substr(p)})), want) << "split at " << p;
            for (std::size_t q = p; q <= s.size(); q += 3)
                ASSERT_EQ(show(parse_pieces({s.substr(0, p), s.substr(p, q - p), s.substr(q)})), want)
                    << "split at " << p << " and " << q;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
        EXPECT_EQ(show(parse_pieces(bytes)), want) << "byte by byte";
    }
}

TEST(SseParser, CrAtChunkEndThenLfIsOneLineEnd) {
    // If the LF after a chunk-final CR were taken as a blank line, "a" would be sent
    // on its own and "b" as a second event.
    EXPECT_EQ(show(parse_pieces({"data: a\r", "\ndata: b\r", "\n\r", "\n"})), show(std::vector<Event>{{"message", "a\nb", ""}}));
    EXPECT_EQ(show(parse_pieces({"data: a\r", "", "\n", "data: b\r\n\r\n"})), show(std::vector<Event>{{"message", "a\nb", ""}}));
}

TEST(SseParser, FlushIncompleteAndReuse) {
    Parser parser;
    std::vector<Event> events;
    auto sink = [&](Event&& e) { events.push_back(std::move(e)); };

    parser.feed("retry: 300\nid: 9\ndata: a\ndata: b", sink);
    EXPECT_TRUE(events.empty());
    auto last = parser.flush_incomplete();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(show(std::vector<Event>{*last}), show(std::vector<Event>{{"message", "a\nb", "9", 300}}));

    // The id and reconnection time outlive the stream; a new stream may start with a BOM again.
    EXPECT_EQ(parser.last_event_id(), "9");
    EXPECT_EQ(parser.retry(), 300u);
    parser.feed("\xEF\xBB\xBF" "data: c\n\ndata: cut", sink);
    EXPECT_EQ(show(events), show(std::vector<Event>{{"message", "c", "9"}}));
    EXPECT_FALSE(parser.finish().has_value());

    // Nothing pending: nothing to flush.
    parser.feed("data: d\n\n: tail\n", sink);
    EXPECT_FALSE(parser.flush_incomplete().has_value());
    EXPECT_EQ(events.size(), 2u);
}

TEST(SseParser, ALineOrAnEventPastTheLimitFailsTheStreamUntilANewOneStarts) {
    const std::string mib(1024 * 1024, 'x');
    auto no_events = [](Event&&) { ADD_FAILURE() << "no event may come out"; };
    struct Case {
        const char* name;
        std::string head;  // sent once, then megabyte pieces until the parser gives up
        std::string piece;
        std::string_view want;
    };
    const Case cases[] = {
        {"a line that never ends", "data: ", mib, k_line_too_long},
        {"an event of many lines that never ends", "", "data: " + mib + "\n", k_event_too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        ASSERT_TRUE(parser.feed(c.head, no_events));
        Result<void> fed;
        int pieces = 0;
        while ((fed = parser.feed(c.piece, no_events)) && pieces < 20) ++pieces;
        ASSERT_FALSE(fed) << "still reading after " << pieces << " MiB";
        EXPECT_EQ(pieces, 7);  // seven and the field name fit; the eighth megabyte goes past the limit
        EXPECT_EQ(fed.error().message(), c.want);
        EXPECT_FALSE(parser.feed("\n\n", no_events)) << "the failed stream stays failed";

        parser.finish();
        std::vector<Event> events;
        ASSERT_TRUE(parser.feed("data: fresh\n\n", [&](Event&& e) { events.push_back(std::move(e)); }));
        EXPECT_EQ(show(events), show(std::vector<Event>{{"message", "fresh", ""}}));
    }
}

TEST(SseLineSplitter, LinesComeOutWholeHoweverTheyAreCut) {
    const std::string body = "data: a\r\n\n: ping\ndata: {\"b\":1}\nlast without end";
    const std::vector<std::string> want = {"data: a\r", "", ": ping", "data: {\"b\":1}"};
    for (std::size_t piece = 1; piece <= body.size(); ++piece) {
        SCOPED_TRACE(piece);
        // Every piece lands in the same buffer, which is scribbled over once its lines are
        // taken, as the network's buffer is: a line held across pieces must be the splitter's copy.
        std::string network(piece, '?');
        LineSplitter lines;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            network.assign(body, at, piece);
            ASSERT_TRUE(lines.append(network));
            while (auto line = lines.next()) got.emplace_back(*line);
            network.assign(network.size(), '#');
        }
        EXPECT_EQ(got, want);
    }
}

TEST(SseLineSplitter, LinesNotTakenBeforeTheNextPieceAreHeld) {
    std::vector<std::string> pieces = {"one\ntw", "o\nthr", "ee\nfour\n", "\n"};
    LineSplitter lines;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_TRUE(lines.append(pieces[i]));
        // A piece whose lines were not all taken may go once the next one is in.
        if (i > 0) pieces[i - 1].assign(pieces[i - 1].size(), '#');
        // Only one line is taken after the first two pieces; the rest must wait, whole.
        if (i < 2) {
            if (auto line = lines.next()) got.emplace_back(*line);
        } else {
            while (auto line = lines.next()) got.emplace_back(*line);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four", ""}));
}

TEST(SseLineSplitter, OnlyALineStillOpenCountsTowardsTheLimit) {
    const std::string half(k_max_line_bytes / 2, 'x');
    const std::string half_line = half + "\n";
    LineSplitter lines;
    // Many long lines that end are fine, and so is an open line of exactly the limit.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(lines.append(half_line));
        ASSERT_TRUE(lines.next());
    }
    ASSERT_TRUE(lines.append(half));
    ASSERT_TRUE(lines.append(half));
    EXPECT_FALSE(lines.next());
    auto over = lines.append("x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), k_line_too_long);
}

}  // namespace
}  // namespace brind::sse
