#include "core/BrillResources.h"

// The texts are initialised ahead of every other module's statics (GCC/Clang
// init_priority), so a static initialiser elsewhere that reads them sees the
// build's values, and they are destroyed after those modules' statics.
#if defined(__GNUC__)
#define ORVN_EARLY_INIT __attribute__((init_priority(101)))
#else
#define ORVN_EARLY_INIT
#endif

namespace orvn {

namespace {

// The branded values of this build. A build made from the template without
// branding keeps the placeholders below in their place.
constexpr const char* kProductName = "Orvane";
constexpr const char* kInternalName = "orvn";
constexpr const char* kCompanyName = "Brillane Software Ltd.";
constexpr const char* kShortCompanyName = "Brillane";
constexpr const char* kCompanyCountryCode = "GB";
constexpr const char* kCompanyWebsite = "https://www.brillane.example";
constexpr std::string_view kPortText = "28443";

struct TPlaceholder {
    std::string* Value;
    const char* Placeholder;
    const char* DebugValue;
};

} // namespace

std::string ORVNPRODUCTNAME ORVN_EARLY_INIT = kProductName;
std::string ORVNINTERNALNAME ORVN_EARLY_INIT = kInternalName;
std::string ORVNCOMPANYNAME ORVN_EARLY_INIT = kCompanyName;
std::string ORVNSHORTCOMPANYNAME ORVN_EARLY_INIT = kShortCompanyName;
std::string ORVNCOMPANYCOUNTRYCODE ORVN_EARLY_INIT = kCompanyCountryCode;
std::string ORVNCOMPANYWEBSITE ORVN_EARLY_INIT = kCompanyWebsite;
constinit int32_t ORVNPORT = ParseProductPort(kPortText);

void InitProductResources()
{
    const TPlaceholder placeholders[] = {
        {&ORVNPRODUCTNAME, "{product_name}", "ORVN DEBUG MODE"},
        {&ORVNINTERNALNAME, "{internal_name}", "orvndebug"},
        {&ORVNCOMPANYNAME, "{company_name}", "COMPANY"},
        {&ORVNSHORTCOMPANYNAME, "{short_company_name}", "SHORTCOMPANY"},
        {&ORVNCOMPANYCOUNTRYCODE, "{company_country}", "ZZ"},
        {&ORVNCOMPANYWEBSITE, "{website}", "https://www.example.com"},
    };
    for (const auto& p : placeholders)
        if (*p.Value == p.Placeholder)
            *p.Value = p.DebugValue;
}

} // namespace orvn
