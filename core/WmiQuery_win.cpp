// WMI over IWbemLocator: one connection to root\CIMV2 per query, a
// forward-only enumerator, each value turned into text by the rules of
// WmiQuery.h.
#include "core/WmiQuery.h"

#include "core/BrillTypes.h"
#include "core/WinCom.h"
#include "core/WinText.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include <oleauto.h>
#include <wbemcli.h>

namespace orvn {

namespace {

// Owns one VARIANT. VariantClear frees whatever the current vt says it holds, such as a BSTR or an
// array, also when a failed Check throws past it. Copying is disabled because two owners would
// free the same content.
class TVariant {
public:
    TVariant() { ::VariantInit(&v_); }
    ~TVariant() { ::VariantClear(&v_); }
    TVariant(const TVariant&) = delete;
    TVariant& operator=(const TVariant&) = delete;
    VARIANT* Ptr() { return &v_; }
    const VARIANT& Get() const { return v_; }

private:
    VARIANT v_;
};

// Owns a BSTR for the COM calls that require one. A plain wide string lacks the length prefix that
// a BSTR carries in front of its text.
class TBstr {
public:
    explicit TBstr(const std::string& text) : b_(::SysAllocString(Utf8ToWide(text).c_str())) {}
    ~TBstr() { ::SysFreeString(b_); }
    TBstr(const TBstr&) = delete;
    TBstr& operator=(const TBstr&) = delete;
    BSTR Get() const { return b_; }

private:
    BSTR b_;
};

// Eight digits after "0x" plus the terminator take 11 of the 16 characters. A failing HRESULT is
// negative, and the unsigned cast prints its bit pattern, for example 0x80041010.
std::string HexCode(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// The failure's text: WMI's own codes by name (the system message table does
// not hold them), others from the system.
std::string WmiErrorText(HRESULT hr)
{
    switch (static_cast<unsigned long>(hr)) {
    case WBEM_E_FAILED: return "Generic failure (" + HexCode(hr) + ")";
    case WBEM_E_NOT_FOUND: return "Not found (" + HexCode(hr) + ")";
    case WBEM_E_ACCESS_DENIED: return "Access denied (" + HexCode(hr) + ")";
    case WBEM_E_INVALID_NAMESPACE: return "Invalid namespace (" + HexCode(hr) + ")";
    case WBEM_E_INVALID_CLASS: return "Invalid class (" + HexCode(hr) + ")";
    case WBEM_E_INVALID_QUERY: return "Invalid query (" + HexCode(hr) + ")";
    case WBEM_E_INVALID_QUERY_TYPE: return "Invalid query type (" + HexCode(hr) + ")";
    case WBEM_E_INVALID_PARAMETER: return "Invalid parameter (" + HexCode(hr) + ")";
    case WBEM_E_NOT_SUPPORTED: return "Not supported (" + HexCode(hr) + ")";
    default: break;
    }
    std::string text = Win32ErrorText(static_cast<unsigned long>(hr));
    return text.empty() ? "WMI error " + HexCode(hr) : text + " (" + HexCode(hr) + ")";
}

// Throws only on failure codes. Success codes other than S_OK pass, so a caller that must tell
// them apart, as the loop in Walk does, has to test hr itself.
void Check(HRESULT hr)
{
    if (FAILED(hr))
        throw Exception(WmiErrorText(hr));
}

// std::to_chars ignores the locale, so the decimal separator is a point on every machine. Floating
// values get the shortest text that reads back to the same value; the longest double takes 24
// characters, within the 32 here.
template <typename T>
std::string Decimal(T value)
{
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, end);
}

std::string ValueText(const VARIANT& v, CIMTYPE cimType);

// The elements of the first dimension in index order (other dimensions at
// their lowest index), each by the same rules.
std::string ArrayText(const VARIANT& v, CIMTYPE cimType)
{
    // With VT_BYREF the variant holds a pointer to the array pointer, so one more step is needed
    // to reach the array.
    SAFEARRAY* sa = (v.vt & VT_BYREF) ? *v.pparray : v.parray;
    if (!sa)
        return WmiArrayText({});
    const UINT dims = ::SafeArrayGetDim(sa);
    std::vector<LONG> index(dims == 0 ? 1 : dims, 0);
    for (UINT d = 2; d <= dims; ++d)
        Check(::SafeArrayGetLBound(sa, d, &index[d - 1]));
    // Bounds are inclusive. An empty dimension has an upper bound one below its lower bound, so
    // the loop does not run and the result is "[]".
    LONG low = 0, high = -1;
    Check(::SafeArrayGetLBound(sa, 1, &low));
    Check(::SafeArrayGetUBound(sa, 1, &high));
    // Strips the array and by-reference flags: VT_ARRAY | VT_I4 is 0x2003 and leaves 3, VT_I4.
    const VARTYPE elementType = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    std::vector<std::string> elements;
    for (LONG i = low; i <= high; ++i) {
        index[0] = i;
        TVariant element;
        if (elementType == VT_VARIANT) {
            Check(::SafeArrayGetElement(sa, index.data(), element.Ptr()));
        } else {
            // Scalars and BSTRs share the start of the union.
            Check(::SafeArrayGetElement(sa, index.data(), &element.Ptr()->bVal));
            // The type is set only after the element has been copied in. From then on ValueText
            // can read it and the TVariant destructor frees a BSTR element; if the copy fails, the
            // variant is still VT_EMPTY and nothing is freed.
            element.Ptr()->vt = elementType;
        }
        elements.push_back(ValueText(element.Get(), cimType));
    }
    return WmiArrayText(elements);
}

// WMI hands unsigned 32-bit properties over as VT_I4: the property's CIM type
// says how to read the bits.
std::string ValueText(const VARIANT& v, CIMTYPE cimType)
{
    if (v.vt & VT_ARRAY)
        return ArrayText(v, cimType);
    switch (v.vt) {
    case VT_NULL: return kWmiNull;
    case VT_EMPTY: return "";
    // The length comes from the BSTR itself, so embedded null characters do not cut the text. A
    // null BSTR counts as an empty string.
    case VT_BSTR: return v.bstrVal ? WideToUtf8(std::wstring_view(v.bstrVal, ::SysStringLen(v.bstrVal))) : "";
    case VT_BOOL: return v.boolVal ? "True" : "False";
    case VT_I1: return Decimal(static_cast<int>(v.cVal));
    case VT_UI1: return Decimal(static_cast<unsigned>(v.bVal));
    case VT_I2: return cimType == CIM_UINT16 ? Decimal(static_cast<unsigned>(v.uiVal)) : Decimal(v.iVal);
    case VT_UI2: return Decimal(v.uiVal);
    case VT_I4:
        // The bits 0xFFFFFFFF read as 4294967295 for a CIM_UINT32 property and as -1 otherwise.
        return cimType == CIM_UINT32 ? Decimal(static_cast<unsigned long>(static_cast<ULONG>(v.lVal)))
                                     : Decimal(static_cast<long>(v.lVal));
    case VT_UI4: return Decimal(static_cast<unsigned long>(v.ulVal));
    case VT_INT: return Decimal(v.intVal);
    case VT_UINT: return Decimal(v.uintVal);
    case VT_I8: return Decimal(static_cast<long long>(v.llVal));
    case VT_UI8: return Decimal(static_cast<unsigned long long>(v.ullVal));
    case VT_R4: return Decimal(v.fltVal);
    case VT_R8: return Decimal(v.dblVal);
    default: break;
    }
    // Types without a case above, such as VT_DATE, are converted by the system under the invariant
    // locale. The result is a VT_BSTR, so the recursive call ends at that case.
    TVariant text;
    Check(::VariantChangeTypeEx(text.Ptr(), const_cast<VARIANT*>(&v), LOCALE_INVARIANT, VARIANT_ALPHABOOL, VT_BSTR));
    return ValueText(text.Get(), CIM_STRING);
}

// Process-wide COM security, asked for once: a later call would fail with
// RPC_E_TOO_LATE, and the proxy blanket below is what each connection needs.
void InitSecurityOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                               nullptr, EOAC_NONE, nullptr);
    });
}

