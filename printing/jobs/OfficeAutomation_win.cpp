/*
 * Drives Office applications through COM automation, finding members by name at run time.
 * TAutoObject owns one reference to an application object, and its property and method calls all
 * pass through Invoke, which turns failures into exceptions. TOfficeSession closes the document
 * and then quits the application when it is destroyed. TActivePrinter switches the application's
 * printer for its own lifetime, so it must be gone before the session ends. Clean-up in both
 * destructors swallows errors.
 */
#include "printing/jobs/OfficeAutomation_win.h"

#include <objbase.h>
#include <algorithm>
#include <oleauto.h>

#include "core/BrillTypes.h"
#include "core/WinText.h"

namespace orvn {

namespace {

// Holds a VARIANT and clears it at the end.
struct TVariant {
    VARIANT V;
    TVariant() { ::VariantInit(&V); }
    ~TVariant() { ::VariantClear(&V); }
    // A copy would hold the same string or object, and both would free it.
    TVariant(const TVariant&) = delete;
    TVariant& operator=(const TVariant&) = delete;
};

// A string is copied into a newly allocated BSTR that out then owns, so the caller must clear out
// after use.
void ToVariant(const TAutoValue& value, VARIANT& out)
{
    ::VariantInit(&out);
    if (const bool* b = std::get_if<bool>(&value)) {
        out.vt = VT_BOOL;
        // VARIANT_TRUE is -1 and not 1, so a plain bool must not be assigned.
        out.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (const int32_t* i = std::get_if<int32_t>(&value)) {
        out.vt = VT_I4;
        out.lVal = *i;
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
        const std::wstring wide = Utf8ToWide(*s);
        out.vt = VT_BSTR;
        out.bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    } else {
        // Not given: the member takes its own default.
        out.vt = VT_ERROR;
        out.scode = DISP_E_PARAMNOTFOUND;
    }
}

std::string BstrText(BSTR text)
{
    // A null BSTR stands for an empty string, and the length is stored with the text rather than
    // found by a terminator.
    return text ? WideToUtf8(std::wstring_view(text, ::SysStringLen(text))) : std::string();
}

std::string HresultText(HRESULT hr)
{
    return Win32ErrorText(static_cast<unsigned long>(hr));
}

} // namespace

TComScope::TComScope()
{
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE is a nested start that must be balanced too; another mode is the thread's own.
    release_ = SUCCEEDED(hr);
}

TComScope::~TComScope()
{
    if (release_)
        ::CoUninitialize();
}

TAutoObject& TAutoObject::operator=(TAutoObject&& other) noexcept
{
    // Without this test, moving an object to itself would release its reference and leave it
    // empty.
    if (this != &other) {
        Reset();
        dispatch_ = std::exchange(other.dispatch_, nullptr);
    }
    return *this;
}

void TAutoObject::Reset()
{
    if (dispatch_)
        dispatch_->Release();
    dispatch_ = nullptr;
}

TAutoObject TAutoObject::Create(const std::wstring& progId, const std::string& missingMessage)
{
    CLSID clsid{};
    // A failed lookup skips the creation and keeps its error code, so an application that is not
    // installed and one that does not start both end in the same exception.
    HRESULT hr = ::CLSIDFromProgID(progId.c_str(), &clsid);
    IDispatch* dispatch = nullptr;
    if (SUCCEEDED(hr))
        hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr) || !dispatch)
        throw Exception(missingMessage + HresultText(hr));
    // The new object takes over the reference that CoCreateInstance returned, so no AddRef is
    // needed.
    return TAutoObject(dispatch);
}

