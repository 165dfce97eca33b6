// The streaming chat scans read strings exactly as the strict JSON reader does: the same
// texts refused, the same escapes and characters decoded, wherever the file's read pieces
// happen to cut them.

#include "threads/chat_scan.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace fs = std::filesystem;
using namespace brind;

namespace {

// How the file is read: in pieces of this many bytes.
constexpr std::size_t k_read_piece = 256 * 1024;

fs::path write_chat(const brind::testing::TempDir& dir, const std::string& text) {
    const fs::path path = dir.path() / "chat.json";
    EXPECT_TRUE(files::write_file_plain(path, text));
    return path;
}

// What the strict reader makes of the title in `chat`: its text, or none when it refuses.
std::optional<std::string> strict_title(const std::string& chat) {
    auto parsed = json::parse_strict(chat);
    if (!parsed) return std::nullopt;
    return (*parsed)["title"].get<std::string>();
}

// JSON string bodies (between the quotes), well formed and not.
const std::string k_bodies[] = {
    "plain",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    R"(\" \\ \/ \b \f \n \r \t)",
    R"(\u0041\u00e9\u20AC\uD83D\uDE00)",
    R"(\u0000)",
    R"(\uDE00)",             // a lone low surrogate
    R"(\uD83D)",             // a lone high surrogate
    R"(\uD83Dx)",
    R"(\uD83D\u0041)",
    R"(\uD83D\n)",
    R"(\u12G4)",
    R"(\x)",
    R"(\u12)",
    "\xC3",                  // cut short
    "\xE2\x82",
    "\xF0\x9F\x98",
    "\xC0\xAF",              // overlong
    "\xE0\x80\xAF",
    "\xED\xA0\x80",          // a surrogate in UTF-8
    "\xF4\x90\x80\x80",      // above U+10FFFF
    "\xF5\x80\x80\x80",
    "\x80",
    "\xFF",
    "a\x01z",
};

}  // namespace

// One body a test, so that ctest spreads the bodies over the processors.
class ChatScanBody : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatScanBody, ReadsAsTheStrictReaderReadsIt) {
    brind::testing::TempDir dir;
    {
        const std::string& body = GetParam();
        // Once whole, once cut at every place by the end of a read piece.
        for (std::size_t cut = 0; cut <= brind::json::k_longest_escape + 2; ++cut) {
            // `before` pad bytes, so that the body starts `cut` bytes before a piece ends.
            const auto pad = [&](std::string_view before) {
                return std::string(cut == 0 ? 0 : k_read_piece - cut - before.size(), 'p');
            };
            const std::string chat = R"({"pad":")" + pad(R"({"pad":"","title":")") + R"(","title":")" + body +
                                     R"(","updatedMs":1})";
            SCOPED_TRACE(::testing::PrintToString(body) + " cut " + std::to_string(cut));
            const auto want = strict_title(chat);
            const fs::path path = write_chat(dir, chat);
            auto header = threads::scan_chat_header(path);
            ASSERT_EQ(header.has_value(), want.has_value()) << (header ? "" : header.error().message());
            if (want) {
                EXPECT_EQ(header->title, *want);
            }

            const std::string messages = R"({"messages":[{"text":")" + pad(R"({"messages":[{"text":")") + body + R"("}]})";
            auto parsed = json::parse_strict(messages);
            auto text = threads::scan_chat_text(write_chat(dir, messages));
            ASSERT_EQ(text.has_value(), parsed.has_value());
            if (parsed) {
                EXPECT_EQ(*text, (*parsed)["messages"][0]["text"].get<std::string>());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Strings, ChatScanBody, ::testing::ValuesIn(k_bodies));

TEST(ChatScan, AnEscapeOrCharacterAtTheVeryEndOfTheFileIsRefused) {
    brind::testing::TempDir dir;
    for (const std::string chat : {R"({"title":"\u00)", R"({"title":"\uD83D\uDE)", R"({"title":"\)",
                                   "{\"title\":\"\xE2\x82"}) {
        SCOPED_TRACE(chat);
        EXPECT_FALSE(threads::scan_chat_header(write_chat(dir, chat)));
    }
}
