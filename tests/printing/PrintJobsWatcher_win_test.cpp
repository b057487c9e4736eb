// The job watcher against the real spooler: under Wine that is Wine's spooler
// over the private cupsd (started before Wine), which sends no change
// notifications, so a job's end is learnt by asking the spooler about it.
#include "printing/PrintJobsWatcher.h"

#include <winspool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/WinText.h"
#include "printing/SpoolerJobsWatcher.h"
#include "tests/printing/WinSpoolSupport.h"

using namespace orvn;
using namespace std::chrono_literals;

using orvn::test::CupsRuns;

namespace {

// A raw job on the queue, open until End: its spooler job id.
class RawJob {
public:
    explicit RawJob(const std::string& printer)
    {
        std::wstring name = Utf8ToWide(printer);
        // A Wine process that has just started may still be bringing its
        // printer list in line with CUPS.
        for (int i = 0; i < 50 && !::OpenPrinterW(name.data(), &printer_, nullptr); ++i)
            std::this_thread::sleep_for(200ms);
        if (!printer_)
            return;
        wchar_t document[] = L"orvn watcher test";
        wchar_t type[] = L"RAW";
        DOC_INFO_1W info{document, nullptr, type};
        Id = ::StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&info));
        if (Id > 0) {
            char data[] = "watched job\n";
            DWORD written = 0;
            ::WritePrinter(printer_, data, sizeof(data) - 1, &written);
        }
    }
    void End()
    {
        if (printer_ && Id > 0 && !ended_)
            ::EndDocPrinter(printer_);
        ended_ = true;
    }
    ~RawJob()
    {
        End();
        if (printer_)
            ::ClosePrinter(printer_);
    }
    DWORD Id = 0;

private:
    HANDLE printer_ = nullptr;
    bool ended_ = false;
};

} // namespace

TEST(PrintJobsWatcherWin, CupsQueuesAreNotRemoteSessionPrinters)
{
    REQUIRE_CUPS();
    EXPECT_FALSE(IsRemoteSessionPrinter("orvn-raw")); // port "CUPS:orvn-raw"
    EXPECT_FALSE(IsRemoteSessionPrinter("no such printer"));
}

TEST(PrintJobsWatcherWin, TheSpoolerForgetsAPrintedJob)
{
    REQUIRE_CUPS();
    auto source = CreateSpoolerJobSource();
    RawJob job("orvn-raw");
    ASSERT_GT(job.Id, 0u);
    TPrintJobStatus status;
    const TSpoolerJobSource::TJobQuery open = source->QueryJob(job.Id, status);
    ASSERT_EQ(open, TSpoolerJobSource::TJobQuery::Found);
    EXPECT_EQ(status.Id->Value, job.Id);
    EXPECT_EQ(status.PrinterName->Value, "orvn-raw");
    EXPECT_EQ(status.DocumentName->Value, "orvn watcher test");
    job.End();
    EXPECT_EQ(source->QueryJob(job.Id, status), TSpoolerJobSource::TJobQuery::NotFound);
}

TEST(PrintJobsWatcherWin, APrintedJobGetsItsFinalDeliveryWithoutNotifications)
{
    REQUIRE_CUPS();
    std::mutex m;
    std::condition_variable cv;
    bool final = false;
    uint32_t state = 0;
    // Made after what its handler uses, so it ends before them.
    TPrintJobsWatcher watcher(nullptr);
    watcher.SetPollInterval(100ms);
    watcher.Start();
    RawJob job("orvn-raw");
    ASSERT_GT(job.Id, 0u);
    job.End();

    watcher.Subscribe(job.Id, [&](uint32_t, const TPrintJobStatus& status, bool last) {
        std::lock_guard<std::mutex> g(m);
        if (last) {
            final = true;
            state = status.State && status.State->HasValue ? status.State->Value : 0;
        }
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return final; }));
    EXPECT_EQ(state, kJobStatusDeleted);
    EXPECT_FALSE(watcher.IsSubscribed(job.Id));
}
