/*
 * Checks the product values: they are ready before other statics read them, port text that is not
 * a valid port gives 28443, and InitProductResources replaces brace placeholders but leaves
 * branded values alone. The strings are mutable globals shared by the whole test program, so the
 * last test saves them and puts them back.
 */
#include "core/BrillResources.h"

#include <gtest/gtest.h>

namespace {

// Read during static initialisation: must already hold the build's values.
const std::string g_nameAtStaticInit = orvn::ORVNPRODUCTNAME;
const std::string g_companyAtStaticInit = orvn::ORVNCOMPANYNAME;

TEST(BrillResources, ValuesAreSetBeforeOtherStaticsRun)
{
    EXPECT_EQ(g_nameAtStaticInit, "Orvane");
    EXPECT_EQ(g_companyAtStaticInit, orvn::ORVNCOMPANYNAME);
    EXPECT_EQ(orvn::ORVNPORT, 28443);
}

TEST(BrillResources, PortTextFallsBackWhenNotAPort)
{
    // Ports 1 to 65535 are accepted. 65536, one past the top, falls back, and so does " 80",
    // because a leading space is not skipped.
    const struct {
        const char* Text;
        int32_t Port;
    } cases[] = {
        {"28443", 28443}, {"29000", 29000}, {"65535", 65535}, {"1", 1},
        {"", 28443}, {"0", 28443}, {"abc", 28443}, {"28443x", 28443}, {"-1", 28443},
        {"65536", 28443}, {"999999", 28443}, {" 80", 28443},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvn::ParseProductPort(c.Text), c.Port) << '"' << c.Text << '"';
}

TEST(BrillResources, PlaceholdersOfAnUnbrandedBuildGetDebugValues)
{
    // Pointers to the globals themselves, so the same list serves to save, compare and restore
    // them.
    std::string* texts[] = {&orvn::ORVNPRODUCTNAME, &orvn::ORVNINTERNALNAME, &orvn::ORVNCOMPANYNAME,
        &orvn::ORVNSHORTCOMPANYNAME, &orvn::ORVNCOMPANYCOUNTRYCODE, &orvn::ORVNCOMPANYWEBSITE};
    std::vector<std::string> saved;
    for (auto* t : texts)
        saved.push_back(*t);

    orvn::InitProductResources(); // branded values stay
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(*texts[i], saved[i]);

    orvn::ORVNPRODUCTNAME = "{product_name}";
    orvn::ORVNINTERNALNAME = "{internal_name}";
    orvn::ORVNCOMPANYNAME = "{company_name}";
    orvn::ORVNSHORTCOMPANYNAME = "{short_company_name}";
    orvn::ORVNCOMPANYCOUNTRYCODE = "{company_country}";
    orvn::ORVNCOMPANYWEBSITE = "{website}";
    orvn::InitProductResources();
    EXPECT_EQ(orvn::ORVNPRODUCTNAME, "ORVN DEBUG MODE");
    EXPECT_EQ(orvn::ORVNINTERNALNAME, "orvndebug");
    EXPECT_EQ(orvn::ORVNCOMPANYNAME, "COMPANY");
    EXPECT_EQ(orvn::ORVNSHORTCOMPANYNAME, "SHORTCOMPANY");
    EXPECT_EQ(orvn::ORVNCOMPANYCOUNTRYCODE.size(), 2u);
    EXPECT_NE(orvn::ORVNCOMPANYWEBSITE, "{website}");

    // The checks above are EXPECT, not ASSERT: a failed ASSERT would return before this loop and
    // leave the debug values in place for later tests.
    for (size_t i = 0; i < saved.size(); ++i)
        *texts[i] = saved[i];
}

} // namespace
