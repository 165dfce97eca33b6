// The fuzz target's harness on a table of hostile inputs, so that every ordinary sanitizer run
// reads them through all the stream and reply readers, not only the fuzzing runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string out;
    out.reserve(depth * (open.size() + close.size()));
    for (std::size_t i = 0; i < depth; ++i) out += open;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

std::string garbage(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

TEST(StreamFuzzInputs, HostileBodiesAreReadByEveryReaderWithoutHarm) {
    constexpr char k_byte_pieces = 0;      // the body in 1-byte pieces
    constexpr char k_large_pieces = '\xFF';  // in 4 KiB pieces
    const std::string deep = nested(20'000);
    const std::string nine_mib(9 * 1024 * 1024, 'x');
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        char pieces;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"an in-stream error nested 20,000 deep", k_large_pieces, "data: {\"error\":" + deep + "}\n\n"},
        {"a delta nested 20,000 deep", k_large_pieces, "data: {\"choices\":[{\"delta\":{\"content\":" + deep + "}}]}\n\n"},
        {"a Responses event nested 20,000 deep", k_large_pieces,
         "data: {\"type\":\"response.completed\",\"response\":" + nested(20'000, "{\"a\":", "}") + "}\n\n"},
        {"a whole reply nested 20,000 deep", k_large_pieces, "{\"content\":" + deep + ",\"candidates\":" + deep + "}"},
        {"a line that never ends", k_large_pieces, "data: " + nine_mib},
        {"a line past the limit that does end", k_large_pieces, "data: \"" + nine_mib + "\"\n\ndata: [DONE]\n\n"},
        {"UTF-8 cut inside a string and at the end", k_byte_pieces,
         "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"\xE2\x82"},
        {"line ends of every kind and NUL bytes", k_byte_pieces,
         "data: {\"choices\":[]}\r\rdata:" + nul + "{}\r\n\n" + nul + nul + "data: [DONE]\r"},
        {"garbage", k_large_pieces, garbage(64 * 1024, 7)},
        {"garbage in small pieces", k_byte_pieces, garbage(2 * 1024, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input(1, c.pieces);
        input += c.body;
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

}  // namespace
