// An in-process automation server that answers as "Word.Application" and
// "Excel.Application" and records every call it gets, one line each, in the
// file the environment's ORVN_FAKE_OFFICE_LOG names, else in the file beside
// it named FakeOffice.dll.log:
//     <object>.<member>=<value>            a property set
//     <object>.<member>?                   a property read
//     <object>.<member>(<name>=<value>, …) a method, named arguments in order
// Values: text as it is, true/false, integers in decimal. Objects: WordApp,
// Documents, Document, ExcelApp, Workbooks, Workbook. Behaviour the tests
// rely on: Open of a file whose name holds "damaged" fails with "The file is
// damaged."; ComputeStatistics answers 3; BackgroundPrintingStatus answers 2,
// 1, then 0 after each PrintOut; ActivePrinter starts as the environment's
// ORVN_FAKE_ACTIVE_PRINTER, else "Other Printer on Ne00:".
#include <windows.h>
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// COM gets a static factory from DllGetClassObject, and CreateInstance makes a root TObject that
// owns a TState. One TObject class plays every object: its kind string picks the logged name and
// what Open returns, and Invoke logs an accepted call before acting on it. Children share the
// root's TState and keep their parent alive, so a printer set on the application is also seen from
// its documents. Member and argument names become ids through one process-wide table; that table
// and the log share g_mutex. DllRegisterServer must have run before a program id leads here.
const CLSID kWordClsid = {0x6f1d2c60, 0x8a4b, 0x4c1e, {0x9e, 0x52, 0x0b, 0x7a, 0x1d, 0x3e, 0x4f, 0x01}};
const CLSID kExcelClsid = {0x6f1d2c60, 0x8a4b, 0x4c1e, {0x9e, 0x52, 0x0b, 0x7a, 0x1d, 0x3e, 0x4f, 0x02}};

// Set by DllMain on process attach. ModulePath needs it, as a null handle would name the host
// program instead of this DLL.
HMODULE g_module = nullptr;
// Counts live TObject instances, not the factories; DllCanUnloadNow agrees to unload only at zero.
std::atomic<long> g_objects{0};
// Guards g_names and the log file. It is not recursive, so nothing that holds it may call Log,
// IdOf or NameOf.
std::mutex g_mutex;
// The name at index i has id i + 1. Entries are never removed or reordered, because callers may
// keep their ids.
std::vector<std::wstring> g_names;

std::string Utf8(const std::wstring& text)
{
    // This first call only measures. The explicit length leaves the terminator out of the count,
    // and empty text gives 0 and so an empty string.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring ModulePath()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(g_module, path, MAX_PATH);
    return path;
}

// Opens and closes the file for each line, so a test can read the log between calls. If the file
// can't be opened the line is dropped and the logged call still goes on.
void Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    wchar_t named[MAX_PATH] = {};
    // The variable is read again for each line, so a test can switch logs while the DLL stays
    // loaded.
    const std::wstring path =
        ::GetEnvironmentVariableW(L"ORVN_FAKE_OFFICE_LOG", named, MAX_PATH) ? std::wstring(named) : ModulePath() + L".log";
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string text = line + "\n";
    DWORD wrote = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    ::CloseHandle(file);
}

// Matching is exact, so FileName and Filename get different ids. A new name is added, not refused:
// the first one ever asked for gets 1, the next new one 2.
DISPID IdOf(const wchar_t* name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < g_names.size(); ++i) {
        if (g_names[i] == name)
            return static_cast<DISPID>(i + 1);
    }
    g_names.push_back(name);
    return static_cast<DISPID>(g_names.size());
}

std::wstring NameOf(DISPID id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Ids that IdOf never gave out, such as zero and the negative predefined ones, come back as a
    // question mark.
    return id >= 1 && static_cast<size_t>(id) <= g_names.size() ? g_names[static_cast<size_t>(id - 1)] : L"?";
}

