// Scanners in this build: none is listed and no scan runs yet.
#include "scanning/ScannerBackend.h"

namespace orvn {

namespace {

class TNoScanners : public TScannerBackend {
public:
    std::vector<TScannerInfo> ListScanners() override { return {}; }
    TScanImage Scan(const TScanSettings&, const std::function<bool()>&) override
    {
        throw Exception("Scanners are not available in this build yet.");
    }
};

} // namespace

std::unique_ptr<TScannerBackend> CreateScannerBackend()
{
    return std::make_unique<TNoScanners>();
}

} // namespace orvn
