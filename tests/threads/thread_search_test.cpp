// The chat search within its memory bound: a text searched in pieces finds what the whole
// text finds, and over more chats than the cache holds the cache stays within its bound
// while every search still gives what a plain read of each file gives.

#include "platform/text.hpp"
#include "threads/chat_folder.hpp"
#include "threads/chat_scan.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_search.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brind::threads;
using Json = nlohmann::json;

namespace {

std::optional<std::string> whole_text_snippet(std::string_view text, std::string_view needle) {
    const std::size_t at = text::find_ascii_folded(text, needle);
    if (at == std::string_view::npos) return std::nullopt;
    return search_snippet(text, at, needle.size());
}

std::optional<std::string> piece_snippet(std::string_view text, std::string_view needle, std::size_t piece) {
    PieceSearch search{std::string(needle)};
    for (std::size_t i = 0; i < text.size(); i += piece) search.feed(text.substr(i, piece));
    return search.finish();
}

// Puts the cache's bound back however the test ends.
struct CacheBudget {
    explicit CacheBudget(std::size_t bytes) { set_search_cache_budget(bytes); }
    ~CacheBudget() { set_search_cache_budget(k_search_cache_budget); }
};

void write_chat(const fs::path& path, const std::vector<std::string>& texts) {
    Json messages = Json::array();
    for (const auto& t : texts) messages.push_back({{"role", "user"}, {"text", t}});
    std::ofstream(path, std::ios::binary) << Json{{"id", path.stem().string()}, {"messages", messages}}.dump();
}

// The hits a plain read of every chat file of the folder gives, by id.
Json expected_hits(const fs::path& folder, const std::string& query) {
    Json hits = Json::array();
    std::string needle;
    for (char c : query) needle += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("chat__")) continue;
        auto text = scan_chat_text(e.path());
        if (!text) continue;
        if (auto snippet = whole_text_snippet(*text, needle))
            hits.push_back({{"id", name.substr(6, name.size() - 11)}, {"snippet", *snippet}});
    }
    return hits;
}

Json by_id(Json hits) {
    std::sort(hits.begin(), hits.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    return hits;
}

}  // namespace

// Every way of cutting the text gives the whole text's answer: matches across a cut, at the
// text's start, after a long run without white space, near the end, among characters of
// several bytes, the first of several, and none.
TEST(ThreadSearchPieces, EveryCutGivesTheWholeTextsSnippet) {
    std::string long_lead;
    for (int i = 0; i < 300; ++i) long_lead += i % 7 ? "w\xC3\xA9rd " : "\xF0\x9F\x98\x80 ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcdneedle and the rest", "needle"},
        {"needle first", "needle"},
        {std::string(30, 'x') + "NEEDLE" + std::string(200, 'y'), "needle"},
        {long_lead + "the **Needle** in a `haystack`\n\n# and  more " + long_lead, "needle"},
        {long_lead + "needle", "needle"},
        {long_lead + "needle" + std::string(89, 'z'), "needle"},
        {long_lead + "needle" + std::string(91, 'z'), "needle"},
        {"one needle\ntwo needle\nthree needle", "needle"},
        {long_lead + "\xC3\xA9t\xC3\xA9 caf\xC3\xA9 " + long_lead, "caf\xC3\xA9"},
        {long_lead + "no match here", "needle"},
        {"nee", "needle"},
        {long_lead + "a needle that spans " + long_lead + "needle", "a needle that spans " + long_lead.substr(0, 150)},
    };
    for (const auto& [text, needle] : cases) {
        const auto whole = whole_text_snippet(text, needle);
        for (std::size_t piece : {1, 2, 3, 5, 64, 1000, 100000})
            EXPECT_EQ(piece_snippet(text, needle, piece), whole) << "needle " << needle << ", pieces of " << piece;
    }
}

// A corpus several times the size of the bound, one chat of it too long to keep: after every
// search the cache is within its bound, and the hits are those of a plain read, also after
// texts were dropped and read again and after a file changed.
TEST(ThreadSearchCache, StaysWithinItsBoundAndKeepsTheResults) {
    constexpr std::size_t k_budget = 64 * 1024;
    CacheBudget bound(k_budget);
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    std::string filler;
    while (filler.size() < 5000) filler += "lorem ipsum dolor sit amet ";
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        write_chat(folder / ("chat__c" + n + ".json"),
                   {"chat " + n + " about " + (i % 3 ? "apples" : "pears"), filler, "ending in word" + n});
    }
    std::string long_text;
    // More than one piece of the reader.
    while (long_text.size() < 300 * 1024) long_text += "a very long chat about pears and plums ";
    write_chat(folder / "chat__long.json", {long_text, "its last word is quince"});
    write_chat(folder / "bridge__other.json", {"apples of another side"});

    const auto search = [&](const std::string& query) {
        const Json hits = search_thread_texts(folder, std::nullopt, "chat", query);
        EXPECT_LE(search_cache_bytes(), k_budget) << query;
        EXPECT_EQ(by_id(hits), by_id(expected_hits(folder, query))) << query;
        return hits;
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(search("APPLES").size(), 26u);
        EXPECT_EQ(search("pears").size(), 15u);
        EXPECT_EQ(search("quince").size(), 1u);
        EXPECT_EQ(search("word39").size(), 1u);
        EXPECT_EQ(search("plums a very").size(), 1u);
        EXPECT_EQ(search("no such word").size(), 0u);
    }
    // A chat that changed is read again, whether it was kept or not.
    write_chat(folder / "chat__c1.json", {"now about quince"});
    write_chat(folder / "chat__long.json", {long_text});
    EXPECT_EQ(by_id(search("quince")), by_id(Json::parse(R"([{"id":"c1","snippet":"now about quince"}])")));
    // The cache is not left empty: the texts that fit are kept for the next search.
    EXPECT_GT(search_cache_bytes(), k_budget / 2);
}

