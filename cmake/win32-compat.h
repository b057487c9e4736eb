// Force-included first in every translation unit of the Windows build.
#pragma once
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// windows.h turns these common words into A/W macros, which would rename the
// agent's own members (Desktop::MessageBox, a dispatcher's SendMessage, ...).
// Win32 code calls the W functions by their full names instead.
#undef MessageBox
#undef SendMessage
#undef PostMessage
#undef GetMessage
#undef GetUserName
#undef GetComputerName
#undef CreateEvent
#undef CreateFile
#undef DeleteFile
#undef CopyFile
#undef MoveFile
#undef CreateDirectory
#undef RemoveDirectory
#undef GetTempPath
#undef GetObject
#undef LoadImage
#undef LoadIcon
#undef LoadString
#undef DrawText
#undef TextOut
#undef StartDoc
#undef GetPrinter
#undef SetPrinter
#undef OpenPrinter
#undef EnumPrinters
#undef AddJob
#undef GetJob
#undef SetJob
#undef DocumentProperties
#undef DeviceCapabilities
#undef CreateDC
#undef ReportEvent
#undef GetVersionInfo
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef GetEnvironmentVariable
#undef CreateFont
#undef Yield
#undef ERROR
#undef DELETE
#undef IN
#undef OUT
#undef OPTIONAL
#undef TRANSPARENT
#undef OPAQUE
