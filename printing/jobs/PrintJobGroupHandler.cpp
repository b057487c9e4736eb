#include "printing/jobs/PrintJobGroupHandler.h"

#include "printing/jobs/ClientPrintJobGroupParser.h"
#include "printing/jobs/ClientPrintJobParser.h"

namespace orvn {

namespace {
std::string FailureText(const std::exception* e) { return e ? std::string(e->what()) : "Unknown failure"; }
} // namespace

TPrintJobGroupHandler::TPrintJobGroupHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType,
                                             const std::string& id, std::unique_ptr<TStream> window)
    : TPrintJobSubscriber(std::move(manager), jobType, id, std::move(window), true, "ClientPrintJobGroup done")
{
}

TPrintJobGroupHandler::~TPrintJobGroupHandler() = default;

void TPrintJobGroupHandler::Process()
{
    if (StartParsing("Invalid ClientPrintJobGroup: The data indexes are not consistent",
                     [this] { GroupParser = std::make_unique<TClientPrintJobGroupParser>(*RequestStream); }))
        PrintJobs();
}

void TPrintJobGroupHandler::PrintJobs()
{
    for (int32_t index = 0; index < GroupParser->Count && !IsFinished(); ++index) {
        std::unique_ptr<TClientPrintJobParser> job;
        try {
            job = GroupParser->GetClientJob(index);
        } catch (const std::exception& e) {
            CancelJob("", index, FailureText(&e));
            break;
        } catch (...) {
            CancelJob("", index, FailureText(nullptr));
            break;
        }
        if (!PrintFiles(*job, index))
            break;
    }
    EndPrinting();
}

} // namespace orvn
