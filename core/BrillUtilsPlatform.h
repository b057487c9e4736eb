// Internal to BrillUtils: what its shared part needs from the platform
// bodies (BrillUtils_linux.cpp, BrillUtils_win.cpp) and what those share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/BrillUtils.h"

namespace orvn::detail {

// Shared part.
// Trim of everything up to and including the space (control characters too),
// for text read from outside.
std::string TrimControl(const std::string& s);
std::string ToHexUpper(const unsigned char* data, size_t n);
// "<prefix><32 upper-case hex digits>", the names of GenerateTempFileName.
bool IsTempName(std::string_view name, std::string_view prefix);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.raw" or ".pdf": a printer's spool file.
bool IsSpoolName(std::string_view name);
// "orvnconv.XXXXXX": a document conversion's folder.
bool IsConversionName(std::string_view name);

// Platform bodies.
// Bluetooth addresses in page text: either case (Linux), upper case only (Windows).
extern const bool kBluetoothAddressAnyCase;
bool FileExists(const std::string& path);
// Creates an empty private file unless something is already there; raises otherwise.
void CreateEmptyFile(const std::string& path);
// Raises "Cannot write <path>: <reason>" when this user may not write the file.
void CheckWritable(const std::string& path);
// Cryptographically random bytes; raises "Cannot create a GUID: ..." on failure.
void RandomBytes(unsigned char* out, size_t count);
// Seconds the local zone is ahead of UTC at that local wall-clock time.
long LocalUtcOffsetSeconds(const TDateTime& local);

} // namespace orvn::detail
