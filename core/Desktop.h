// What the core asks of the desktop: boxes, the ask dialog, the tray. The Qt
// implementation lives in ui/; tests inject their own.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvn {

class TSettingsForm;
class TViewLogsForm;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Sets of buttons, as bits.
enum TMsgDlgBtn : uint32_t {
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
};
using TMsgDlgButtons = uint32_t;

enum TModalResult : int32_t {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrClose = 11,
};

// The ask dialog's answer: mrYes (Allow, Enter), mrNo (Block, Escape) or
// mrClose (window closed), and the state of its "Don't ask again" box.
struct TAskSiteAnswer {
    TModalResult Result = mrNone;
    bool Remember = false;
};

// Tray menu items of the main form, in menu order.
enum class TTrayItem {
    VersionMenu,
    srvStatusMenu,
    About,
    sitesMgrMenuItm,
    viewLogsMenu,
    ReconfigCertsItem,
    AutoRestartItem,
    ExitItem,
};

struct TTrayItemState {
    std::string Caption;
    bool Visible = true;
    bool Enabled = true;
    bool Checked = false;
};

// The print dialog: the user picks the printer and the number of copies.
struct TPrintDialogRequest {
    // In: the printer shown first (empty: the system default). Out: the chosen one.
    std::string PrinterName;
    // In: the copies shown. Out: the copies chosen.
    int32_t Copies = 1;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // A modal message box; answers the button pressed.
    virtual TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) = 0;

    // The modal site ask dialog. site is the text to show; siteKnown false shows
    // the unknown-website caption with the remember box disabled.
    virtual TAskSiteAnswer AskSite(const std::string& site, bool siteKnown) = 0;
    // False where nobody can answer the ask dialog (no display): AskSite then
    // refuses without a question.
    virtual bool CanAsk() const { return true; }

    // Tray: false when no tray host is there (the agent still serves).
    virtual bool ShowTray(const std::string& hint) = 0;
    virtual void SetTrayImage(int imageIndex) = 0;
    virtual void SetTrayItem(TTrayItem item, const TTrayItemState& state) = 0;
    virtual void OnTrayItemClicked(std::function<void(TTrayItem)> handler) = 0;

    // The About box (the hidden main form shown).
    virtual void ShowAbout(const std::string& title, const std::string& text) = 0;

    // The modal print dialog, without printing to a file. True when the user
    // accepted; request then holds the choice. A desktop without one raises.
    virtual bool PrintDialog(TPrintDialogRequest& request)
    {
        (void)request;
        throw std::runtime_error("No print dialog is available.");
    }

    // Opens a file in the program the desktop has for its type. False when
    // nothing could be started for it; a desktop without one answers false.
    virtual bool OpenDocument(const std::string& path)
    {
        (void)path;
        return false;
    }

    // The modal settings dialog and log viewer over their forms. A desktop
    // without windows raises.
    virtual void ShowSettingsDialog(TSettingsForm& form)
    {
        (void)form;
        throw std::runtime_error("No settings dialog is available without a display.");
    }
    virtual void ShowLogViewer(const TViewLogsForm& form)
    {
        (void)form;
        throw std::runtime_error("No log viewer is available without a display.");
    }
};

Desktop& GetDesktop();
void SetDesktop(Desktop* desktop);

} // namespace orvn
