/*
 * Opens the image library with the POSIX loader and looks up its entry points by name.
 */
#include "printing/FreeImageLibrary.h"

#include <dlfcn.h>

#include "core/BrillTypes.h"
#include "printing/FreeBitmap.h"

namespace orvn {

const char* const kFreeImageLibraryName = "libfreeimage.so.3";
const char* const kFreeImageNotLoaded = "The image library (libfreeimage.so.3) is not loaded";

void* OpenFreeImageLibrary(const std::string& libraryName)
{
    // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps the
    // library's symbols from serving others.
    void* handle = ::dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        throw Exception(error ? error : "Cannot load " + libraryName);
    }
    return handle;
}

void* FreeImageLibrarySymbol(void* handle, const char* name)
{
    return ::dlsym(handle, name);
}

void CloseFreeImageLibrary(void* handle)
{
    ::dlclose(handle);
}

} // namespace orvn
