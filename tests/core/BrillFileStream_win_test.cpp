// The descriptor stream on Windows: exclusive creation, positioned reads and
// writes through the system handle, UTF-8 names.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

TEST(BrillFileStreamWin, CreateNewIsExclusiveAndReadsAtPositions)
{
    test::TempDir dir;
    const std::string path = dir.Str() + "\\\xCE\xB1\xCE\xB2\xCE\xB3-\xE6\x97\xA5.bin";
    std::unique_ptr<THandleStream> file = THandleStream::CreateNew(path);
    ASSERT_NE(file, nullptr);
    // A taken name is reported as null, a missing directory by an exception, so callers have to
    // handle both.
    EXPECT_EQ(THandleStream::CreateNew(path), nullptr) << "the name is taken";
    EXPECT_THROW(THandleStream::CreateNew(dir.Str() + "\\missing\\x"), Exception);
    EXPECT_TRUE(file->IsRegularFile());

    std::string data(300000, '\0');
    // The pattern repeats every 256 bytes. The blocks read below start at multiples of 70000,
    // which fall at 0, 112, 224 and 80 within that period, so a block read from another thread's
    // start would not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(file->Write(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    EXPECT_EQ(file->GetSize(), static_cast<int64_t>(data.size()));

    // Windows over the file read side by side from several threads without
    // moving each other.
    std::shared_ptr<TStream> shared = THandleStream::OpenRead(path);
    std::vector<std::thread> readers;
    // Each thread writes its own int. A vector<bool> packs its flags into shared words, which
    // would make these writes a data race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            const int64_t start = t * 70000;
            TBrillFileStream window(shared, start, start + 70000);
            std::string got(70000, '\0');
            window.ReadBuffer(got.data(), 70000);
            char extra;
            // The file goes on after the last window (280000 of 300000 bytes), so a read of 0 here
            // comes from the window's end, not the file's.
            ok[t] = got == data.substr(static_cast<size_t>(start), 70000) && window.Read(&extra, 1) == 0;
        });
    }
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
    char tail[10];
    // A read across the end is cut short to the 4 bytes left; one that starts beyond it gives 0
    // and does not throw.
    EXPECT_EQ(shared->ReadAt(static_cast<int64_t>(data.size()) - 4, tail, 10), 4);
    EXPECT_EQ(shared->ReadAt(static_cast<int64_t>(data.size()) + 10, tail, 10), 0);

    file->Truncate(10);
    EXPECT_EQ(file->GetSize(), 10);
    // The write left the position at 300000; cutting the file pulls it back to the new end.
    EXPECT_EQ(file->GetPosition(), 10);
    file->Truncate();
    EXPECT_EQ(file->GetSize(), 0);
    EXPECT_THROW(THandleStream::OpenRead(dir.Str() + "\\none"), Exception);
}

} // namespace
} // namespace orvn
