// The desktop of an agent with no display (a headless machine, the elevated
// certificate run): boxes go to the standard error, nobody can be asked, and
// there is no tray.
#pragma once

#include "core/Desktop.h"

namespace orvn {

class THeadlessDesktop : public Desktop {
public:
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    // No user to answer: the page is refused for this connection, nothing is remembered.
    TAskSiteAnswer AskSite(const std::string& site, bool siteKnown) override;
    bool CanAsk() const override { return false; }
    bool ShowTray(const std::string&) override { return false; }
    void SetTrayImage(int) override {}
    void SetTrayItem(TTrayItem, const TTrayItemState&) override {}
    void OnTrayItemClicked(std::function<void(TTrayItem)>) override {}
    void ShowAbout(const std::string&, const std::string&) override {}
};

} // namespace orvn
