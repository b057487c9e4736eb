/*
 * Supplies what the log window shows: its title, its entries and the text for an empty log.
 * FormCreate fills Lines through GetEventLog, whose source depends on the platform and which falls
 * back on ReadLogFile here. ReadLogFile groups the raw lines of the file into entries and keeps
 * the newest ones.
 */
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

namespace {

// "YYYY-MM-DD HH:MM:SS ": the stamp that begins each entry of the log file.
bool StartsWithStamp(const std::string& line)
{
    // Each d accepts any digit, so "9999-99-99 99:99:99 " passes too: the shape is tested, not the
    // date.
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < sizeof shape - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof shape; ++i) {
        const char c = line[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i])
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> ReadLogFile(const std::string& path, const std::string& name, size_t maxLines)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::deque<std::string> kept;
    // An entry is its stamped line and the lines after it up to the next
    // stamp: a message of several lines (an error and its reason) stays whole.
    bool ours = false;
    const size_t stamp = std::string("0000-00-00 00:00:00 ").size();
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (StartsWithStamp(line)) {
            // The character after the name must end it, so a search for orvn1 takes "orvn1[42]"
            // but not "orvn10[42]".
            ours = line.compare(stamp, name.size(), name) == 0 && line.size() > stamp + name.size() &&
                   (line[stamp + name.size()] == '[' || line[stamp + name.size()] == ':');
            if (ours) {
                kept.push_back(std::move(line));
                // The limit counts entries, not lines. With maxLines 0 the entry is dropped at
                // once, which is why the branch for continuation lines checks that kept is not
                // empty.
                if (kept.size() > maxLines)
                    kept.pop_front();
            }
        } else if (ours && !kept.empty()) {
            kept.back() += '\n';
            kept.back() += line;
        }
    }
    return {kept.begin(), kept.end()};
}

std::string TViewLogsForm::EmptyText()
{
    std::string where = msgLogsWhere;
    const std::string path = TEventLog::LogFilePath();
    // A text without the mark is shown unchanged.
    if (const size_t at = where.find("[PATH]"); at != std::string::npos)
        where.replace(at, 6, path);
    return msgLogsEmpty + "\n" + where;
}

} // namespace orvn
