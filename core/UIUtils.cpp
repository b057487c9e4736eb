/*
 * Defines the caption variables and fills them from a JSON file or from the built-in English. One
 * macro list produces both the variables and the table of their addresses, so loading and
 * resetting just walk the table and write through its pointers. The two status captions also have
 * their port marker turned into the form FillPort expects. Only the folder setting is guarded by a
 * mutex; the captions themselves are not.
 */
#include "core/UIUtils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"

namespace orvn {

#define ORVN_DEFINE_CAPTION(group, key, english) std::string key = english;
ORVN_UI_CAPTIONS(ORVN_DEFINE_CAPTION)
#undef ORVN_DEFINE_CAPTION

bool LangIsRTL = false;

namespace {

std::mutex g_folderMutex;
std::string g_captionsFolder;

// The search resumes behind the inserted text, so a replacement that contains the pattern cannot
// loop. The pattern must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

void ToPortMarker(std::string& caption) { ReplaceAll(caption, "[PORT]", "%s"); }

// Compares addresses, not texts, so it works whatever the caption currently says.
bool IsStatusCaption(const std::string* value) { return value == &sysMenuWSSPort || value == &sysMenuWSSWaiting; }

// The member at group + key, or nullptr when the path does not exist.
const nlohmann::json* Find(const nlohmann::json& root, const std::string& group, const std::string& key)
{
    const nlohmann::json* node = &root;
    std::string path = group + key;
    size_t start = 0;
    // Walks one name per dot: "main.sysMenuQuit" looks up "main" in the root, then "sysMenuQuit"
    // in what was found. Empty names are skipped.
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string::npos)
            dot = path.size();
        std::string name = path.substr(start, dot - start);
        start = dot + 1;
        if (name.empty())
            continue;
        if (!node->is_object())
            return nullptr;
        auto it = node->find(name);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node;
}

std::string ReadCaptionFile(const std::string& path)
{
    std::ifstream in(Utf8Path(path), std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || in.bad())
        throw Exception("Cannot read the caption file \"" + path + "\".");
    return text.str();
}

} // namespace

const std::vector<TUICaption>& UICaptionTable()
{
// The key serves twice, as the text to look up and as the variable whose address is stored.
#define ORVN_CAPTION_ROW(group, key, english) {group, #key, english, &key},
    static const std::vector<TUICaption> table = {ORVN_UI_CAPTIONS(ORVN_CAPTION_ROW)};
#undef ORVN_CAPTION_ROW
    return table;
}

void SetCaptionsFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_captionsFolder = folder;
    // Callers append the file name directly, so a missing slash is added; an empty folder stays
    // empty, as it selects the default.
    if (!g_captionsFolder.empty() && g_captionsFolder.back() != '/')
        g_captionsFolder += '/';
}

std::string CaptionsFolder()
{
    {
        std::lock_guard<std::mutex> lock(g_folderMutex);
        if (!g_captionsFolder.empty())
            return g_captionsFolder;
    }
    return ResourcesDirectory() + "langs/";
}

void LoadUICaptions(const std::string& lang)
{
    const std::string path = CaptionsFolder() + "orvn_ui." + lang + ".json";
    std::error_code ec;
    const auto status = std::filesystem::status(Utf8Path(path), ec);
    // Tested before ec, because a missing file may set ec too and is no failure here.
    if (status.type() == std::filesystem::file_type::not_found) {
        ToPortMarker(sysMenuWSSPort);
        ToPortMarker(sysMenuWSSWaiting);
        return;
    }
    if (ec)
        throw Exception("Cannot read the caption file \"" + path + "\": " + ec.message());

    LangIsRTL = lang == "he" || lang == "ar";

    nlohmann::json root;
    try {
        root = nlohmann::json::parse(ReadCaptionFile(path));
    } catch (const nlohmann::json::exception& e) {
        throw Exception("The caption file \"" + path + "\" is not valid JSON: " + e.what());
    }

    for (const TUICaption& row : UICaptionTable()) {
        // A caption absent from the file keeps the text it has. Numbers and booleans are taken as
        // written, so 42 becomes "42", while null, arrays and objects are refused.
        if (const nlohmann::json* value = Find(root, row.Group, row.Key)) {
            if (value->is_string())
                *row.Value = value->get<std::string>();
            else if (value->is_number() || value->is_boolean())
                *row.Value = value->dump();
            else
                throw Exception("The caption file \"" + path + "\" holds no text for " + row.Group + row.Key + ".");
        }
        // Done even when the file lacks the caption, since the text it kept may still hold the
        // marker.
        if (IsStatusCaption(row.Value))
            ToPortMarker(*row.Value);
    }
}

// "WSS Port: %s" with "8443" gives "WSS Port: 8443"; a caption without the marker comes back
// unchanged.
std::string FillPort(const std::string& caption, const std::string& port)
{
    std::string result = caption;
    ReplaceAll(result, "%s", port);
    return result;
}

void ResetUICaptions(bool keepPortPlaceholders)
{
    for (const TUICaption& row : UICaptionTable())
        *row.Value = row.English;
    LangIsRTL = false;
    if (!keepPortPlaceholders) {
        ToPortMarker(sysMenuWSSPort);
        ToPortMarker(sysMenuWSSWaiting);
    }
}

} // namespace orvn
