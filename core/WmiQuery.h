// The one WMI reader of the Windows build: rows of "Name=value" lines, one
// line per asked property in the order asked. The text rules and the
// escaping are shared code; the COM walk is Windows-only.
#pragma once

#include <string>
#include <vector>

namespace orvn {

using TWmiRow = std::vector<std::string>;
using TWmiRows = std::vector<TWmiRow>;

// The value text of a WMI null.
inline constexpr const char* kWmiNull = "<null>";

// Rows of "SELECT properties FROM className [WHERE where]" in the namespace
// root\CIMV2 of the local machine, read forward-only. Never raises: on a
// failure the rows read so far stay, and with addErrorRow one row follows
// (WmiErrorRow). COM must be initialised on the calling thread. The caller
// passes every outside text in where through EscapeWQL.
TWmiRows WmiQuery(const std::string& className, const std::vector<std::string>& properties,
                  const std::string& where, const std::string& failName, bool addErrorRow);

// The value of the line "name=..." (the first one); "" when absent.
std::string WmiValue(const TWmiRow& row, const std::string& name);

// s made safe inside a quoted WQL string: backslashes doubled, then a
// backslash before every single and double quote.
std::string EscapeWQL(const std::string& s);

// "[" + the element texts joined by "," + "]".
std::string WmiArrayText(const std::vector<std::string>& elements);

// The row that stands for a failed query: "Name=" failName, "ErrorDescription="
// message, "<null>" for every other property asked.
TWmiRow WmiErrorRow(const std::vector<std::string>& properties, const std::string& failName,
                    const std::string& message);

// The select statement WmiQuery runs.
std::string WmiSelect(const std::string& className, const std::vector<std::string>& properties,
                      const std::string& where);

} // namespace orvn
