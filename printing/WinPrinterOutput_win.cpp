// The Windows back end's documents: the printer's device context (made
// when first needed, handed to the GDI canvas), drawn documents on it and
// raw documents written to the spooler.
#include "printing/WinPrinterImpl_win.h"

#include "core/WinText.h"
#include "printing/GdiCanvas.h"

namespace orvn {

using winprinter::AsDevMode;

// ---------------------------------------------------------------- device context

void TWinPrinter::EnsureDeviceContext()
{
    // A held context is kept as it is. Outside a running document the setters release it when they
    // change the DEVMODE, so the next call here builds one from the new settings.
    if (contextKind_ == 2 || devices_.empty())
        return;
    DropDeviceContext();
    TPrinterDevice* device = Current();
    if (!device)
        throw EPrinter("Printer handle not defined");
    const DEVMODEW* dm = AsDevMode(device->DevMode);
    const std::wstring printer = Utf8ToWide(device->PrinterName);
    const std::wstring driver = Utf8ToWide(device->DriverName);
    // The printer's name is tried without and with WINSPOOL as the driver, then the driver's name
    // the same two ways. The first context obtained is used, and the error raised below carries
    // the code of the last try. A null dm leaves the driver on its default settings.
    HDC dc = ::CreateDCW(nullptr, printer.c_str(), nullptr, dm);
    if (!dc)
        dc = ::CreateDCW(L"WINSPOOL", printer.c_str(), nullptr, dm);
    if (!dc)
        dc = ::CreateDCW(nullptr, driver.c_str(), nullptr, dm);
    if (!dc)
        dc = ::CreateDCW(L"WINSPOOL", driver.c_str(), nullptr, dm);
    if (!dc)
        throw EPrinter("Invalid printer (Error:" + Win32ErrorText(::GetLastError()) + ", DC=0 Driver=\"" + device->DriverName +
                       "\" Device=\"" + device->PrinterName + "\" Port=\"" + device->PortName + "\")");
    deviceContext_ = dc;
    contextKind_ = 2;
    HandToCanvas();
}

void TWinPrinter::ReleaseDeviceContext()
{
    if (deviceContext_)
        ::DeleteDC(static_cast<HDC>(deviceContext_));
    // Both fields are cleared before HandToCanvas runs, so the canvas is given nullptr and does
    // not keep the deleted handle.
    deviceContext_ = nullptr;
    contextKind_ = 0;
    HandToCanvas();
}

void TWinPrinter::HandToCanvas()
{
    // Without a canvas there is nothing to update: one made later takes the context from the
    // factory in DoGetDefaultCanvasClass.
    if (HasCanvas()) {
        if (auto* canvas = dynamic_cast<TGdiCanvas*>(&Canvas()))
            canvas->SetHandle(deviceContext_);
    }
}

TPrinterCanvasRef TWinPrinter::DoGetDefaultCanvasClass()
{
    // The new canvas gets whatever context is held at that moment, which may be nullptr.
    // EnsureDeviceContext and ReleaseDeviceContext pass on later changes through HandToCanvas.
    return [](TPrinter* printer) {
        auto canvas = std::make_unique<TGdiCanvas>(printer);
        if (auto* self = dynamic_cast<TWinPrinter*>(printer))
            canvas->SetHandle(self->deviceContext_);
        return std::unique_ptr<TPrinterCanvas>(std::move(canvas));
    };
}

void TWinPrinter::DropDeviceContext()
{
    if (!GetRawMode())
        ReleaseDeviceContext();
}

void TWinPrinter::ResetRunningDocument()
{
    // Outside a running drawn document there is nothing to reset, as the next context is created
    // from the DEVMODE anyway.
    if (!Printing() || GetRawMode() || !deviceContext_)
        return;
    // GDI refuses ResetDC inside a page: the next page takes the settings.
    if (drawnPageOpen_) {
        resetPending_ = true;
        return;
    }
    resetPending_ = false;
    if (auto* dm = static_cast<DEVMODEW*>(CurrentDevMode()))
        ::ResetDCW(static_cast<HDC>(deviceContext_), dm);
}

void TWinPrinter::RawModeChanging()
{
    // Once raw mode is on, DropDeviceContext releases nothing, so a context held for drawing has
    // to go here.
    if (!GetRawMode() && contextKind_ == 2)
        ReleaseDeviceContext();
}

void TWinPrinter::PrinterSelected()
{
    // The device context is made when it is first needed (resolution, the
    // current paper's geometry, a drawn document): a queue whose driver
    // cannot draw still lists and prints raw.
}

// ---------------------------------------------------------------- documents

void TWinPrinter::DoBeginDoc()
{
    TPrinter::DoBeginDoc();
    if (!printerHandle_)
        throw EPrinter("Printer handle not defined");
    if (!GetRawMode()) {
        EnsureDeviceContext();
        HandToCanvas();
        Canvas().Refresh();
        const int job = StartDrawnDocument(Utf8ToWide(Title));
        // 0 and below are the spooler's refusal: never a job id.
        if (job <= 0)
            throw EPrinter("StartDoc failed : " + Win32ErrorText(::GetLastError()));
        drawnDocument_ = true;
        documentJobId_ = static_cast<uint32_t>(job);
        DoBeginPage();
        return;
    }
    const uint32_t job =
        StartRawDocument(Utf8ToWide(Title), Utf8ToWide(RawModeDataType.empty() ? std::string("RAW") : RawModeDataType));
    // 0 is the spooler's refusal: it must never read as a job id.
    if (job == 0) {
        // The error text is taken before the handle is closed, because ClosePrinter may change the
        // thread's last error.
        const std::string text = Win32ErrorText(::GetLastError());
        ClosePrinterHandle();
        throw EPrinter("StartDocPrinter failed : " + text);
    }
    documentJobId_ = job;
}

int TWinPrinter::StartDrawnDocument(const std::wstring& title)
{
    DOCINFOW info{};
    info.cbSize = sizeof(info);
    info.lpszDocName = title.c_str();
    return ::StartDocW(static_cast<HDC>(deviceContext_), &info);
}

uint32_t TWinPrinter::StartRawDocument(const std::wstring& title, const std::wstring& dataType)
{
    // DOC_INFO_1W takes writable pointers, hence the copies. They must live until StartDocPrinterW
    // has returned.
    std::wstring name = title;
    std::wstring type = dataType;
    DOC_INFO_1W info{};
    info.pDocName = name.data();
    info.pOutputFile = nullptr;
    info.pDatatype = type.data();
    return ::StartDocPrinterW(printerHandle_, 1, reinterpret_cast<LPBYTE>(&info));
}

void TWinPrinter::DoBeginPage()
{
    if (GetRawMode()) {
        // A refused page leaves rawPageOpen_ false without raising, and DoEndPage then makes no
        // EndPagePrinter call for it.
        if (printerHandle_ && !rawPageOpen_)
            rawPageOpen_ = ::StartPagePrinter(printerHandle_) != FALSE;
        return;
    }
    if (!drawnDocument_ || drawnPageOpen_)
        return;
    // No page is open at this point, so ResetRunningDocument goes through to ResetDCW instead of
    // postponing the change again. It has to run before StartPage.
    if (resetPending_)
        ResetRunningDocument();
    if (::StartPage(static_cast<HDC>(deviceContext_)) <= 0)
        throw EPrinter("StartPage failed : " + Win32ErrorText(::GetLastError()));
    drawnPageOpen_ = true;
    // The page starts from the canvas's state, whatever the driver reset.
    HandToCanvas();
}

void TWinPrinter::DoEndPage()
{
    if (GetRawMode()) {
        if (printerHandle_ && rawPageOpen_) {
            ::EndPagePrinter(printerHandle_);
            rawPageOpen_ = false;
        }
        return;
    }
    if (drawnPageOpen_) {
        // The flag is cleared before the call, so a failing EndPage is not repeated when the
        // document is ended or aborted afterwards. The failure of an aborted document's page is
        // not raised.
        drawnPageOpen_ = false;
        if (::EndPage(static_cast<HDC>(deviceContext_)) <= 0 && !Aborted())
            throw EPrinter("EndPage failed : " + Win32ErrorText(::GetLastError()));
    }
}

void TWinPrinter::DoNewPage()
{
    DoEndPage();
    DoBeginPage();
}

uint32_t TWinPrinter::DoEndDoc(bool aborted)
{
    TPrinter::DoEndDoc(aborted);
    // The job id is taken and cleared first, so it does not stay behind for the next document when
    // one of the calls below raises.
    const uint32_t job = documentJobId_;
    documentJobId_ = 0;
    if (GetRawMode() && printerHandle_) {
        DoEndPage();
        if (!::EndDocPrinter(printerHandle_) && !aborted)
            throw EPrinter("EndDocPrinter failed : " + Win32ErrorText(::GetLastError()));
    }
    if (!GetRawMode() && drawnDocument_) {
        drawnDocument_ = false;
        // An aborted document gets no EndPage or EndDoc, since AbortDoc in DoAbort has already
        // ended it on the context. Only the page flag is reset.
        if (aborted) {
            drawnPageOpen_ = false;
        } else {
            DoEndPage();
            if (::EndDoc(static_cast<HDC>(deviceContext_)) <= 0)
                throw EPrinter("EndDoc failed : " + Win32ErrorText(::GetLastError()));
        }
    }
    return job;
}

void TWinPrinter::DoAbort()
{
    TPrinter::DoAbort();
    if (GetRawMode() && printerHandle_)
        ::AbortPrinter(printerHandle_);
    if (!GetRawMode() && drawnDocument_) {
        ::AbortDoc(static_cast<HDC>(deviceContext_));
        drawnPageOpen_ = false;
    }
}

bool TWinPrinter::Write(const void* buffer, int32_t count, int32_t& written)
{
    CheckRawMode(true);
    written = 0;
    if (!printerHandle_ || count < 0)
        return false;
    DWORD took = 0;
    const BOOL ok = ::WritePrinter(printerHandle_, const_cast<void*>(buffer), static_cast<DWORD>(count), &took);
    // The count is reported even when WritePrinter fails, so the caller can see how much of the
    // buffer was taken. A negative count or a missing handle returns false with written at 0.
    written = static_cast<int32_t>(took);
    return ok != FALSE;
}

uint32_t TWinPrinter::PrintFile(const std::string&, bool)
{
    throw EPrinter("Printing files through the spooler is not available in this build yet.");
}

void TWinPrinter::DeleteJobs()
{
    RequireHandle();
    // The purge empties the printer's whole queue, not just the jobs started by this object.
    if (!::SetPrinterW(printerHandle_, 0, nullptr, PRINTER_CONTROL_PURGE))
        throw EPrinter("Could not delete print jobs. " + Win32ErrorText(::GetLastError()));
}

} // namespace orvn
