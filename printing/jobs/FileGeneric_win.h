// The Shell's printing of a file, shared by the generic file printers.
#pragma once

#include <string>

namespace orvn {

class TPrinter;

// Runs the shell's "printto" verb on fileName for printer's selected printer,
// once per copy of printer's copy count; raises with the shell's error text.
void ShellPrintTo(const std::string& fileName, TPrinter& printer);

} // namespace orvn
