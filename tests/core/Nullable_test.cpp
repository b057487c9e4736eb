/*
 * Checks a value that may be absent, how it is written to JSON, and the print job status built
 * from such values. A status field has two kinds of absence: a field never set is left out of the
 * JSON, while one set without a value is written as null. Equality keeps the two apart as well,
 * but ignores what a cleared value still stores.
 */
#include "core/Nullable.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(NullableTest, ValueAndAbsence)
{
    TNullable<uint32_t> empty;
    EXPECT_FALSE(empty.HasValue);
    try {
        empty.GetValue();
        // Reached only if GetValue returns; reading an absent value must throw.
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("Variable has no value", e.what());
    }

    TNullable<std::string> text("x");
    EXPECT_EQ("x", text.GetValue());
    text.Clear();
    EXPECT_FALSE(text.HasValue);
    EXPECT_EQ("x", text.Value); // Clear leaves the stored value
    text.SetValue("y");
    EXPECT_EQ("y", text.GetValue());
}

TEST(NullableTest, JSONWritesValueOrNull)
{
    TJSONObject json = TJSONObject::object();
    // The result is the position of the new key: 0 for the first and 8 for the ninth. An absent
    // value takes a position too.
    EXPECT_EQ(0u, TNullableJSON::Add(json, "none", TNullable<uint32_t>()));
    // Zero is a value and must not turn into null; the same goes for false below.
    EXPECT_EQ(1u, TNullableJSON::Add(json, "zero", TNullable<uint32_t>(0)));
    // One past the largest signed 32-bit number; it would come out negative if it passed through
    // an int32_t.
    TNullableJSON::Add(json, "high", TNullable<uint32_t>(2147483648u));
    TNullableJSON::Add(json, "max", TNullable<uint32_t>(4294967295u));
    TNullableJSON::Add(json, "flag", TNullable<bool>(false));
    TNullableJSON::Add(json, "noflag", TNullable<bool>());
    TNullableJSON::Add(json, "text", TNullable<std::string>("a\"b"));
    TNullableJSON::Add(json, "date", TNullable<TDateTime>(TDateTime{2024, 1, 31, 12, 34, 56, 789}));
    EXPECT_EQ(8u, TNullableJSON::Add(json, "nodate", TNullable<TDateTime>()));
    // The keys stand in the order they were added, and the date keeps its milliseconds.
    EXPECT_EQ(R"({"none":null,"zero":0,"high":2147483648,"max":4294967295,"flag":false,"noflag":null,)"
              R"("text":"a\"b","date":"2024-01-31T12:34:56.789Z","nodate":null})",
              JSONToText(json));
}

TEST(NullableTest, StatusJSONKeyOrderAndMissingFields)
{
    TPrintJobStatus status;
    // With no field set the result is an empty object, without any nulls.
    EXPECT_EQ("{}", JSONToText(TPrintJobStatusToJSON(status)));

    // What the CUPS job watcher fills: every field up to PrintedBytes.
    status.Id = TNullable<uint32_t>(42);
    status.DocumentName = TNullable<std::string>("doc");
    status.Priority = TNullable<uint32_t>();
    status.State = TNullable<uint32_t>(9);
    status.StateDescription = TNullable<std::string>("completed");
    status.DateCreation = TNullable<TDateTime>();
    status.DateProcessing = TNullable<TDateTime>(TDateTime{2024, 1, 31, 12, 34, 56, 0});
    status.DateCompleted = TNullable<TDateTime>(TDateTime{2024, 2, 1, 0, 0, 1, 0});
    status.TotalPages = TNullable<uint32_t>();
    status.CompletedPages = TNullable<uint32_t>(3);
    status.PrinterName = TNullable<std::string>("q");
    status.UserName = TNullable<std::string>("u");
    status.TotalBytes = TNullable<uint32_t>();
    status.PrintedBytes = TNullable<uint32_t>();
    // The key order is the converter's own, not that of the assignments above. The document,
    // printer and user names and the two byte counts are set but not written.
    EXPECT_EQ(R"({"id":42,"state":9,"state-description":"completed","completed-pages":3,)"
              R"("date-completed":"2024-02-01T00:00:01.000Z","date-creation":null,)"
              R"("date-processing":"2024-01-31T12:34:56.000Z","total-pages":null,"priority":null})",
              JSONToText(TPrintJobStatusToJSON(status)));
}

TEST(NullableTest, StatusEqualityComparesEveryField)
{
    TPrintJobStatus a;
    a.Id = TNullable<uint32_t>(1);
    a.DateCreation = TNullable<TDateTime>(TDateTime{2024, 1, 1, 0, 0, 0, 0});
    TPrintJobStatus b = a;
    EXPECT_TRUE(a == b);
    // A difference of one second inside a nested date is enough to make the statuses unequal.
    b.DateCreation->Value.Second = 1;
    EXPECT_FALSE(a == b);
    // Equal again, so that only UserName can cause the next difference.
    b = a;
    b.UserName = TNullable<std::string>(); // present without value differs from missing
    EXPECT_FALSE(a == b);
    // A cleared value compares as absent whatever it still stores.
    TNullable<uint32_t> x(5), y(6);
    x.Clear();
    y.Clear();
    EXPECT_TRUE(x == y);
}

} // namespace
} // namespace orvn
