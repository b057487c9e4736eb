/*
 * Splits one stream holding several print jobs into separate job parsers. The constructor reads
 * two four-byte integers, the job count and the job area length, then takes everything after that
 * area as a JSON array of index pairs. GetClientJob later turns one pair into a window on the same
 * stream. Job bytes are not read during construction, and index ranges are checked only when a job
 * is requested.
 */
#include "printing/jobs/ClientPrintJobGroupParser.h"

#include "core/BrillUtils.h"

namespace orvn {

namespace {

const char* const kInconsistent = "Invalid ClientPrintJobGroup: The data indexes are not consistent";

int32_t ReadInt32At(TStream& stream, int64_t position)
{
    uint8_t bytes[4] = {};
    int64_t done = 0;
    while (done < 4) {
        const int64_t n = stream.ReadAt(position + done, bytes + done, 4 - done);
        if (n <= 0)
            throw Exception(kInconsistent);
        done += n;
    }
    return ConvertToInt(ByteArray(bytes, bytes + 4));
}

// An unsigned value above INT64_MAX becomes -1, which GetClientJob's range check rejects as either
// index.
int64_t ReadIndex(const TJSONObject& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_integer())
        return value.get<int64_t>();
    return 0;
}

} // namespace

// Only the stream's pointer is kept, so the stream must outlive this parser.
TClientPrintJobGroupParser::TClientPrintJobGroupParser(TStream& stream, const TJobExtractLimits& limits)
    : stream_(&stream), limits_(limits)
{
    const int64_t size = stream.GetSize();
    if (size < 8)
        throw Exception(kInconsistent);
    Count = ReadInt32At(stream, 0);
    const int64_t n = ReadInt32At(stream, 4);
    // The sum is done in 64 bits, so a length near the 32-bit maximum cannot wrap past this check.
    // With size 100, n may be at most 92, which leaves no JSON text.
    if (n < 0 || n + 8 > size)
        throw Exception(kInconsistent);
    jobAreaLength_ = n;

    // Checked before the text buffer is allocated, so the header cannot force an oversized
    // allocation.
    if (size - 8 - n > limits_.MaxJSONBytes)
        throw Exception("Invalid ClientPrintJobGroup: The limits exceed the size limit");
    TJSONObject limitsJSON;
    try {
        std::string text(static_cast<size_t>(size - 8 - n), '\0');
        int64_t done = 0;
        while (done < size - 8 - n) {
            const int64_t got = stream.ReadAt(8 + n + done, text.data() + done, size - 8 - n - done);
            if (got <= 0)
                throw Exception("the limits cannot be read");
            done += got;
        }
        limitsJSON = ParsePageJSON(text);
        if (!limitsJSON.is_array())
            throw Exception("the limits are not a JSON array");
    } catch (const std::exception& e) {
        throw Exception(std::string("Invalid ClientPrintJobGroup: JSON data is not valid: ") + e.what());
    }
    // Also rules out a negative Count, and keeps Jobs and Count equal in length, which
    // GetClientJob's bounds check relies on.
    if (static_cast<int64_t>(limitsJSON.size()) != Count)
        throw Exception("Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value");
    for (const TJSONObject& element : limitsJSON) {
        if (!element.is_object() || !element.contains("startIndex") || !element.contains("endIndex"))
            throw Exception("Invalid ClientPrintJobGroup: JSON metadata is not complete");
        Jobs.push_back(TClientPrintJobInfo{ReadIndex(element["startIndex"]), ReadIndex(element["endIndex"])});
    }
}

std::unique_ptr<TClientPrintJobParser> TClientPrintJobGroupParser::GetClientJob(int32_t index)
{
    if (index < 0 || index >= Count)
        throw Exception("ClientPrintJobGroup parsing error: Index overflow");
    const TClientPrintJobInfo& job = Jobs[static_cast<size_t>(index)];
    // The job's bytes lie inside the job area, first to last.
    if (job.StartIndex < 0 || job.StartIndex > job.EndIndex || job.EndIndex >= jobAreaLength_)
        throw Exception("Invalid ClientPrintJobGroup: The job indexes are not consistent");
    // Indexes count from the end of the 8-byte header and EndIndex is inclusive: 0 and 9 give 8
    // and 18, a span of ten bytes.
    auto window = std::make_unique<TBrillFileStream>(stream_, 8 + job.StartIndex, 9 + job.EndIndex);
    return std::make_unique<TClientPrintJobParser>(std::move(window), limits_);
}

} // namespace orvn
