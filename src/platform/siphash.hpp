#pragma once
// SipHash, for names that must stay the same for the same inputs (cache keys, fork ids).
// Not for secrets: the keys used here are public.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brind::hashing {

// SipHash with `c` compression and `d` finalisation rounds, fed in pieces.
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);
    void write(std::string_view bytes);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t tail_len_ = 0;
    std::uint64_t total_ = 0;
    int c_rounds_;
    int d_rounds_;
};

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace brind::hashing
