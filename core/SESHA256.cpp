#include "core/SESHA256.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvn {

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr TSHA256Hash H0 = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

TSHA256Context::TSHA256Context() : state_(H0), buffer_{} {}

void TSHA256Context::Block(const uint8_t* p)
{
    uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t(p[4 * t]) << 24) | (uint32_t(p[4 * t + 1]) << 16) | (uint32_t(p[4 * t + 2]) << 8) |
               uint32_t(p[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + S1 + ch + K[t] + w[t];
        uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void TSHA256Context::Update(const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += size;
    if (used_ > 0) {
        size_t take = std::min(size, sizeof(buffer_) - used_);
        std::memcpy(buffer_ + used_, p, take);
        used_ += take;
        p += take;
        size -= take;
        if (used_ < sizeof(buffer_))
            return;
        Block(buffer_);
        used_ = 0;
    }
    for (; size >= 64; p += 64, size -= 64)
        Block(p);
    if (size > 0) {
        std::memcpy(buffer_, p, size);
        used_ = size;
    }
}

TSHA256Hash TSHA256Context::Final()
{
    const uint64_t bits = total_ * 8;
    // A 1 bit, zeros up to 56 bytes into a block, then the bit length big-endian.
    uint8_t pad[72] = {0x80};
    size_t padLen = (used_ < 56) ? 56 - used_ : 120 - used_;
    for (int i = 0; i < 8; ++i)
        pad[padLen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(pad, padLen + 8);
    TSHA256Hash result = state_;
    state_ = H0;
    used_ = 0;
    total_ = 0;
    return result;
}

TSHA256Hash CalcSHA256(const std::string& text)
{
    TSHA256Context ctx;
    ctx.Update(text.data(), text.size());
    return ctx.Final();
}

TSHA256Hash CalcSHA256(TStream& stream)
{
    TSHA256Context ctx;
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        int64_t n = stream.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0)
            break;
        ctx.Update(buffer.data(), static_cast<size_t>(n));
    }
    return ctx.Final();
}

std::string SHA256ToStr(const TSHA256Hash& hash)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(64);
    for (uint32_t word : hash)
        for (int shift = 28; shift >= 0; shift -= 4)
            out.push_back(digits[(word >> shift) & 0xF]);
    return out;
}

} // namespace orvn
