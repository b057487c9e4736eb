/*
 * Sends a file's bytes, or those of a stream held by the job, to the printer in raw mode as one
 * document of its own. The information object chooses the source through OpenData, and the printer
 * object reads it piece by piece, once per copy. A failure aborts the document and passes the
 * error on.
 */
#include "printing/jobs/FileRAW.h"

#include <algorithm>
#include <vector>

#include "core/BrillFileStream.h"

namespace orvn {

namespace {
// The file is handed over in pieces, never held whole in memory.
constexpr int32_t kChunk = 1 << 20;
} // namespace

std::unique_ptr<TFileBase> TJobFileRAW::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileRAW>(FilePath(), printer, this);
}

std::unique_ptr<TStream> TJobFileRAW::OpenData()
{
    if (!Data)
        return TJobFileInfo::OpenData();
    return std::make_unique<TBrillFileStream>(Data, 0, Data->GetSize());
}

uint32_t TFileRAW::DoPrint()
{
    // Opened and measured before BeginDoc, so a source that cannot be opened leaves no document
    // behind.
    std::unique_ptr<TStream> file = FileInfo ? FileInfo->OpenData() : THandleStream::OpenRead(FileName);
    const int64_t size = file->GetSize();
    const int32_t copies = FileInfo ? FileInfo->Copies : 1;

    Printer->SetRawMode(true);
    // The data is repeated here; a copy count on the spooler would multiply it.
    if (Printer->GetCopies() != 1)
        Printer->SetCopies(1);
    Printer->BeginDoc();
    try {
        // Sized for the largest piece: 2.5 MiB goes out as 1, 1 and 0.5 MiB. With no data the
        // piece loop does not run.
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(size, kChunk)));
        for (int32_t copy = 0; copy < copies; ++copy) {
            for (int64_t offset = 0; offset < size;) {
                const int32_t want = static_cast<int32_t>(std::min<int64_t>(size - offset, kChunk));
                // Offset 0 also rewinds the stream for the next copy.
                file->SetPosition(offset);
                file->ReadBuffer(buffer.data(), want);
                int32_t done = 0;
                while (done < want) {
                    int32_t written = 0;
                    Printer->Write(buffer.data() + done, want - done, written);
                    // Zero progress would loop forever, and a count above the request would move
                    // past the buffer.
                    if (written <= 0 || written > want - done)
                        throw Exception("The printer did not accept the raw data.");
                    done += written;
                }
                offset += want;
            }
        }
    } catch (...) {
        // A failed job must not reach the printer half written.
        if (Printer->Printing()) {
            // An error from Abort is dropped so that the first one reaches the caller.
            try {
                Printer->Abort();
            } catch (...) {
            }
        }
        throw;
    }
    return Printer->EndDoc();
}

uint32_t TFileRAW::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
