// Linux: the file goes to the CUPS queue with the printer's job options.
#include "printing/jobs/FileGeneric.h"

namespace orvn {

uint32_t TFileGeneric::DoPrint()
{
    const size_t slash = FileName.find_last_of('/');
    // Named like the system's print command names it: by the file's own name.
    const std::string title = CutUTF8(slash == std::string::npos ? FileName : FileName.substr(slash + 1), 255);

    // The printer's own job options (paper, tray, media type, duplex, copies,
    // orientation, title) go with the file, as they do with drawn pages.
    const std::string saved = Printer->Title;
    if (Printer->Title.empty())
        Printer->Title = title;
    try {
        const uint32_t id = Printer->PrintFile(FileName, false);
        Printer->Title = saved;
        return id;
    } catch (...) {
        Printer->Title = saved;
        throw;
    }
}

} // namespace orvn
