// Opening the image library at run time: the platform's loader behind three calls.
#pragma once

#include <string>

namespace orvn {

// The library file the agent looks for on this platform.
extern const char* const kFreeImageLibraryName;

// The loaded library, or a raise with the loader's own text.
void* OpenFreeImageLibrary(const std::string& libraryName);
// The address of an entry point; nullptr when the library lacks it.
void* FreeImageLibrarySymbol(void* handle, const char* name);
void CloseFreeImageLibrary(void* handle);

} // namespace orvn
