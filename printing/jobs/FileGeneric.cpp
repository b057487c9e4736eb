#include "printing/jobs/FileGeneric.h"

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

uint32_t TFileGeneric::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
