// A printer object for the file printers' tests, on every platform.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "printing/BrillPrinters.h"

namespace orvn::test {

// A printer that records what reaches it: one queue name, raw writes taken
// at most MaxWrite bytes at a time (0 = none at all), a fixed job id.
class TScriptedPrinter : public TPrinter {
public:
    explicit TScriptedPrinter(std::string queue = "scripted") : queue_(std::move(queue)) {}
    ~TScriptedPrinter() override { BeginDestroy(); }

    bool Write(const void* buffer, int32_t count, int32_t& written) override
    {
        written = std::min(count, MaxWrite);
        Data.append(static_cast<const char*>(buffer), static_cast<size_t>(written));
        ++Writes;
        return written == count;
    }

    std::string Data;
    int Writes = 0;
    int Documents = 0;
    int Aborts = 0;
    int32_t MaxWrite = INT32_MAX;
    uint32_t JobId = 42;
    int32_t Copies = 1;
    int32_t CopiesAtBegin = 0;

protected:
    void DoEnumPrinters(TStrings& list) override { list.push_back(queue_); }
    int32_t DoSetPrinter(const std::string&) override { return 0; }
    int32_t DoGetCopies() override { return Copies; }
    void DoSetCopies(int32_t copies) override { Copies = copies; }
    void DoBeginDoc() override
    {
        ++Documents;
        CopiesAtBegin = Copies;
    }
    void DoAbort() override { ++Aborts; }
    uint32_t DoEndDoc(bool aborted) override { return aborted ? 0 : JobId; }

private:
    std::string queue_;
};

} // namespace orvn::test
