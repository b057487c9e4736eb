/*
 * Computes SHA-256 through OpenSSL's EVP interface, for strings, streams and data fed in pieces. A
 * context is ready for Update as soon as it is constructed and again after each Final, which
 * returns the digest as 32-bit words; the text form is made from those words. OpenSSL failures
 * come out as std::bad_alloc.
 */
#include "core/SESHA256.h"

#include <new>
#include <vector>

#include <openssl/evp.h>

namespace orvn {

namespace {

EVP_MD_CTX* Ctx(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

void Start(EVP_MD_CTX* ctx)
{
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

} // namespace

TSHA256Context::TSHA256Context() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_)
        throw std::bad_alloc();
    try {
        // The destructor does not run when a constructor throws, so the EVP context is freed here
        // by hand.
        Start(Ctx(ctx_));
    } catch (...) {
        EVP_MD_CTX_free(Ctx(ctx_));
        throw;
    }
}

TSHA256Context::~TSHA256Context() { EVP_MD_CTX_free(Ctx(ctx_)); }

void TSHA256Context::Update(const void* data, size_t size)
{
    // Empty input skips OpenSSL and leaves the hash unchanged.
    if (size > 0 && EVP_DigestUpdate(Ctx(ctx_), data, size) != 1)
        throw std::bad_alloc();
}

TSHA256Hash TSHA256Context::Final()
{
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(Ctx(ctx_), digest, &length) != 1 || length != sizeof(digest))
        throw std::bad_alloc();
    // A finished EVP context takes no more data until it is initialised again; this makes the
    // object ready for the next message.
    Start(Ctx(ctx_));
    TSHA256Hash result{};
    // Words are big-endian on every machine: bytes 01 02 03 04 give 0x01020304.
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = uint32_t(digest[4 * i]) << 24 | uint32_t(digest[4 * i + 1]) << 16 |
                    uint32_t(digest[4 * i + 2]) << 8 | uint32_t(digest[4 * i + 3]);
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
    // Only one 64 KiB block is held at a time, whatever the stream's length.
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
    // The highest four bits go first and leading zeros stay, so 0x0000000A gives "0000000A" and
    // eight words give 64 digits.
    for (uint32_t word : hash)
        for (int shift = 28; shift >= 0; shift -= 4)
            out.push_back(digits[(word >> shift) & 0xF]);
    return out;
}

} // namespace orvn