// A chat is passed over by its raw bytes only when none of its texts can hold the query: texts
// that hold it only through escapes, or across two joined texts, are found, and a file that
// holds it outside its texts or does not parse is not. The second search of each goes through
// what the first learnt (which files parse) and gives the same.
TEST(ThreadSearchRawScreen, FindsWhatOnlyTheParsedTextsHold) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    const auto write_raw = [&](const std::string& id, const std::string& json) {
        std::ofstream(folder / ("chat__" + id + ".json"), std::ios::binary) << json;
    };
    write_raw("escaped", R"({"id":"escaped","messages":[{"text":"a \u0050ears tart"}]})");
    write_raw("slash", R"({"id":"slash","messages":[{"text":"see a\/b here"}]})");
    write_raw("quoted", R"({"id":"quoted","messages":[{"text":"say \"hi\" now"}]})");
    write_raw("joined", R"({"id":"joined","messages":[{"text":"ends with foo"},{"text":"bar starts"}]})");
    write_raw("title", R"({"id":"title","title":"pears","messages":[{"text":"apples"}]})");
    write_raw("broken", R"({"id":"broken","messages":[{"text":"pears a/b foo"}])");
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    } cases[] = {
        {"pears", {"escaped"}},
        {"A/B", {"slash"}},
        {"\"hi\"", {"quoted"}},
        {"foo\nbar", {"joined"}},
        {"apples", {"title"}},
        {"absent", {}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query + " round " + std::to_string(round));
            const Json hits = search_thread_texts(folder, std::nullopt, "chat", c.query);
            std::vector<std::string> ids;
            for (const auto& h : hits) ids.push_back(h["id"]);
            EXPECT_EQ(ids, c.ids);
            EXPECT_EQ(by_id(hits), by_id(expected_hits(folder, c.query)));
        }
    }
}

// Chats are searched several at a time; the hits keep the folder's order, and a chat known to
// parse whose match is near its start gives the snippet of the whole text.
TEST(ThreadSearchRawScreen, HitsKeepTheFolderOrder) {
    // Room for the notes that the files parse, not for their texts: the second search reads
    // each file only as far as its snippet goes.
    CacheBudget bound(64 * 1024);
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    std::string filler;
    while (filler.size() < 100 * 1024) filler += "lorem ipsum dolor sit amet ";
    for (int i = 0; i < 60; ++i)
        write_chat(folder / ("chat__c" + std::to_string(i) + ".json"), {"word" + std::to_string(i) + " first", filler});
    std::vector<std::string> folder_order;
    const auto listed = chat_files_of_key(folder, thread_side_key(std::nullopt, "chat"));
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) folder_order.push_back(e.id);
    for (int round = 0; round < 2; ++round) {
        const Json hits = search_thread_texts(folder, std::nullopt, "chat", "first");
        std::vector<std::string> ids;
        for (const auto& h : hits) ids.push_back(h["id"]);
        EXPECT_EQ(ids, folder_order);
        ASSERT_EQ(hits.size(), 60u);
        EXPECT_EQ(by_id(hits), by_id(expected_hits(folder, "first")));
    }
}

// The raw bytes are screened many bytes at a time: a match, or an escape that may hide one,
// at any place of a file (every place within a block and at the file's end, across the
// boundary of two chunks read) still sends the chat to the parse, and a near miss does not.
TEST(ThreadSearchRawScreen, SeesTheQueryAndEscapesAtEveryPlace) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    const auto write_raw = [&](const std::string& id, const std::string& text) {
        std::ofstream(folder / ("chat__" + id + ".json"), std::ios::binary)
            << R"({"id":")" << id << R"(","messages":[{"text":")" << text << R"("}]})";
    };
    const std::string filler(70, 'x');
    for (std::size_t at = 0; at <= filler.size(); ++at) {
        const std::string before = filler.substr(0, at), after = filler.substr(at);
        write_raw("plain" + std::to_string(at), before + "PeArS" + after);
        write_raw("escaped" + std::to_string(at), before + "\\u0050ears" + after);
        write_raw("upper" + std::to_string(at), before + "\\U0050ears" + after);  // not JSON: parsed and refused
        write_raw("miss" + std::to_string(at), before + "pearz" + after);
    }
    // The prefix of a chat file, and a match whose bytes the first 256 KB chunk read ends inside.
    const std::size_t prefix = std::string(R"({"id":"big","messages":[{"text":")").size();
    write_raw("big", std::string(256 * 1024 - 2 - prefix, 'y') + "pears" + std::string(1000, 'y'));
    const Json hits = search_thread_texts(folder, std::nullopt, "chat", "pears");
    EXPECT_EQ(hits.size(), 2 * (filler.size() + 1) + 1);
    EXPECT_EQ(by_id(hits), by_id(expected_hits(folder, "pears")));
}
