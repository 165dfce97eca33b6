// The page decoder against the Encoding Standard's polyfill (npm text-encoding, installed in
// tests/search/npm by scripts/setup) under node: every label, and per encoding every single
// byte, edge pairs and seeded random byte strings. Skipped where node or the package is absent.

#include "search/page_decode.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace brind::search {
namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Where ICU's converters are known to part from the standard's tables; each is listed in the
// change notes of the decoder. Any other encoding must agree on every case.
const std::set<std::string> k_known_differences = {
    "Big5",         // ICU maps Big5-HKSCS's private-use codes and keeps ASCII trail bytes in the pair
    "EUC-JP",       // ICU keeps 0x80 and other C1 bytes
    "EUC-KR",       // the same
    "GBK",          // ICU has no single-byte euro sign at 0x80
    "gb18030",      // the same
    "ISO-8859-16",  // ICU has no converter for it
    "KOI8-U",       // ICU's KOI8-U is the older table (box drawing where the standard has Cyrillic)
    "Shift_JIS",    // ICU swaps the control bytes 0x1A, 0x1C and 0x7F
    "windows-1253", "windows-1255", "windows-874",  // a few bytes mapped on one side only
};

TEST(EncodingPolyfill, LabelsAndDecodersAgree) {
    const std::string dir = BRIND_SOURCE_DIR + "/tests/search";
    if (!std::filesystem::exists(dir + "/npm/node_modules/text-encoding"))
        GTEST_SKIP() << "npm text-encoding is not installed in tests/search/npm (scripts/setup installs it)";
    process::SpawnOptions node;
    node.argv = {"node", dir + "/encoding_node_diff.mjs", "100"};
    node.err = process::SpawnOptions::Stdio::inherit;
    const auto run = process::run(node, std::chrono::seconds(120), nullptr);
    if (!run) GTEST_SKIP() << "node is not installed: " << run.error().long_form();
    ASSERT_TRUE(run->status.success()) << run->status.to_string();

    std::istringstream lines(run->out);
    std::size_t labels = 0, cases = 0;
    std::map<std::string, std::pair<std::size_t, std::string>> differences;  // count, first example
    for (std::string line; std::getline(lines, line);) {
        const auto c = nlohmann::json::parse(line);
        if (c.contains("label")) {
            ++labels;
            const auto ours = encoding_for_label(c["label"].get<std::string>());
            EXPECT_TRUE(ours && text::ascii_lower(*ours) == text::ascii_lower(c["name"].get<std::string>()))
                << c["label"] << " names " << c["name"];
            continue;
        }
        ++cases;
        const std::string encoding = c["encoding"];
        const std::string bytes = from_hex(c["hex"]);
        const std::string theirs = c["text"];
        const std::string ours = decode_with_encoding(bytes, encoding);
        if (ours == theirs) continue;
        auto& [count, example] = differences[encoding];
        if (count++ == 0) example = c["hex"].get<std::string>() + ": ours " + nlohmann::json(ours).dump(-1, ' ', true) + ", theirs " +
                      nlohmann::json(theirs).dump(-1, ' ', true);
    }
    for (const auto& [encoding, d] : differences) {
        std::printf("%s: %zu differences, first %s\n", encoding.c_str(), d.first, d.second.c_str());
        EXPECT_TRUE(k_known_differences.contains(encoding)) << encoding << " differs: " << d.second;
    }
    EXPECT_GT(labels, 200u);
    EXPECT_GT(cases, 8'000u);
}

}  // namespace
}  // namespace brind::search
