// Late-bound COM automation of an office application (Windows only): the
// application object by its ProgID, then properties and methods by name
// through IDispatch, with named arguments as the applications document them.
#pragma once

#include <oaidl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvn {

// An argument or a property value: nothing, a Boolean, an integer or a text.
using TAutoValue = std::variant<std::monostate, bool, int32_t, std::string>;
struct TAutoArg {
    std::string Name;
    TAutoValue Value;
};
using TAutoArgs = std::vector<TAutoArg>;

// COM on the calling thread for as long as it lives (a thread that has it
// already keeps its own).
class TComScope {
public:
    TComScope();
    ~TComScope();
    TComScope(const TComScope&) = delete;
    TComScope& operator=(const TComScope&) = delete;

private:
    bool release_ = false;
};

class TAutoObject {
public:
    TAutoObject() = default;
    explicit TAutoObject(IDispatch* dispatch) : dispatch_(dispatch) {}
    ~TAutoObject() { Reset(); }
    TAutoObject(TAutoObject&& other) noexcept : dispatch_(std::exchange(other.dispatch_, nullptr)) {}
    TAutoObject& operator=(TAutoObject&& other) noexcept;
    TAutoObject(const TAutoObject&) = delete;
    TAutoObject& operator=(const TAutoObject&) = delete;

    // A new instance of the application registered as progId; raises
    // missingMessage + the system's text when there is none.
    static TAutoObject Create(const std::wstring& progId, const std::string& missingMessage);

    explicit operator bool() const { return dispatch_ != nullptr; }
    void Reset();

    // Each raises the application's own description of a failure (or the
    // member's name and the system's text).
    TAutoObject GetObject(const std::string& name);
    int32_t GetInteger(const std::string& name);
    std::string GetText(const std::string& name);
    void Put(const std::string& name, const TAutoValue& value);
    void Call(const std::string& name, const TAutoArgs& args = {});
    TAutoObject CallObject(const std::string& name, const TAutoArgs& args = {});
    int32_t CallInteger(const std::string& name, const TAutoArgs& args = {});

private:
    // result is cleared first; the caller clears it after use.
    void Invoke(const std::string& name, WORD flags, const TAutoArgs& args, VARIANT& result);

    IDispatch* dispatch_ = nullptr;
};

} // namespace orvn

namespace orvn {

// The application and the open document of one office file printer. Ending
// it closes the document without saving and quits the application.
class TOfficeSession {
public:
    enum TKind { okWord, okExcel };
    explicit TOfficeSession(TKind kind) : Kind(kind) {}
    ~TOfficeSession();
    TOfficeSession(const TOfficeSession&) = delete;
    TOfficeSession& operator=(const TOfficeSession&) = delete;

    const TKind Kind;
    TComScope Com;
    TAutoObject App;
    TAutoObject Document;
};

// The application's active printer set to printerName for as long as it
// lives, the previous one put back at the end; nothing is changed when the
// printer is active already. The session's default printer stays as it is.
class TActivePrinter {
public:
    TActivePrinter(TOfficeSession& session, const std::string& printerName);
    ~TActivePrinter();
    TActivePrinter(const TActivePrinter&) = delete;
    TActivePrinter& operator=(const TActivePrinter&) = delete;

private:
    TAutoObject& app_;
    std::string previous_;
    bool changed_ = false;
};

// path with every "/" turned into "\\", as the applications expect.
std::string WindowsPath(std::string path);

// Excel names printers "<name> on <port>", the port from the user's printer
// list ("Ne01:"); Word takes the name itself. The name alone when the list
// has no entry for it.
std::string ExcelPrinterName(const std::string& printerName);

} // namespace orvn
