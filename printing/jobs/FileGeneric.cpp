#include "printing/jobs/FileGeneric.h"

#include <cups/cups.h>

#include "printing/CupsPrinter.h"

namespace orvn {

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one.
size_t SequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string CutUTF8(const std::string& text, size_t maxBytes)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        if (out.size() + length > maxBytes)
            break;
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::unique_ptr<TFileBase> TJobFileGenericInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileGeneric>(FilePath(), printer, this);
}

uint32_t TFileGeneric::DoPrint()
{
    const size_t slash = FileName.find_last_of('/');
    // Named like the system's print command names it: by the file's own name.
    const std::string title = CutUTF8(slash == std::string::npos ? FileName : FileName.substr(slash + 1), 255);

    // A CUPS queue gets the job options of the printer object (paper, tray,
    // media type, duplex, copies, orientation, title), as drawn pages do.
    if (auto* cups = dynamic_cast<TCupsPrinter*>(Printer)) {
        const std::string saved = cups->Title;
        if (cups->Title.empty())
            cups->Title = title;
        try {
            const uint32_t id = cups->PrintFile(FileName, false);
            cups->Title = saved;
            return id;
        } catch (...) {
            cups->Title = saved;
            throw;
        }
    }

    const std::string queue = Printer->PrinterName();

    cups_option_t* options = nullptr;
    int count = 0;
    // The queue's saved options first, as the print command takes them.
    if (cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr)) {
        for (int i = 0; i < dest->num_options; ++i)
            count = cupsAddOption(dest->options[i].name, dest->options[i].value, count, &options);
        cupsFreeDests(1, dest);
    }
    count = cupsAddOption("copies", std::to_string(Printer->GetCopies()).c_str(), count, &options);
    const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), FileName.c_str(), title.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (id <= 0)
        throw Exception(cupsLastErrorString());
    return static_cast<uint32_t>(id);
}

uint32_t TFileGeneric::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
