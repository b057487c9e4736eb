#include "printing/jobs/PdfRenderer.h"

#include <atomic>

namespace orvn {

namespace {

// Being a function-local static, the pointer is ready even for a registration made during static
// initialisation.
std::atomic<TPdfRendererFactory>& Factory()
{
    static std::atomic<TPdfRendererFactory> factory{nullptr};
    return factory;
}

std::atomic<TPdfBytesFactory>& BytesFactory()
{
    static std::atomic<TPdfBytesFactory> factory{nullptr};
    return factory;
}

} // namespace

void RegisterPdfBytesFactory(TPdfBytesFactory factory)
{
    BytesFactory().store(factory);
}

std::unique_ptr<TPdfRenderer> OpenPdfDocumentFromBytes(std::string bytes, const std::string& password)
{
    TPdfBytesFactory factory = BytesFactory().load();
    if (!factory) {
        factory = PlatformPdfBytesFactory();
    }
    if (!factory) {
        throw Exception("The PDF library is not loaded");
    }
    return factory(std::move(bytes), password);
}

void RegisterPdfRendererFactory(TPdfRendererFactory factory)
{
    Factory().store(factory);
}

std::unique_ptr<TPdfRenderer> OpenPdfDocument(const std::string& path, const std::string& password)
{
    TPdfRendererFactory factory = Factory().load();
    if (!factory) {
        factory = PlatformPdfRendererFactory();
    }
    if (!factory) {
        throw Exception("The PDF library is not loaded");
    }
    return factory(path, password);
}

} // namespace orvn
