/*
 * Prints a file whole through the platform's own DoPrint, even when a page list is given, and
 * quotes text for Windows command lines.
 */
#include "printing/jobs/FileGeneric.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileGenericInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileGeneric>(FilePath(), printer, this);
}

std::string QuoteCommandLineArgument(const std::string& text)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

uint32_t TFileGeneric::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
