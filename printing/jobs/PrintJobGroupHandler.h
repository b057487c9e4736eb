// The handler of a job group ("cpjg" frame): several print jobs under one
// request id. Each job prints from a folder of its own; every message about a
// job carries its "client_job_index" (the page counts its jobs from 0).
#pragma once

#include <memory>
#include <string>

#include "printing/jobs/PrintJobHandler.h"

namespace orvn {

class TClientPrintJobGroupParser;

class TPrintJobGroupHandler : public TPrintJobSubscriber {
public:
    TPrintJobGroupHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                          std::unique_ptr<TStream> window);
    ~TPrintJobGroupHandler() override;

    // Reads the group, says "Parsing OK. Starting printing" and prints its jobs.
    void Process() override;
    // Prints the jobs in order. A job that cannot be read or whose file fails
    // is cancelled with its index; that ends the request and the jobs after it
    // are not printed.
    void PrintJobs();

    // Owned; absent until Process has read the group.
    std::unique_ptr<TClientPrintJobGroupParser> GroupParser;
};

} // namespace orvn
