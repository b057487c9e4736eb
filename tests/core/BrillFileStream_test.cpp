/*
 * Checks that a TBrillFileStream shows just the range from start up to, but not including, end of
 * an inner stream, and keeps a position of its own. The inner bytes count up from 0, so a value
 * read back tells which inner offset it came from.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "core/BrillFileStream.h"

using namespace orvn;

namespace {
std::shared_ptr<TMemoryStream> Bytes(size_t n)
{
    ByteArray b(n);
    std::iota(b.begin(), b.end(), 0);
    return std::make_shared<TMemoryStream>(std::move(b));
}
} // namespace

TEST(BrillFileStream, WindowSizeSeekAndReadStopAtItsEnd)
{
    auto inner = Bytes(110);
    TBrillFileStream w(inner.get(), 5, 100);
    EXPECT_EQ(w.GetSize(), 95);
    EXPECT_EQ(w.Seek(0, soBeginning), 0);
    uint8_t buf[200];
    ASSERT_EQ(w.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 5);
    w.SetPosition(0);
    // Never past the window: the bytes after it (frame trailer and id) stay unread.
    EXPECT_EQ(w.Read(buf, 200), 95);
    // Window offset 94 is inner offset 5 + 94 = 99, the last byte before the end bound of 100.
    EXPECT_EQ(buf[94], 99);
    EXPECT_EQ(w.Read(buf, 10), 0);
    EXPECT_EQ(w.Seek(-5, soEnd), 90);
}

TEST(BrillFileStream, BothZeroMeansWholeInnerStream)
{
    auto inner = Bytes(7);
    TBrillFileStream w(inner.get(), 0, 0);
    EXPECT_EQ(w.GetSize(), 7);
}

TEST(BrillFileStream, NestedWindowsKeepTheirOwnPositions)
{
    auto inner = Bytes(100);
    TBrillFileStream outer(inner.get(), 10, 90);
    TBrillFileStream a(&outer, 10, 20); // inner bytes 20..29
    TBrillFileStream b(&outer, 70, 200); // clamped to outer's end: inner 80..89
    uint8_t x = 0;
    ASSERT_EQ(a.Read(&x, 1), 1);
    EXPECT_EQ(x, 20);
    uint8_t buf[50];
    EXPECT_EQ(b.Read(buf, 50), 10);
    EXPECT_EQ(buf[0], 80);
    ASSERT_EQ(a.Read(&x, 1), 1);
    EXPECT_EQ(x, 21);
    // Reading through a and b has not moved the window they share.
    EXPECT_EQ(outer.GetPosition(), 0);
}
