// Icons of the Shell's printers folder matched to printer names.
#include <gtest/gtest.h>

#include "core/PrinterIconCache.h"

using namespace orvn;

TEST(PrinterIconCache, SameIconStoredOnce)
{
    TPrinterIconCache cache;
    EXPECT_TRUE(cache.Empty());
    EXPECT_EQ(cache.Find("laser"), "");
    cache.Add("laser", "AAAA");
    cache.Add("inkjet", "AAAA");
    cache.Add("fax", "BBBB");
    // Three names but two different icons: "laser" and "inkjet" share one stored text.
    EXPECT_EQ(cache.IconCount(), 2u);
    EXPECT_EQ(cache.Find("inkjet"), "AAAA");
    EXPECT_EQ(cache.Find("fax"), "BBBB");
    cache.Clear();
    EXPECT_TRUE(cache.Empty());
    EXPECT_EQ(cache.Find("fax"), "");
}

TEST(PrinterIconCache, MatchesLocalAndSharedNames)
{
    TPrinterIconCache cache;
    // The Shell names a shared printer "share on server", while callers ask for \\server\share. So
    // \\srv\laser has to find "laser on srv".
    cache.Add("Office Laser", "LOCAL");
    cache.Add("laser on srv", "SHARED");
    cache.Add("laser on srv2", "OTHER");
    // Case is ignored, but the rest must match exactly: a trailing space, another server or the
    // bare share name finds nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"office laser", "LOCAL"},
        {"OFFICE LASER", "LOCAL"},
        {"Office Laser ", ""},
        {"\\\\srv\\laser", "SHARED"},
        {"\\\\srv2\\laser", "OTHER"},
        {"\\\\other\\laser", ""},
        {"\\\\srv", ""},   // no share
        {"\\\\\\laser", ""}, // no server
        {"laser", ""},
    };
    for (const auto& [name, icon] : cases)
        EXPECT_EQ(cache.Find(name), icon) << name;
}
