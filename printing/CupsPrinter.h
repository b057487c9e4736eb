// The Linux printer back end over CUPS: the printer list and selection, papers,
// trays, media types, duplex and resolution from each queue's PPD, state, type,
// port and maker (the objects of one job may share the destination list and
// the PPDs, see TCupsPrinterShare), and the output: raw documents (streamed into their CUPS job
// as they are written) and drawn pages (a PDF made by the registered canvas,
// see CanvasFactory.h, spooled at the end) as CUPS jobs. Printer
// names are CUPS queue names. Every object keeps its own selection and
// settings. The output half (job options to the end of a document, and the
// spooler's job operations) is in CupsPrinterOutput.cpp.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "printing/BrillPrinters.h"
#include "printing/OSPrinters.h"

namespace orvn {

// The destination list and the PPDs of the printer objects of one job: the
// list is taken by the first object that needs it, each queue's PPD is
// fetched by the first that needs it, and neither changes afterwards (no
// option is marked on a shared PPD). Main thread only, like the objects.
class TCupsPrinterShare : public TPrinterShare {
public:
    TCupsPrinterShare();
    ~TCupsPrinterShare() override;
    TCupsPrinterShare(const TCupsPrinterShare&) = delete;
    TCupsPrinterShare& operator=(const TCupsPrinterShare&) = delete;

    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

class TCupsPrinter : public TPrinter {
public:
    TCupsPrinter();
    ~TCupsPrinter() override;

    // Reads the destination list and the PPDs through share from now on
    // (absent: this object reads its own).
    void SetShare(std::shared_ptr<TCupsPrinterShare> share);

    // Raises when the size is not positive or lies outside the PPD's limits.
    void SetCustomPaper(const std::string& name, double width, double height) override;
    double CustomPaperWidth() const;
    double CustomPaperHeight() const;
    // The PPD's custom-size limits in points; false when it has none.
    bool GetCustomPaperLimits(double& minWidth, double& minHeight, double& maxWidth, double& maxHeight) override;

    // The display texts and the keywords of the PPD "PageSize" choices, in
    // PPD order (the "Custom" choice included); empty without a PPD.
    TStrings GetPaperNamesFromPPD();
    TStrings GetPaperNamesComputerFromPPD();
    // The first option key of its list that the PPD defines; empty when none.
    std::string GetTrayNameParamFromPPD();
    std::string GetMediaTypeParamFromPPD();
    std::string GetDuplexParamFromPPD();
    // "Duplex" when a duplex choice keyword contains "Duplex", else "Simplex";
    // empty when the PPD has no duplex key or cannot be read.
    std::string GetDuplexValueFromPPD();
    // A duplex choice in the PPD (GetDuplexValueFromPPD is "Duplex").
    bool GetCanDuplex() override;
    // The tray and media keywords, parallel to Bins and MediaTypes.
    TStrings GetTrayKeywords();
    TStrings GetMediaTypeKeywords();
    // The icon of the selected printer: the PPD's "APPrinterIconPath" file, else
    // the icon URI CUPS serves for the queue; empty when there is none.
    std::string GetIconPath() override;
    // The PPD's default paper keyword ("DefaultPageSize"); empty without one.
    std::string GetDefaultPaperFromPPDFile();
    void GetOutputResolution(double& x, double& y);
    // The default printer of the last enumeration; empty when there is none.
    std::string DefaultPrinterName() override;
    // Makes the current paper one the selected printer supports.
    void Validate();
    // Enumerates the printers again when the set of queues changed.
    void CheckPrinterList();
    // Opens the connection to the CUPS server when none is open; raises
    // "Unable to contact server: " and the CUPS error text when it cannot.
    void DoCupsConnect();
    // The queue name of the selected printer (empty without a selection).
    std::string CurrentQueueName();

    // ---- output
    using TJobOptions = std::vector<std::pair<std::string, std::string>>;
    // The CUPS options a job of this object gets, in the order they are added
    // (an option added again keeps its place and takes the new value): the
    // destination's saved options, the paper, tray, media type, duplex,
    // copies, orientation and, for raw data, "raw". Raw jobs get no "copies":
    // the raw data is repeated by its writer.
    TJobOptions JobOptions(bool raw);
    // Spools fileName to the selected queue with JobOptions(raw) and Title as
    // the job name; answers the CUPS job id. Raises when CUPS refuses the job
    // (with CUPS's own text) or when there is no printer.
    uint32_t PrintFile(const std::string& fileName, bool raw) override;
    // Cancels the queue's jobs: all of them for the administrator, else this
    // user's own, one by one (a job that ended meanwhile is no failure).
    // Raises "Could not delete print jobs. Error code: " and the IPP status.
    void DeleteJobs() override;
    // Raw mode: sends the bytes on to the document's CUPS job.
    bool Write(const void* buffer, int32_t count, int32_t& written) override;

    // ---- overrides
    int32_t DoGetCopies() override;
    void DoSetCopies(int32_t copies) override;
    TPrinterOrientation DoGetOrientation() override;
    void DoSetOrientation(TPrinterOrientation orientation) override;
    std::string DoGetDefaultPaperName() override;
    std::string DoGetPaperName() override;
    void DoSetPaperName(const std::string& name) override;
    std::string DoGetBinName() override;
    std::string DoGetMediaTypeName() override;
    void DoSetBinName(const std::string& name) override;
    void DoSetMediaTypeName(const std::string& name) override;
    int32_t DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
    TPrinterState DoGetPrinterState() override;
    std::string GetPort() override;
    TDuplexOption GetDuplex() override;
    void SetDuplex(TDuplexOption value) override;
    TPrinterType GetPrinterType() override;
    bool GetCanPrint() override;
    bool GetCanRenderCopies() override;
    int32_t GetXDPI() override;
    int32_t GetYDPI() override;
    std::string GetManufacturer() override;
    // The canvas works in points.
    int32_t GetCanvasUnitsPerInchX() override;
    int32_t GetCanvasUnitsPerInchY() override;

protected:
    void DoResetPrintersList() override;
    void DoEnumPrinters(TStrings& list) override;
    void DoEnumPapers(TStrings& list) override;
    void DoEnumBins(TStrings& list) override;
    void DoEnumMediaTypes(TStrings& list) override;
    int32_t DoSetPrinter(const std::string& name) override;
    void DoDestroy() override;
    void DoBeginDoc() override;
    void DoBeginPage() override;
    void DoEndPage() override;
    // Spools the document (deleting its temporary file in every case) and
    // answers the CUPS job id; an aborted document spools nothing (0).
    uint32_t DoEndDoc(bool aborted) override;
    // The canvas of the registered factory; none when no factory is registered.
    TPrinterCanvasRef DoGetDefaultCanvasClass() override;

private:
    // The selected queue a job goes to; raises when there is none.
    std::string JobQueue();
    // Creates the CUPS job of a raw document and opens its document stream.
    void StartRawJob();

    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// A device URI without any user name and password ("socket://u:p@host" -> "socket://host").
std::string RemoveUriCredentials(const std::string& uri);

// title as CUPS takes a job name: valid UTF-8 (invalid bytes dropped) of at
// most 255 octets, cut before a character that would not fit whole.
std::string CupsJobName(const std::string& title);

} // namespace orvn
