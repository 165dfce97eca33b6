#include "platform/siphash.hpp"

#include <bit>

namespace brind::hashing {

namespace {
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}
}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher::write(std::string_view bytes) {
    total_ += bytes.size();
    for (unsigned char b : bytes) {
        // Words are read little-endian whatever the machine's byte order.
        tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
        if (++tail_len_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
}

std::uint64_t SipHasher::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const std::uint64_t last = tail_ | (total_ << 56);
    v3 ^= last;
    for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes) {
    SipHasher h(0, 0, 1, 3);
    h.write(bytes);
    return h.finish();
}

}  // namespace brind::hashing
