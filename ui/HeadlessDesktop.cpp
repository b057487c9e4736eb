#include "ui/HeadlessDesktop.h"

#include <iostream>

#include "core/EventLog.h"

namespace orvn {

TModalResult THeadlessDesktop::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType,
                                          TMsgDlgButtons buttons)
{
    std::cerr << caption << ": " << text << std::endl;
    // OK wins over Yes when both bits are set; with neither the result is mrCancel.
    if (buttons & mbOK)
        return mrOk;
    if (buttons & mbYes)
        return mrYes;
    return mrCancel;
}

TAskSiteAnswer THeadlessDesktop::AskSite(const std::string& site, bool)
{
    std::cerr << "No display to ask whether " << LogText(site) << " may connect; refused for this connection."
              << std::endl;
    return {mrClose, false};
}

} // namespace orvn
