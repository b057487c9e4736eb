// The reader of a job group's binary payload:
//
//   [0, 4)        Count, the number of jobs (int32 little endian)
//   [4, 8)        N, the length of the job area
//   [8, 8+N)      the jobs, each a complete print job payload
//   [8+N, end)    the limits: a JSON array of Count {"startIndex", "endIndex"};
//                 job i is the job-area bytes startIndex..endIndex inclusive
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/BrillFileStream.h"
#include "printing/jobs/ClientJobParser.h"
#include "printing/jobs/ClientPrintJobParser.h"

namespace orvn {

struct TClientPrintJobInfo {
    int64_t StartIndex = 0;
    int64_t EndIndex = 0;
};

class TClientPrintJobGroupParser : public TClientJobParser {
public:
    // Reads the group header and the limits; stream must outlive the reader
    // and every job reader it makes.
    explicit TClientPrintJobGroupParser(TStream& stream, const TJobExtractLimits& limits = {});

    // A new reader over job index (with a folder of its own); the caller owns
    // it. Raises "ClientPrintJobGroup parsing error: Index overflow" for an
    // index outside the group and the job reader's errors for its bytes.
    std::unique_ptr<TClientPrintJobParser> GetClientJob(int32_t index);

    int32_t Count = 0;
    std::vector<TClientPrintJobInfo> Jobs;

private:
    TStream* stream_;
    int64_t jobAreaLength_ = 0;
    TJobExtractLimits limits_;
};

} // namespace orvn
