#include "ui/WhiteListForm.h"

#include <exception>

#include "core/AsciiCase.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/Desktop.h"
#include "core/UIUtils.h"

namespace orvn {

std::string TWhiteListAskForm::SiteOfOrigin(const std::string& origin)
{
    const TSiteParts parts = SplitSite(origin);
    return AsciiLower(parts.Port != 0 ? parts.Host + ":" + std::to_string(parts.Port) : parts.Host);
}

bool TWhiteListAskForm::CanRemember(const std::string& site) { return !site.empty() && site != "null"; }

bool TWhiteListAskForm::Execute(const std::string& origin)
{
    const std::string site = SiteOfOrigin(origin);
    const bool rememberable = CanRemember(site);
    Desktop& desktop = GetDesktop();
    const TAskSiteAnswer answer = desktop.AskSite(site, rememberable);
    // Anything but mrYes refuses, including the mrClose of a desktop without a display.
    const bool allowed = answer.Result == mrYes;
    // Only a button press is remembered; closing the window decides nothing lasting.
    const bool decided = answer.Result == mrYes || answer.Result == mrNo;
    // Checked here too, so a Remember flag returned for an empty or "null" site has no effect.
    if (rememberable && answer.Remember && decided) {
        try {
            SitesManagerAdd(site, allowed);
        } catch (const std::exception& e) {
            desktop.MessageBox(ORVNPRODUCTNAME, msgAllowBlockListError + " " + e.what(), TMsgDlgType::mtError,
                               mbOK);
        }
    }
    return allowed;
}

} // namespace orvn