// Runs one query from connection to last row and appends to the caller's rows as it goes, so rows
// already added survive an exception. The COM pointers are released in reverse order of
// declaration: enumerator, services, then locator.
void Walk(const std::string& query, const std::vector<std::string>& properties, TWmiRows& rows)
{
    InitSecurityOnce();
    TComPtr<IWbemLocator> locator;
    Check(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(locator.Out())));
    TComPtr<IWbemServices> services;
    TBstr ns("\\\\localhost\\root\\CIMV2");
    Check(locator->ConnectServer(ns.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Out()));
    ::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    TBstr language("WQL");
    TBstr text(query);
    TComPtr<IEnumWbemClassObject> items;
    Check(services->ExecQuery(language.Get(), text.Get(), WBEM_FLAG_FORWARD_ONLY, nullptr, items.Out()));
    // Converted once here, since Get needs the wide names again for each row.
    std::vector<std::wstring> names;
    for (const std::string& property : properties)
        names.push_back(Utf8ToWide(property));
    for (;;) {
        // A fresh pointer per round: Out() hands out the raw address without releasing what is
        // held, so reusing one would leak the previous object.
        TComPtr<IWbemClassObject> item;
        ULONG returned = 0;
        const HRESULT hr = items->Next(WBEM_INFINITE, 1, item.Out(), &returned);
        Check(hr);
        // At the end Next answers WBEM_S_FALSE, a success code that Check lets through, with no
        // object returned.
        if (hr != WBEM_S_NO_ERROR || returned == 0)
            break;
        TWmiRow row;
        row.reserve(properties.size());
        for (size_t i = 0; i < properties.size(); ++i) {
            TVariant value;
            CIMTYPE cimType = CIM_EMPTY;
            Check(item->Get(names[i].c_str(), 0, value.Ptr(), &cimType, nullptr));
            // An array property's type carries CIM_FLAG_ARRAY, for example 0x2013 for an array of
            // CIM_UINT32 (0x13). Without the flag removed, the unsigned comparisons in ValueText
            // would not match for the elements.
            row.push_back(properties[i] + "=" + ValueText(value.Get(), cimType & ~CIM_FLAG_ARRAY));
        }
        // Added only when every property has been read; a failure midway drops the partial row.
        rows.push_back(std::move(row));
    }
}

} // namespace

TWmiRows WmiQuery(const std::string& className, const std::vector<std::string>& properties,
                  const std::string& where, const std::string& failName, bool addErrorRow)
{
    TWmiRows rows;
    try {
        Walk(WmiSelect(className, properties, where), properties, rows);
    } catch (const std::exception& e) {
        // Declared outside the try block, rows still holds what Walk added before the throw, so
        // the error row comes last.
        if (addErrorRow)
            rows.push_back(WmiErrorRow(properties, failName, e.what()));
    }
    return rows;
}

} // namespace orvn
