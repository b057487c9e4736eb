#pragma once
// UTF-8 <-> UTF-16 at the Win32 edge (Windows build only): the core keeps
// UTF-8 everywhere and every Win32 call takes the W form.
#include <string>
#include <string_view>

namespace orvn {
std::wstring Utf8ToWide(std::string_view text);   // invalid sequences become U+FFFD
std::string WideToUtf8(std::wstring_view text);   // lone surrogates become U+FFFD
std::string Win32ErrorText(unsigned long code);    // FormatMessageW, trimmed, in UTF-8
std::string LastErrorText();                       // Win32ErrorText(GetLastError())
// The one text for a library that comes with the agent (img.dll, pdf.dll) and
// does not load: the file, the folder it must be in (the executable's), that it
// comes with the agent, and the loader's reason (a GetLastError code).
std::string AgentLibraryLoadFailure(std::string_view file, unsigned long code);
}  // namespace orvn
