#include "ui/viewlogs.h"

#include "core/BrillResources.h"
#include "core/EventLog.h"
#include "core/UIUtils.h"

namespace orvn {

void TViewLogsForm::FormCreate()
{
    Lines.clear();
    Lines = GetEventLog(LogName());
}

std::string TViewLogsForm::Title() const
{
    std::string caption = sysMenuLogs;
    for (size_t at; (at = caption.find("...")) != std::string::npos;)
        caption.erase(at, 3);
    return ORVNPRODUCTNAME + " - " + caption;
}

std::string TViewLogsForm::LogName() { return TEventLog().Identification(); }

} // namespace orvn
