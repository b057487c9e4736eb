#include "ui/viewlogs.h"

#include <deque>
#include <filesystem>
#include <fstream>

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

std::vector<std::string> ReadLogFile(const std::string& path, const std::string& name, size_t maxLines)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find(name) != std::string::npos) {
            kept.push_back(std::move(line));
            if (kept.size() > maxLines)
                kept.pop_front();
        }
    }
    return {kept.begin(), kept.end()};
}

} // namespace orvn
