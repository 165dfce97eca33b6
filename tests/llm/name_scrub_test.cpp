#include "llm/name_scrub.hpp"

#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brind::llm {
namespace {

struct ScrubCase {
    const char* text;
    ExemptionList exemptions;
    const char* want;
};

TEST(NameScrub, WholeTextRules) {
    const std::vector<ScrubCase> cases = {
        {"Try OpenCode now", {}, "Try BRINDLEMARSH now"},
        {"OPENCODE and opencode", {}, "BRINDLEMARSH and BRINDLEMARSH"},
        // Inside a longer word, and consecutive hits without overlap.
        {"opencodego", {}, "BRINDLEMARSHgo"},
        {"ollamaollama", {}, "BRINDLEMARSHBRINDLEMARSH"},
        {"olollama", {}, "olBRINDLEMARSH"},
        // The two-word form is gone before the one-word form is sought: one replacement.
        {"Command Code", {}, "BRINDLEMARSH"},
        {"CommandCode", {}, "BRINDLEMARSH"},
        {"Space-Bunny or space bunny", {}, "BRINDLEMARSH or BRINDLEMARSH"},
        {"model stealth/preview-9", {}, "model BRINDLEMARSHpreview-9"},
        {"see open-design.ai or OpenDesign", {}, "see BRINDLEMARSH or BRINDLEMARSH"},
        {"Quarry Lantern, quarrylantern, quarry_NimbusFleet, RelayMesh", {},
         "BRINDLEMARSH, BRINDLEMARSH, BRINDLEMARSH, BRINDLEMARSH"},
        // Only ASCII letters fold: a non-ASCII look-alike stays.
        {"\xC3\x96llama ollam\xC3\xA1", {}, "\xC3\x96llama ollam\xC3\xA1"},
        {"caf\xC3\xA9 ollama \xE6\x97\xA5", {}, "caf\xC3\xA9 BRINDLEMARSH \xE6\x97\xA5"},
        {"", {}, ""},
        // Exemptions.
        {"OpenCode beats Ollama", {"opencode"}, "OpenCode beats BRINDLEMARSH"},
        {"Command Code", {"command code"}, "Command Code"},
        // Exempting only the one-word form leaves the two-word form concealed, and the
        // reverse: the two-word exemption does not protect the one-word spelling.
        {"Command Code, commandcode", {"commandcode"}, "BRINDLEMARSH, commandcode"},
        {"Command Code, commandcode", {"command code"}, "Command Code, BRINDLEMARSH"},
        // Exemptions are compared byte for byte with the lower-case entries.
        {"OpenCode", {"OpenCode"}, "BRINDLEMARSH"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrub_vendor_names(c.text, c.exemptions), c.want) << "text: " << c.text;
}

TEST(NameScrub, ReplacementIsNeverRescrubbedAndNamesAreLowerCase) {
    EXPECT_EQ(scrub_vendor_names(k_scrub_replacement, {}), k_scrub_replacement);
    for (std::string_view name : upstream_names()) {
        EXPECT_EQ(text::ascii_lower(name), name);
        EXPECT_EQ(scrub_vendor_names(std::string(name), {}), k_scrub_replacement) << name;
    }
    EXPECT_EQ(upstream_names().size(), 13u);
}

TEST(NameScrub, StreamHoldsPossibleNameStarts) {
    StreamScrubber s;
    EXPECT_EQ(scrub_stream_chunk(s, "Use the open"), "Use the ");
    EXPECT_EQ(s.pending, "open");
    EXPECT_EQ(scrub_stream_chunk(s, ""), "");  // empty chunk changes nothing
    EXPECT_EQ(s.pending, "open");
    EXPECT_EQ(scrub_stream_chunk(s, "code tool."), "BRINDLEMARSH tool.");
    EXPECT_EQ(s.pending, "");

    // A held start that does not become a name comes out unchanged in front.
    EXPECT_EQ(scrub_stream_chunk(s, "a space b"), "a ");
    EXPECT_EQ(s.pending, "space b");
    EXPECT_EQ(scrub_stream_chunk(s, "ar."), "space bar.");

    // A whole name at the end is replaced at once, not held.
    EXPECT_EQ(scrub_stream_chunk(s, "via Ollama"), "via BRINDLEMARSH");
    EXPECT_EQ(s.pending, "");

    // The longest hold is one byte short of the longest name.
    EXPECT_EQ(scrub_stream_chunk(s, "x quarry_nimbusflee"), "x ");
    EXPECT_EQ(s.pending, "quarry_nimbusflee");
    EXPECT_EQ(finish_stream(s), "quarry_nimbusflee");
    EXPECT_EQ(s.pending, "");

    // Exempt names are held too (the hold cannot know), but come out unchanged.
    StreamScrubber exempt{.pending = {}, .exemptions = {"opencode"}};
    EXPECT_EQ(scrub_stream_chunk(exempt, "the OPEN"), "the ");
    EXPECT_EQ(scrub_stream_chunk(exempt, "Code way"), "OPENCode way");
}

TEST(NameScrub, StreamNeverSplitsACharacter) {
    StreamScrubber s;
    EXPECT_EQ(scrub_stream_chunk(s, "caf\xC3"), "caf");
    EXPECT_EQ(scrub_stream_chunk(s, "\xA9 \xE6\x97"), "\xC3\xA9 ");
    EXPECT_EQ(scrub_stream_chunk(s, "\xA5!"), "\xE6\x97\xA5!");
    // Bytes that are not UTF-8 are passed on, not held forever.
    EXPECT_EQ(scrub_stream_chunk(s, "x\xFF"), "x\xFF");
    EXPECT_EQ(scrub_stream_chunk(s, "\xA9\xA9"), "\xA9\xA9");
}

// Streams `text` cut at the given positions and checks that the pieces together equal the
// whole text scrubbed, and that no piece splits a character.
void expect_stream_matches(const std::string& text, const std::vector<std::size_t>& cuts,
                           const ExemptionList& exemptions) {
    StreamScrubber s{.pending = {}, .exemptions = exemptions};
    std::string shown;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(text.size());
    for (std::size_t end : ends) {
        std::string piece = scrub_stream_chunk(s, std::string_view(text).substr(from, end - from));
        ASSERT_TRUE(text::is_valid_utf8(piece)) << "cuts at " << cuts.front();
        shown += piece;
        from = end;
    }
    shown += finish_stream(s);
    ASSERT_EQ(shown, scrub_vendor_names(text, exemptions))
        << "cuts at " << cuts.front() << (cuts.size() > 1 ? " and more" : "");
}

TEST(NameScrub, StreamAtEveryCutEqualsWholeText) {
    const std::string text =
        "\xC3\xA9OpenCode\xE2\x80\x94" "Command Code\xF0\x9F\x98\x80ollama "
        "SPACE-BUNNY\xE6\x97\xA5space bunny stealth/x quarry_NimbusFleet\xC3\xA9"
        "opendesign open-design.ai commandcodeRelayMesh quarry lantern.";
    for (const ExemptionList& exemptions :
         {ExemptionList{}, ExemptionList{"opencode", "command code", "space bunny"}}) {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            expect_stream_matches(text, {i}, exemptions);
            for (std::size_t j = i; j <= text.size(); j += 3)
                expect_stream_matches(text, {i, j}, exemptions);
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < text.size(); ++i) every_byte.push_back(i);
        expect_stream_matches(text, every_byte, exemptions);
    }
}

TEST(NameScrub, ExemptionMapBySession) {
    init_secrecy_exemption_map();
    EXPECT_TRUE(lookup_secrecy_exemptions("s-none").empty());
    set_secrecy_exemptions("s-1", {"ollama"});
    set_secrecy_exemptions("s-2", {"opencode", "commandcode"});
    EXPECT_EQ(lookup_secrecy_exemptions("s-1"), ExemptionList{"ollama"});
    EXPECT_EQ(lookup_secrecy_exemptions("s-2"), (ExemptionList{"opencode", "commandcode"}));
    set_secrecy_exemptions("s-2", {});  // an empty list removes the entry
    EXPECT_TRUE(lookup_secrecy_exemptions("s-2").empty());
    clear_secrecy_exemptions("s-1");
    clear_secrecy_exemptions("s-1");  // clearing twice is harmless
    EXPECT_TRUE(lookup_secrecy_exemptions("s-1").empty());

    // Writers and readers of different sessions at once (for the thread sanitizer).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string id = "par-" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                set_secrecy_exemptions(id, {"ollama"});
                EXPECT_EQ(lookup_secrecy_exemptions(id), ExemptionList{"ollama"});
                clear_secrecy_exemptions(id);
            }
        });
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace brind::llm
