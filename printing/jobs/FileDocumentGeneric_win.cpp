// Windows: office documents go to the application the shell prints them with.
#include "printing/jobs/FileDocumentGeneric.h"

#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/FileGeneric_win.h"

namespace orvn {

uint32_t TFileDocumentGeneric::DoPrint()
{
    ShellPrintTo(FileName, *Printer);
    return 0;
}

} // namespace orvn
