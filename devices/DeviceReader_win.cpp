// The device reader of this build: no device opens yet, so a reader only
// hands the opener's refusal to the main thread.
#include "devices/DeviceReader.h"

#include <atomic>
#include <cerrno>

#include "core/BrillTypes.h"
#include "core/MainThread.h"

namespace orvn {

namespace {

const char* const kNoDevices = "Devices are not available in this build yet.";

} // namespace

struct TDeviceReader::TState {
    // Cleared by Stop: posted calls that run later do nothing.
    std::atomic<bool> Alive{true};
};

TDeviceReader::TDeviceReader() : state_(std::make_shared<TState>()) {}

TDeviceReader::~TDeviceReader() { Stop(); }

void TDeviceReader::Start(int, const TOptions&, TNotify)
{
    throw Exception(kNoDevices);
}

void TDeviceReader::StartOpening(TOpener opener, TOpened onOpened, const TOptions&, TNotify)
{
    std::string error = kNoDevices;
    try {
        (void)opener(-1);
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::weak_ptr<TState> weak = state_;
    try {
        GetMainThread().Post([weak, onOpened = std::move(onOpened), error] {
            std::shared_ptr<TState> state = weak.lock();
            if (state && state->Alive && onOpened)
                onOpened(error);
        });
    } catch (...) {
        // Without a main thread nobody is told.
    }
}

void TDeviceReader::Launch(int, TOpener, TOpened, const TOptions&, TNotify)
{
    throw Exception(kNoDevices);
}

void TDeviceReader::Halt() { state_->Alive = false; }

void TDeviceReader::Stop() { Halt(); }

void TDeviceReader::StopAndShutdown() { Halt(); }

bool TDeviceReader::Running() const { return false; }

int TDeviceReader::Fd() const { return -1; }

std::string TDeviceReader::Take() { return {}; }

bool TDeviceReader::Ended() const { return false; }

int TDeviceReader::EndError() const { return 0; }

int TDeviceReader::WriteError() const { return 0; }

bool TDeviceReader::Write(const void*, size_t)
{
    errno = ENOTCONN;
    return false;
}

} // namespace orvn
