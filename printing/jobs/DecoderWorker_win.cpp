// On Windows the worker is held by the job object the agent put it in
// (memory, one process, ended with the agent) and has inherited nothing but
// its channel.
#include "printing/jobs/DecoderWorker.h"

namespace orvn {

void LockDownDecoderWorker() {}

} // namespace orvn
