// The Windows back end of TPrinter over the print spooler: the printer list
// (default first), each printer's device settings (its DEVMODE), papers,
// trays and media types from the driver's capabilities, the spooler's
// printer information, raw documents written to the spooler and drawn
// documents on the printer's device context (TGdiCanvas, printer dots).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "printing/BrillPrinters.h"

namespace orvn {

class TWinPrinter : public TPrinter {
public:
    TWinPrinter();
    ~TWinPrinter() override;

    // One listed printer, as the spooler enumerated it.
    struct TPrinterDevice {
        std::string PrinterName;
        std::string DriverName;
        std::string DeviceName;
        std::string PortName;
        std::string DefaultPaperName;
        int16_t DefaultPaperId = 0;
        int16_t DefaultBinId = 0;
        int16_t DefaultDuplex = 0;
        // The printer's current DEVMODE, read when it is selected.
        std::vector<uint8_t> DevMode;
    };

    // The system default printer's name; "" when there is none.
    static std::string QueryDefaultPrinterName();
    std::string DefaultPrinterName() override;

    // The Windows paper numbers of the papers DoEnumPapers listed last, in
    // their order (DMPAPER_*, 256 and above for forms), read again when another
// printer was selected since.
    const std::vector<uint16_t>& PaperNumbers();
    // The driver's answer on duplex printing for the selected printer.
    bool GetCanDuplex() override;
    // The Status bits of the spooler's printer information; 0 when they cannot be read.
    uint32_t GetPrinterStatus() override;
    std::string GetPort() override;
    bool GetShared() override;
    bool GetIsFax() override;
    bool GetIsConnected() override;
    bool GetIsBidi() override;
    bool GetIsRaw() override;
    TPrinterType GetPrinterType() override;
    TPrinterState DoGetPrinterState() override;
    bool GetCanPrint() override;
    bool GetCanRenderCopies() override;
    int32_t GetXDPI() override;
    int32_t GetYDPI() override;
    std::string GetManufacturer() override;
    std::string DoGetDefaultPaperName() override;
    TDuplexOption GetDuplex() override;
    void SetDuplex(TDuplexOption value) override;
    bool Write(const void* buffer, int32_t count, int32_t& written) override;
    void DeleteJobs() override;
    uint32_t PrintFile(const std::string& fileName, bool raw) override;

    // Makes a paper of width x length tenths of a millimetre current, under
    // the driver's paper id for custom sizes (DMPAPER_USER or a form's id);
    // false without settings. A running document takes it at its next page.
    bool SetCustomPaper(int16_t paperId, int16_t width, int16_t length);
    // The driver's custom paper (a paper number of 256 or 32767 listed) with
    // its size limits from the driver, in points.
    bool GetCustomPaperLimits(double& minWidth, double& minHeight, double& maxWidth, double& maxHeight) override;
    // A custom paper of width x height points under the driver's custom paper
    // number; raises when the driver lists none or the size is outside its limits.
    void SetCustomPaper(const std::string& name, double width, double height) override;
    // The device context drawn pages go to; nullptr when none is held.
    void* DeviceContext() const { return deviceContext_; }

protected:
    void DoBeginDoc() override;
    void DoNewPage() override;
    void DoBeginPage() override;
    void DoEndPage() override;
    uint32_t DoEndDoc(bool aborted) override;
    void DoAbort() override;
    void DoResetPrintersList() override;
    void DoEnumPrinters(TStrings& list) override;
    void DoEnumPapers(TStrings& list) override;
    void DoEnumBins(TStrings& list) override;
    void DoEnumMediaTypes(TStrings& list) override;
    // The font families of the printer's device context, each once.
    void DoEnumFonts(TStrings& list) override;
    int32_t DoSetPrinter(const std::string& name) override;
    int32_t DoGetCopies() override;
    void DoSetCopies(int32_t copies) override;
    TPrinterOrientation DoGetOrientation() override;
    void DoSetOrientation(TPrinterOrientation orientation) override;
    std::string DoGetPaperName() override;
    void DoSetPaperName(const std::string& name) override;
    std::string DoGetDefaultBinName() override;
    std::string DoGetBinName() override;
    std::string DoGetMediaTypeName() override;
    TDuplexOption DoGetDefaultDuplex() override;
    void DoSetBinName(const std::string& name) override;
    void DoSetMediaTypeName(const std::string& name) override;
    int32_t DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
    void DoDestroy() override;
    void RawModeChanging() override;
    void PrinterSelected() override;
    TPrinterCanvasRef DoGetDefaultCanvasClass() override;
    // Starts the drawn document on the device context: StartDocW's answer,
    // the spooler's job id when above 0.
    virtual int StartDrawnDocument(const std::wstring& title);
    // Starts the raw document on the open printer: the spooler's job id, or
    // 0 with the system's last error set when the spooler refuses it.
    virtual uint32_t StartRawDocument(const std::wstring& title, const std::wstring& dataType);

private:
    // The record of the selected printer; nullptr without one.
    TPrinterDevice* Current();
    // The selected printer's DEVMODE buffer; nullptr without one.
    void* CurrentDevMode();
    bool LoadDevMode(size_t index);
    // Opens the selected printer when no handle is held (capability lists,
    // the manufacturer); raises "Printer handle not defined" when it cannot.
    void RequireHandle();
    void ClosePrinterHandle();
    void EnsureDeviceContext();
    void ReleaseDeviceContext();
    void DropDeviceContext();
    // The canvas follows the held context.
    void HandToCanvas();
    // Applies changed settings to a running canvas document.
    void ResetRunningDocument();
    // PRINTER_INFO_2 of the open handle, read anew; raises message + the
    // system's text when it cannot be read.
    std::vector<uint8_t> PrinterInfo2(const char* message);

    std::vector<TPrinterDevice> devices_;
    void* printerHandle_ = nullptr;
    void* deviceContext_ = nullptr;
    int32_t contextKind_ = 0;
    uint32_t documentJobId_ = 0;
    bool rawPageOpen_ = false;
    // A drawn document: started on the device context, and a page open on it.
    bool drawnDocument_ = false;
    bool drawnPageOpen_ = false;
    // Settings changed inside a page, for the next page.
    bool resetPending_ = false;
    std::vector<uint16_t> paperIds_;
    std::string paperIdsPrinter_;
    std::vector<uint16_t> binIds_;
    std::vector<uint32_t> mediaTypeIds_;
};

// The names of the set Status bits of a spooler printer, in the spooler's
// documented order ("BUSY", "DOOR_OPEN", "ERROR", ...).
TStrings PrinterStatusToStrings(uint32_t status);

// The printer-information entries of the printers list ("printers_complete_list"
// at the basic level): every printer, or only printerName when given.
TJSONObject WinPrintersInfoBasic(const std::string& printerName, int32_t iconSize);

} // namespace orvn
