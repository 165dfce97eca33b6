#include "platform/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace brind {

namespace {

TEST(SipHash, MatchesReferenceValues) {
    // SipHash-2-4 with the key 00..0f, from the reference test vectors.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
    auto sip24 = [&](std::string_view s) {
        hashing::SipHasher h(k0, k1, 2, 4);
        h.write(s);
        return h.finish();
    };
    EXPECT_EQ(sip24(""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(sip24(fifteen), 0xa129ca6149be45e5ULL);

    // SipHash-1-3 with both keys zero, over byte runs 00..n-1 crossing the word boundaries.
    auto run = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(i);
        return s;
    };
    const std::pair<int, std::uint64_t> zero_key[] = {
        {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {15, 0xf30eb725bb91c9eaULL},
        {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL},
    };
    for (auto [n, want] : zero_key) EXPECT_EQ(hashing::siphash13(run(n)), want) << n;
}

}  // namespace

}  // namespace brind
