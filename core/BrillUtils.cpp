// Placeholder bodies; the real ones follow.
#include "core/BrillUtils.h"

namespace orvn {

std::string TrimSPLeft(const std::string& s) { return s; }
std::string TrimSPRight(const std::string& s) { return s; }
std::string TrimSP(const std::string& s) { return s; }
std::string SeparateLeft(const std::string& value, const std::string&) { return value; }
std::string SeparateRight(const std::string&, const std::string&) { return {}; }
std::string FetchBin(std::string& value, const std::string&) { std::string r; r.swap(value); return r; }
std::string Fetch(std::string& value, const std::string&) { std::string r; r.swap(value); return r; }
std::string BoolToStr(bool b) { return b ? "true" : "false"; }
ByteArray Int64ToByte(int64_t) { return ByteArray(8); }
int32_t ConvertToInt(const ByteArray&) { return 0; }
std::string FormatPrinterNameForCups(const std::string& name) { return name; }
TDateTime NowLocal() { return {}; }
TDateTime NowUTC() { return {}; }
std::string DateToISO8601(const TDateTime&, bool) { return {}; }
std::string URLExtractPath(const std::string&) { return {}; }
std::vector<std::string> ReadLines(const std::string&) { return {}; }
std::string GenerateTempFileName(const std::string& prefix) { return prefix; }
std::string DumpExceptionCallStack(const std::exception*) { return {}; }
bool IsIP(const std::string&) { return false; }
bool ValidateBluetoothAddressFormat(const std::string&) { return false; }
std::string GetVersionInfo() { return {}; }
std::string GetMajorVersion() { return {}; }
TJSONObject GetAppInfo() { return TJSONObject::object(); }
std::string HomeDirectory() { return {}; }
std::string LocalAppDataDirectory() { return {}; }
std::string GetBaseDir() { return "/.brillane/orvn/"; }
std::string AgentDirectory() { return {}; }
std::string ResourcesDirectory() { return {}; }
bool IsORVN() { return true; }
bool IsTessaline() { return false; }
bool IsRoot() { return false; }
std::string GetUserName() { return {}; }
void ChangeOwnership(const std::string&, const std::string&, bool) {}
bool RunAsAdmin(const std::string&, const std::string&) { return false; }
std::string GetTheComputerName() { return {}; }
std::vector<std::string> GetLocalIPs() { return {}; }
void WaitToPortAvailable(uint16_t) {}
std::string GetMachineID() { return "DEVICE_ID_NOT_AVAILABLE"; }
TSiteParts SplitSite(const std::string&) { return {}; }
TSiteTrust CheckSiteTrust(const std::string&) { return stNotListed; }
TSiteTrust CheckLocalResourceTrust(const std::string&) { return stNotListed; }
void SitesManagerAdd(const std::string&, bool) {}
void NormalizeAllowBlockLists() {}

} // namespace orvn