// Looks up the ids of the names, builds the argument arrays, makes the call and turns an error
// into text. The result variant must be initialised before the call, because it is cleared first.
void TAutoObject::Invoke(const std::string& name, WORD flags, const TAutoArgs& args, VARIANT& result)
{
    ::VariantClear(&result);
    if (!dispatch_)
        throw Exception(name + ": the application's object is gone");
    // The member's name first, then the names of its arguments.
    const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
    std::vector<std::wstring> names{Utf8ToWide(name)};
    // The single argument of a property put has an empty name, which must not be looked up.
    if (!put) {
        for (const TAutoArg& arg : args)
            names.push_back(Utf8ToWide(arg.Name));
    }
    // These pointers lead into the strings of names, which must not change until the lookup is
    // done.
    std::vector<LPOLESTR> namePtrs;
    for (std::wstring& n : names)
        namePtrs.push_back(n.data());
    std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
    // The member and its arguments are resolved in one call: ids[0] is the member and ids[i + 1]
    // belongs to args[i]. One unknown argument name fails the whole lookup.
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, namePtrs.data(), static_cast<UINT>(namePtrs.size()),
                                          LOCALE_USER_DEFAULT, ids.data());
    if (FAILED(hr))
        throw Exception(name + ": " + HresultText(hr));

    // Arguments go in reverse order; a property's new value is the named
    // argument DISPID_PROPERTYPUT.
    std::vector<VARIANT> values(args.size());
    std::vector<DISPID> named(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        // With three arguments, args[0] goes to slot 2 with ids[1], and args[2] goes to slot 0
        // with ids[3]. Value and id must share a slot.
        ToVariant(args[i].Value, values[args.size() - 1 - i]);
        named[args.size() - 1 - i] = put ? DISPID_PROPERTYPUT : ids[i + 1];
    }
    DISPPARAMS params{};
    params.cArgs = static_cast<UINT>(values.size());
    params.rgvarg = values.empty() ? nullptr : values.data();
    // Each argument is passed by name, so both counts are equal and callers may list arguments in
    // any order.
    params.cNamedArgs = static_cast<UINT>(named.size());
    params.rgdispidNamedArgs = named.empty() ? nullptr : named.data();

    EXCEPINFO error{};
    UINT badArgument = 0;
    hr = dispatch_->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                           put ? nullptr : &result, &error, &badArgument);
    // Done before the result is examined, so the argument strings are freed on the error paths
    // too.
    for (VARIANT& v : values)
        ::VariantClear(&v);
    if (hr == DISP_E_EXCEPTION) {
        // A server may put off writing its error texts, and they must be filled in before they are
        // read. The strings then belong to this side, so they are copied into text and freed
        // before the throw.
        if (error.pfnDeferredFillIn)
            error.pfnDeferredFillIn(&error);
        std::string text = BstrText(error.bstrDescription);
        ::SysFreeString(error.bstrDescription);
        ::SysFreeString(error.bstrSource);
        ::SysFreeString(error.bstrHelpFile);
        // The application's own description is used alone when there is one; otherwise the
        // member's name and the error code make up the message.
        throw Exception(text.empty() ? name + ": " + HresultText(error.scode) : text);
    }
    if (FAILED(hr))
        throw Exception(name + ": " + HresultText(hr));
}

TAutoObject TAutoObject::GetObject(const std::string& name)
{
    TVariant result;
    Invoke(name, DISPATCH_PROPERTYGET, {}, result.V);
    if (result.V.vt != VT_DISPATCH || !result.V.pdispVal)
        throw Exception(name + ": the application gave no object");
    IDispatch* dispatch = result.V.pdispVal;
    // The variant releases its reference when this method ends, so the returned object needs one
    // of its own. CallObject does the same.
    dispatch->AddRef();
    return TAutoObject(dispatch);
}

int32_t TAutoObject::GetInteger(const std::string& name)
{
    TVariant result;
    Invoke(name, DISPATCH_PROPERTYGET, {}, result.V);
    // Converts in place, so a number delivered as a double or as numeric text is accepted as well.
    if (FAILED(::VariantChangeType(&result.V, &result.V, 0, VT_I4)))
        throw Exception(name + ": the application gave no number");
    return result.V.lVal;
}

std::string TAutoObject::GetText(const std::string& name)
{
    TVariant result;
    Invoke(name, DISPATCH_PROPERTYGET, {}, result.V);
    // A value that cannot be shown as text gives an empty string, whereas a failed call still
    // raises from Invoke.
    if (FAILED(::VariantChangeType(&result.V, &result.V, 0, VT_BSTR)))
        return {};
    return BstrText(result.V.bstrVal);
}