// Booleans are taken before the general conversion, which would write true as -1.
std::string Text(const VARIANT& v)
{
    VARIANT copy;
    ::VariantInit(&copy);
    switch (v.vt) {
    case VT_BOOL:
        return v.boolVal ? "true" : "false";
    case VT_ERROR:
        // Automation callers pass this code for an optional argument they leave out.
        return v.scode == DISP_E_PARAMNOTFOUND ? "<missing>" : "<error>";
    case VT_EMPTY:
        return "<empty>";
    default:
        break;
    }
    if (FAILED(::VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR)))
        return "<?>";
    std::string text = Utf8(std::wstring(copy.bstrVal, ::SysStringLen(copy.bstrVal)));
    ::VariantClear(&copy);
    return text;
}

void SetText(VARIANT* result, const std::wstring& text)
{
    if (!result)
        return;
    result->vt = VT_BSTR;
    result->bstrVal = ::SysAllocString(text.c_str());
}

void SetInt(VARIANT* result, LONG value)
{
    if (!result)
        return;
    result->vt = VT_I4;
    result->lVal = value;
}

// Shared by one application and the objects reached from it; two applications in one process have
// separate states.
struct TState {
    std::wstring ActivePrinter;
    int Background = 0;
};

class TObject : public IDispatch {
public:
    TObject(std::string kind, TState* state, bool ownsState) : kind_(std::move(kind)), state_(state), owns_(ownsState)
    {
        ++g_objects;
    }
    virtual ~TObject()
    {
        // Only the root frees the state; children merely borrow the pointer.
        if (owns_)
            delete state_;
        --g_objects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) {
            // Releasing the parent may destroy it and the shared state, so state_ must not be used
            // after this. The destructor leaves it alone because a child has owns_ false.
            if (owner_)
                owner_->Release();
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // The first name is the member, the others its arguments, and all go into the same table. A
    // misspelt member therefore doesn't fail here but shows up in the log.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        for (UINT i = 0; i < count; ++i)
            ids[i] = IdOf(names[i]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* error, UINT*) override
    {
        const std::wstring member = NameOf(id);
        const std::string name = kind_ + "." + Utf8(member);
        if (result)
            ::VariantInit(result);
        // A property set must bring exactly one value, tagged DISPID_PROPERTYPUT; other shapes are
        // rejected without a log line.
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            if (params->cArgs != 1 || params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
                return DISP_E_BADPARAMCOUNT;
            Log(name + "=" + Text(params->rgvarg[0]));
            // The set is logged whatever its type, but only text changes what later reads return.
            if (member == L"ActivePrinter" && params->rgvarg[0].vt == VT_BSTR)
                state_->ActivePrinter = params->rgvarg[0].bstrVal;
            return S_OK;
        }
        // Arguments arrive last first; named ones carry their ids.
        std::string args;
        std::wstring fileName;
        // Walking backwards restores the call order. With three arguments, two of them named,
        // index 2 is logged as #0, then the named ones at 1 and 0 follow.
        for (UINT i = params->cArgs; i-- > 0;) {
            std::string argName = "#" + std::to_string(params->cArgs - 1 - i);
            if (i < params->cNamedArgs)
                argName = Utf8(NameOf(params->rgdispidNamedArgs[i]));
            args += (args.empty() ? "" : ", ") + argName + "=" + Text(params->rgvarg[i]);
            // Word spells this argument FileName, Excel Filename. A positional file name is logged
            // but not kept, so the damaged case needs a named argument.
            if ((argName == "FileName" || argName == "Filename") && params->rgvarg[i].vt == VT_BSTR)
                fileName = params->rgvarg[i].bstrVal;
        }
        // A caller may set both the get and the method flag; such a call is logged in the method
        // form.
        const bool get = (flags & DISPATCH_PROPERTYGET) && !(flags & DISPATCH_METHOD);
        Log(get ? name + "?" : name + "(" + args + ")");

        if (member == L"Documents" || member == L"Workbooks")
            return Child(member == L"Documents" ? "Documents" : "Workbooks", result);
        if (member == L"Open") {
            if (fileName.find(L"damaged") != std::wstring::npos) {
                // DISP_E_EXCEPTION sends the caller to this structure. It is cleared first so the
                // unused fields hold no garbage, and the caller frees the description.
                if (error) {
                    *error = EXCEPINFO{};
                    error->scode = E_FAIL;
                    error->bstrDescription = ::SysAllocString(L"The file is damaged.");
                }
                return DISP_E_EXCEPTION;
            }
            return Child(kind_ == "Documents" ? "Document" : "Workbook", result);
        }
        if (member == L"ActivePrinter") {
            SetText(result, state_->ActivePrinter);
            return S_OK;
        }
        if (member == L"ComputeStatistics") {
            SetInt(result, 3);
            return S_OK;
        }
        // Sets the count instead of adding to it, so a second PrintOut during the countdown starts
        // again at 2.
        if (member == L"PrintOut")
            state_->Background = 2;
        if (member == L"BackgroundPrintingStatus") {
            SetInt(result, state_->Background > 0 ? state_->Background-- : 0);
            return S_OK;
        }
        return S_OK;
    }

private:
    HRESULT Child(const std::string& kind, VARIANT* result)
    {
        // Without a result nobody could own the new object, so none is made.
        if (!result)
            return S_OK;
        auto* child = new TObject(kind, state_, false);
        // The child shares this object's state: it keeps this object alive.
        child->owner_ = this;
        // Release gives this reference back when the child dies. A Document thus holds Documents,
        // which holds WordApp and its state.
        AddRef();
        result->vt = VT_DISPATCH;
        result->pdispVal = child;
        return S_OK;
    }

    // The first reference belongs to the creator: Child hands it to the caller in the result,
    // CreateInstance drops it after QueryInterface.
    std::atomic<ULONG> refs_{1};
    std::string kind_;
    TState* state_;
    bool owns_;
    TObject* owner_ = nullptr;
};

// Both instances are globals that live as long as the DLL, so the reference counts are fixed
// numbers and QueryInterface adds none.
class TFactory : public IClassFactory {
public:
    explicit TFactory(bool word) : word_(word) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* state = new TState;
        wchar_t active[256] = {};
        state->ActivePrinter = ::GetEnvironmentVariableW(L"ORVN_FAKE_ACTIVE_PRINTER", active, 256)
                                   ? std::wstring(active)
                                   : std::wstring(L"Other Printer on Ne00:");
        Log(word_ ? "WordApp created" : "ExcelApp created");
        auto* app = new TObject(word_ ? "WordApp" : "ExcelApp", state, true);
        const HRESULT hr = app->QueryInterface(iid, out);
        // After a successful QueryInterface the caller now holds the only reference; after a
        // failed one this destroys the object and its state.
        app->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    bool word_;
};

TFactory g_word(true);
TFactory g_excel(false);

// Creates missing parent keys and overwrites an existing value, so registering twice ends in the
// same state. A null name writes the key's default value.
LONG SetKey(const std::wstring& key, const wchar_t* name, const std::wstring& value)
{
    HKEY h = nullptr;
    LONG rc = ::RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The size is in bytes and includes the terminator: two characters take 6.
    rc = ::RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
    return rc;
}

std::wstring ClsidText(const CLSID& clsid)
{
    wchar_t text[64] = {};
    ::StringFromGUID2(clsid, text, 64);
    return text;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (clsid == kWordClsid)
        return g_word.QueryInterface(iid, out);
    if (clsid == kExcelClsid)
        return g_excel.QueryInterface(iid, out);
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return g_objects == 0 ? S_OK : S_FALSE;
}

// A program id leads to a class id, and that to this DLL's path. The first failure ends the loop
// and leaves the keys already written in place.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    const std::wstring path = ModulePath();
    for (const auto& [progId, clsid] : {std::pair{L"Word.Application", kWordClsid}, {L"Excel.Application", kExcelClsid}}) {
        const std::wstring id = ClsidText(clsid);
        if (SetKey(std::wstring(progId) + L"\\CLSID", nullptr, id) != ERROR_SUCCESS ||
            SetKey(L"CLSID\\" + id + L"\\InprocServer32", nullptr, path) != ERROR_SUCCESS ||
            SetKey(L"CLSID\\" + id + L"\\InprocServer32", L"ThreadingModel", L"Apartment") != ERROR_SUCCESS)
            return E_FAIL;
    }
    return S_OK;
}

// Removes the whole trees, with anything else under them, and ignores failures, so it reports
// success even when nothing was registered.
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    for (const auto& [progId, clsid] : {std::pair{L"Word.Application", kWordClsid}, {L"Excel.Application", kExcelClsid}}) {
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, progId);
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + ClsidText(clsid)).c_str());
    }
    return S_OK;
}
