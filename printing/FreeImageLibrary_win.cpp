/*
 * Wraps the Windows loader calls and defines the library's file name and the text that the unbound
 * entries raise.
 */
#include "printing/FreeImageLibrary.h"

#include "core/BrillTypes.h"
#include "printing/FreeBitmap.h"
#include "core/WinText.h"

namespace orvn {

// The extern declarations in the included headers make these two constants visible to other files;
// a const pointer alone would stay local.
const char* const kFreeImageLibraryName = "img.dll";
const char* const kFreeImageNotLoaded = "The image library (img.dll) is not loaded";

void* OpenFreeImageLibrary(const std::string& libraryName)
{
    // The executable's folder and the system folders only, never the current one.
    HMODULE module = ::LoadLibraryExW(Utf8ToWide(libraryName).c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        // GetLastError must directly follow the failed load, before another call changes it.
        throw Exception(AgentLibraryLoadFailure(libraryName, ::GetLastError()));
    }
    return reinterpret_cast<void*>(module);
}

void* FreeImageLibrarySymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseFreeImageLibrary(void* handle)
{
    ::FreeLibrary(static_cast<HMODULE>(handle));
}

} // namespace orvn
