/*
 * Registers a callback that asks Qt's font database for its families on each call and returns
 * their names as UTF-8 strings, in the database's order.
 */
#include "ui/qt/QtFonts.h"

#include <QFontDatabase>
#include <QStringList>

#include "server/MiscHandler.h"

namespace orvn {

void InstallQtFontsSource()
{
    SetSystemFontsSource([] {
        std::vector<std::string> names;
        const QStringList families = QFontDatabase::families();
        names.reserve(static_cast<size_t>(families.size()));
        for (const QString& family : families)
            names.push_back(family.toStdString());
        return names;
    });
}

} // namespace orvn
