// Small types every subsystem shares.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/IndexedOrderedMap.h"

namespace orvn {

// Replies keep their member order, so every JSON object the agent builds is
// ordered; lookups go through a hash index.
using TJSONObject = nlohmann::basic_json<IndexedOrderedMap>;
using ByteArray = std::vector<uint8_t>;

// Serialises a JSON value without ever throwing on invalid UTF-8 from outside.
std::string JSONToText(const TJSONObject& value);

// Base of the agent's own failures; KindName() is what error texts show as "the
// failure's kind" (a class name in the original system, kept stable here).
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message, std::string kind = "Exception")
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& KindName() const noexcept { return kind_; }

private:
    std::string kind_;
};

// Bounds on JSON text that comes from a page.
struct TJSONLimits {
    size_t MaxMembersPerObject = 100000;
    size_t MaxMembers = 1000000; // all objects together
    size_t MaxDepth = 512;
};

// Thrown by ParsePageJSON when the text passes one of its limits.
class EJSONLimit : public Exception {
public:
    enum TReason { lrMembers, lrDepth };
    EJSONLimit(TReason reason, const std::string& message) : Exception(message, "EJSONLimit"), reason_(reason) {}
    TReason Reason() const noexcept { return reason_; }

private:
    TReason reason_;
};

// Parses page input, stopping at the first limit passed (EJSONLimit); bad
// JSON throws nlohmann's parse error as TJSONObject::parse does.
TJSONObject ParsePageJSON(const std::string& text, const TJSONLimits& limits = {});

// Name of the kind of any exception, for messages that show it.
std::string ExceptionKindName(const std::exception& e);

enum TServerStatus : int32_t { ssWaiting = 0, ssListening = 1, ssReceiving = 2 };

enum TSiteTrust : int32_t { stNotListed = 0, stAllowed = 1, stBlocked = 2 };

enum TClientMessageEventType : int32_t { cmBinary = 0, cmJSON = 1 };

enum TMsgTarget : int32_t { tgNone = 0, tgClient = 1, tgJob = 2 };

enum TJobType : int32_t {
    jtInvalid = -1,
    jtPrintJob = 0,
    jtPrintJobGroup = 1,
    jtScanJob = 2,
    jtAbout = 3,
    jtUpdate = 4,
    jtPrintersList = 5,
    jtPrintersCompleteList = 6,
    // 7 is not used
    jtPing = 8,
    jtFontsList = 9,
    jtSerial = 10,
    jtSerialPortsList = 11,
    jtScannerList = 12,
    jtOnPrinterCreation = 13,
    jtOnPrinterModification = 14,
    jtRefreshPrinters = 15,
    jtOnPrinterDeletion = 16,
    jtSessionCertificate = 17,
    jtMacAddress = 18,
    jtGetUser = 19,
    jtGetDefaultPaperName = 20,
    jtGetDefaultTrayName = 21,
    jtGetPaperInfo = 22,
    jtGetPapers = 23,
    jtGetTrays = 24,
    jtTcp = 25,
    jtBtDevicesList = 26,
    jtBt = 27,
    jtGetMediaTypes = 28,
    jtGetDeviceId = 29,
    jtPrinterDeleteJobs = 30,
    jtIppMessage = 31,
    jtSitesManager = 32,
    jtVideoInputList = 33,
    jtScannersCompleteList = 34,
    jtGetAppInstances = 35, // served where the platform answers it (Windows)
};

// The "type" strings of text requests, matched exactly; jtInvalid when unknown.
TJobType JobTypeFromString(const std::string& type);

} // namespace orvn
