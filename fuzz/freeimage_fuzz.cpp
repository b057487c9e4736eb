// Fuzz target for the image decoding the decoder worker runs for the image
// and TIFF printers: any bytes a page sends as an image (file_type 0) or a
// TIFF (file_type 8). Faults inside the image library are contained by the
// worker process; faults in the agent's own code (the header bounds, the
// TIFF directory walk, the conversion into a canvas bitmap) are not.
#include <cstdint>
#include <string>

#include "core/BrillTypes.h"
#include "printing/jobs/ImageDocument.h"

using namespace orvn;

namespace {

// Pages of one file: at most this many are decoded per input.
constexpr int32_t kMaxPages = 4;

void DecodePages(std::string bytes, TImageKind kind)
{
    try {
        auto doc = OpenImageDocumentFromBytes(std::move(bytes), "input.tga", kind);
        for (int32_t i = 0; i < doc->PageCount() && i < kMaxPages; ++i) {
            const TImagePageInfo info = doc->PageInfo(i);
            const TBitmap plain = doc->RenderPage(i, 0, false);
            if (!plain.Empty() && int64_t{info.Width} * info.Height < 4'000'000) {
                (void)doc->RenderPage(i, 90, true);
                (void)doc->RenderPage(i, 270, false);
            }
        }
    } catch (const Exception&) {
        // Refused inputs (too large, unreadable) are answers, not faults.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    DecodePages(bytes, TImageKind::Image);
    DecodePages(bytes, TImageKind::Tiff);
    return 0;
}
