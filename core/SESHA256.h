// SHA-256 (FIPS 180-4) of a text or of the rest of a stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/BrillFileStream.h"

namespace orvn {

// The eight state words of a digest, first word first.
using TSHA256Hash = std::array<uint32_t, 8>;

// Incremental hashing, for callers that feed the data in pieces.
class TSHA256Context {
public:
    TSHA256Context();
    ~TSHA256Context();
    TSHA256Context(const TSHA256Context&) = delete;
    TSHA256Context& operator=(const TSHA256Context&) = delete;
    void Update(const void* data, size_t size);
    // Pads, finishes and answers the digest; the context starts afresh afterwards.
    TSHA256Hash Final();

private:
    void* ctx_; // the crypto library's digest context
};

// The text's bytes as stored, with no conversion.
TSHA256Hash CalcSHA256(const std::string& text);
// The bytes from the stream's current position to its end.
TSHA256Hash CalcSHA256(TStream& stream);
// 64 upper-case hexadecimal digits, the usual big-endian form of the digest.
std::string SHA256ToStr(const TSHA256Hash& hash);

} // namespace orvn
