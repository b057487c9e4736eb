// Page bitmaps come over the worker's pipe on Windows.
#include "printing/jobs/SharedPages.h"

namespace orvn {

std::shared_ptr<TSharedPages> TSharedPages::Create()
{
    return nullptr;
}

std::shared_ptr<TSharedPages> TSharedPages::Map(int)
{
    return nullptr;
}

TSharedPages::~TSharedPages() = default;

int TSharedPages::Take()
{
    return -1;
}

void TSharedPages::Free(int) {}

} // namespace orvn
