// The log viewer's window on Windows: a read-only text area over the lines
// of TViewLogsForm.
#pragma once

#include "ui/viewlogs.h"
#include "ui/win/WinUi.h"

namespace orvn {

class WinLogViewer : public TCodeDialog {
public:
    enum Id : int { Memo1 = 3001 };

    explicit WinLogViewer(const TViewLogsForm& form) : form_(form) {}
    // Shows the viewer modally (main thread).
    void Run();

protected:
    void OnInit() override;
    bool OnCommand(int id, int code) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

private:
    void Layout();
    const TViewLogsForm& form_;
};

} // namespace orvn
