// The modal dialog that asks whether a website may connect to the agent
// (the Win32 view of the ask dialog).
#pragma once

#include <string>

#include "core/Desktop.h"
#include "ui/win/WinUi.h"

namespace orvn {

class WinAskSiteDialog : public TCodeDialog {
public:
    enum Id : int { Label1 = 1001, lblSite, chkRemember, btnAllow, btnBlock };

    WinAskSiteDialog();
    ~WinAskSiteDialog() override;

    // site is shown as given; an empty site shows the unknown-website caption.
    // siteKnown false disables and clears the remember box.
    void SetSite(const std::string& site, bool siteKnown);
    // Shows the dialog modally: mrYes (Allow, Enter), mrNo (Block, Escape) or
    // mrClose (the window closed), with the state of the remember box.
    TAskSiteAnswer Ask();

protected:
    void OnInit() override;
    bool OnCommand(int id, int code) override;
    void OnClose() override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void OnDpiChanged() override;

private:
    void Finish(TModalResult result);
    void MakeSiteFont();

    std::string site_;
    bool siteKnown_ = true;
    bool remember_ = false;
    HFONT siteFont_ = nullptr;
    HBRUSH white_ = nullptr;
};

} // namespace orvn
