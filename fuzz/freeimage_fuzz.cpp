// Fuzz target for the image decoding path the printers and the scan results
// use: any bytes a page sends as an image or a TIFF file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "printing/FreeBitmap.h"

using namespace orvn;

namespace {

// Pages of one file: at most this many are decoded per input.
constexpr int32_t kMaxPages = 4;

void Decode(TFreeBitmap& bitmap)
{
    (void)bitmap.GetDPIX();
    (void)bitmap.GetDPIY();
    const TBitmap plain = bitmap.ToTBitmap(0, false);
    if (!plain.Empty() && plain.Width() * static_cast<int64_t>(plain.Height()) < 4'000'000) {
        (void)bitmap.ToTBitmap(90, true);
        (void)bitmap.ToTBitmap(270, false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        TFreeBitmap bitmap;
        if (bitmap.LoadFromMemory(data, size))
            Decode(bitmap);
    } catch (const Exception&) {
        // Refused inputs (too large) are answers, not faults.
    }

    // The multi-page reader works on files, as the TIFF printer does.
    static const std::string path = [] {
        char name[] = "/tmp/orvn-fuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        return std::string(name);
    }();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    try {
        TFreeMultiBitmap pages;
        if (pages.Open(path)) {
            const int32_t count = pages.GetPageCount();
            for (int32_t i = 0; i < count && i < kMaxPages; ++i) {
                TFreeBitmap page;
                if (pages.LockPage(i, page))
                    Decode(page);
            }
        }
    } catch (const Exception&) {
    }
    return 0;
}
