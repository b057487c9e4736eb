/*
 * Builds WQL statements and builds and reads the "Name=value" lines that make up a result row. It
 * is plain string work without COM. The same line format serves real rows and error rows, so
 * WmiValue reads both alike.
 */
#include "core/WmiQuery.h"

namespace orvn {

std::string WmiValue(const TWmiRow& row, const std::string& name)
{
    for (const std::string& line : row) {
        // The size test keeps the index in range, and the '=' test stops "Name" from matching
        // "NameSpace=x". Only the first '=' after the name separates, so "Name=a=b" yields "a=b".
        if (line.size() > name.size() && line[name.size()] == '=' && line.compare(0, name.size(), name) == 0)
            return line.substr(name.size() + 1);
    }
    // An absent line and an empty value look the same to the caller.
    return {};
}

std::string EscapeWQL(const std::string& s)
{
    std::string out;
    out.reserve(s.size() + 8);
    // One pass over the source, so added backslashes are not doubled again: a\b's becomes a\\b\'s.
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'' || c == '"') {
            out += '\\';
            out += c;
        } else
            out += c;
    }
    return out;
}

// Every element gets its separator, empty ones too: an empty first element
// must not merge the next two into one.
std::string WmiArrayText(const std::vector<std::string>& elements)
{
    // No elements give "[]"; an empty text followed by "a" gives "[,a]".
    std::string out = "[";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ',';
        out += elements[i];
    }
    out += ']';
    return out;
}

TWmiRow WmiErrorRow(const std::vector<std::string>& properties, const std::string& failName,
                    const std::string& message)
{
    TWmiRow row;
    row.reserve(properties.size());
    // Lines follow the order of properties, as in a real row. The failure name and message appear
    // only if "Name" and "ErrorDescription" were asked for.
    for (const std::string& property : properties) {
        if (property == "Name")
            row.push_back("Name=" + failName);
        else if (property == "ErrorDescription")
            row.push_back("ErrorDescription=" + message);
        else
            row.push_back(property + "=" + kWmiNull);
    }
    return row;
}

std::string WmiSelect(const std::string& className, const std::vector<std::string>& properties,
                      const std::string& where)
{
    std::string list;
    for (size_t i = 0; i < properties.size(); ++i) {
        if (i > 0)
            list += ',';
        list += properties[i];
    }
    std::string query = "SELECT " + list + " FROM " + className;
    // The condition goes in unchanged, so its values must be escaped beforehand. An empty one
    // leaves out the WHERE clause, which would be invalid with nothing after it.
    if (!where.empty())
        query += " WHERE " + where;
    return query;
}

} // namespace orvn
