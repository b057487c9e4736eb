// A desktop that does nothing: boxes answer OK, the ask dialog answers
// nothing, no tray. A test derives from it and overrides only what it watches.
#pragma once

#include <functional>
#include <string>

#include "core/Desktop.h"

namespace orvn::test {

class StubDesktop : public Desktop {
public:
    TModalResult MessageBox(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override
    {
        return mrOk;
    }
    TAskSiteAnswer AskSite(const std::string&, bool) override { return {}; }
    bool ShowTray(const std::string&) override { return false; }
    void SetTrayImage(int) override {}
    void SetTrayItem(TTrayItem, const TTrayItemState&) override {}
    void OnTrayItemClicked(std::function<void(TTrayItem)>) override {}
    void ShowAbout(const std::string&, const std::string&) override {}
};

} // namespace orvn::test
