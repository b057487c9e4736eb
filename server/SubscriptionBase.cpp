/*
 * Maps a job type to a handler class and keeps, per class, the factories that create its handlers.
 * Text and binary requests have separate tables, so a class can be registered for one kind and not
 * the other. Both tables live in one process-wide registry behind a single mutex. A lookup hands
 * back a copy of the factory, so the caller runs it after the lock is released.
 */
#include "server/SubscriptionBase.h"

#include <map>
#include <mutex>

namespace orvn {

THandlerClass HandlerClassFor(TJobType jobType)
{
    switch (jobType) {
    case jtInvalid: return THandlerClass::None;
    case jtPrintJob: return THandlerClass::PrintJob;
    case jtPrintJobGroup: return THandlerClass::PrintJobGroup;
    case jtScanJob: return THandlerClass::ScanJob;
    case jtPrintersList:
    case jtPrintersCompleteList:
    case jtOnPrinterCreation:
    case jtOnPrinterModification:
    case jtRefreshPrinters:
    case jtOnPrinterDeletion: return THandlerClass::InfoPrinters;
    case jtSerial: return THandlerClass::Serial;
    case jtTcp: return THandlerClass::Tcp;
    case jtBt: return THandlerClass::BT;
    default: return THandlerClass::Misc;
    }
}

namespace {
struct Registry {
    std::mutex mutex;
    std::map<THandlerClass, TTextHandlerFactory> text;
    std::map<THandlerClass, TBinaryHandlerFactory> binary;
};
// Built on the first call, so a registration made during another file's static initialisation
// finds it ready.
Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}
} // namespace

void RegisterHandlerClass(THandlerClass cls, TTextHandlerFactory factory)
{
    auto& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Registering a class again replaces its earlier text factory.
    r.text[cls] = std::move(factory);
}

void RegisterHandlerClass(THandlerClass cls, TBinaryHandlerFactory factory)
{
    auto& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.binary[cls] = std::move(factory);
}

TTextHandlerFactory TextHandlerFactory(THandlerClass cls)
{
    auto& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.text.find(cls);
    // An unregistered class gives an empty std::function; calling that throws
    // std::bad_function_call, so test it first.
    return it == r.text.end() ? TTextHandlerFactory{} : it->second;
}

TBinaryHandlerFactory BinaryHandlerFactory(THandlerClass cls)
{
    auto& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.binary.find(cls);
    return it == r.binary.end() ? TBinaryHandlerFactory{} : it->second;
}

} // namespace orvn