void TAutoObject::Put(const std::string& name, const TAutoValue& value)
{
    TVariant result;
    Invoke(name, DISPATCH_PROPERTYPUT, {{"", value}}, result.V);
}

void TAutoObject::Call(const std::string& name, const TAutoArgs& args)
{
    TVariant result;
    Invoke(name, DISPATCH_METHOD, args, result.V);
}

TAutoObject TAutoObject::CallObject(const std::string& name, const TAutoArgs& args)
{
    TVariant result;
    Invoke(name, DISPATCH_METHOD, args, result.V);
    if (result.V.vt != VT_DISPATCH || !result.V.pdispVal)
        throw Exception(name + ": the application gave no object");
    IDispatch* dispatch = result.V.pdispVal;
    dispatch->AddRef();
    return TAutoObject(dispatch);
}

int32_t TAutoObject::CallInteger(const std::string& name, const TAutoArgs& args)
{
    TVariant result;
    Invoke(name, DISPATCH_METHOD, args, result.V);
    if (FAILED(::VariantChangeType(&result.V, &result.V, 0, VT_I4)))
        throw Exception(name + ": the application gave no number");
    return result.V.lVal;
}

} // namespace orvn

namespace orvn {

TOfficeSession::~TOfficeSession()
{
    // Nothing of the file may be saved, and a failure here must not hide the job's own.
    try {
        // Document is empty when opening failed, and then only the application is shut down. Word
        // takes the number 0 for not saving, Excel takes false.
        if (Document)
            Document.Call("Close", {{"SaveChanges", Kind == okWord ? TAutoValue(int32_t{0}) : TAutoValue(false)}});
    } catch (...) {
    }
    // Released before Quit, so that no reference to the document is held while the application
    // shuts down.
    Document.Reset();
    try {
        if (App) {
            if (Kind == okWord)
                App.Call("Quit", {{"SaveChanges", int32_t{0}}});
            else
                App.Call("Quit");
        }
    } catch (...) {
    }
    App.Reset();
}

// Leaves the application alone when it already uses the printer, with or without the port in the
// text. For "Office", an active "Office on Ne01:" counts as the same, but "Office 2 on Ne01:" does
// not. If the old printer cannot be read, the new one is still set but nothing is restored later.
TActivePrinter::TActivePrinter(TOfficeSession& session, const std::string& printerName) : app_(session.App)
{
    const std::string wanted = session.Kind == TOfficeSession::okExcel ? ExcelPrinterName(printerName) : printerName;
    try {
        previous_ = app_.GetText("ActivePrinter");
    } catch (...) {
        previous_.clear();
    }
    // The applications show the active printer with its port: "<name> on <port>".
    if (previous_ == wanted || previous_.rfind(printerName + " on ", 0) == 0)
        return;
    app_.Put("ActivePrinter", wanted);
    // Set only after the switch has succeeded and when there is a name to go back to.
    changed_ = !previous_.empty();
}

TActivePrinter::~TActivePrinter()
{
    if (!changed_)
        return;
    try {
        app_.Put("ActivePrinter", previous_);
    } catch (...) {
    }
}

std::string WindowsPath(std::string path)
{
    // Replacing single bytes does not damage UTF-8 text, since the slash byte does not occur
    // inside a longer character.
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Looks up the printer's port in the user's registry and appends it, so "Office" with
// "winspool,Ne01:" becomes "Office on Ne01:". When there is no entry or no port, the plain name is
// returned.
std::string ExcelPrinterName(const std::string& printerName)
{
    const std::wstring name = Utf8ToWide(printerName);
    wchar_t value[256] = {};
    // The size is in bytes and leaves out the last element, so 510 of 512 bytes may be filled and
    // a terminating zero remains.
    DWORD size = sizeof value - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Devices", name.c_str(),
                       RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return printerName;
    // "winspool,Ne01:": the port follows the last comma.
    const std::wstring entry(value);
    const size_t comma = entry.find_last_of(L',');
    // The second test covers an entry ending in its comma, where the port would be empty.
    if (comma == std::wstring::npos || comma + 1 >= entry.size())
        return printerName;
    return printerName + " on " + WideToUtf8(entry.substr(comma + 1));
}

} // namespace orvn
