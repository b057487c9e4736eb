// Windows: the spooler's job list is not read in this build yet, so the job
// watcher's source never connects and no job status is delivered.
#include "printing/PrintJobsWatcher.h"

namespace orvn {

namespace {

class TNoJobSource : public TPrintJobSource {
public:
    bool Connect(std::string& error) override
    {
        error = "Print job states are not available in this build yet.";
        return false;
    }
    bool Connected() const override { return false; }
    void Disconnect() override {}
    TQuery QueryJob(uint32_t, TPrintJobStatus&) override { return TQuery::Failed; }
    int SubscribeJobEvents(const std::string&) override { return 0; }
    TPull PullEvents(const std::vector<int>&, const std::vector<int>&, std::vector<TJobEvent>&) override
    {
        return TPull::Failed;
    }
    void CancelSubscription(const std::string&, int) override {}
};

} // namespace

std::unique_ptr<TPrintJobSource> CreatePrintJobSource()
{
    return std::make_unique<TNoJobSource>();
}

} // namespace orvn
