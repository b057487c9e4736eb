// Values that may be absent, their JSON form, and the status of one spooled job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"

namespace orvn {

// Equality of stored values; date-times compare field by field.
template <typename T>
bool NullableValueEquals(const T& a, const T& b)
{
    return a == b;
}
bool NullableValueEquals(const TDateTime& a, const TDateTime& b);

// A value that may be absent. Absent is not the same as "no object at all":
// the status below keeps each field as an optional TNullable, so a field can be
// missing (not written to JSON) or present without value (written as null).
template <typename T>
class TNullable {
public:
    bool HasValue = false;
    T Value{};

    TNullable() { Clear(); }
    explicit TNullable(T value) : HasValue(true), Value(std::move(value)) {}

    // Raises "Variable has no value" when absent.
    const T& GetValue() const
    {
        if (!HasValue) {
            throw Exception("Variable has no value");
        }
        return Value;
    }
    // Marks the value absent; the stored value is left as it was.
    void Clear() { HasValue = false; }
    void SetValue(T value)
    {
        Value = std::move(value);
        HasValue = true;
    }

    bool operator==(const TNullable& other) const
    {
        if (HasValue != other.HasValue) {
            return false;
        }
        return !HasValue || NullableValueEquals(Value, other.Value);
    }
};

// Writers of nullable values into JSON objects: the value, or null when absent.
// Each answers the position of the member in the object.
struct TNullableJSON {
    static size_t Add(TJSONObject& object, const std::string& name, const TNullable<std::string>& value);
    static size_t Add(TJSONObject& object, const std::string& name, const TNullable<bool>& value);
    // Dates as "yyyy-mm-ddThh:nn:ss.zzzZ"; the stored value is taken as UTC.
    static size_t Add(TJSONObject& object, const std::string& name, const TNullable<TDateTime>& value);
    static size_t Add(TJSONObject& object, const std::string& name, const TNullable<uint32_t>& value);
};

// Status of one spooled job as a job watcher reads it. A field left empty
// (std::nullopt) was not filled by the watcher and is not written to JSON.
struct TPrintJobStatus {
    std::optional<TNullable<uint32_t>> Id;
    std::optional<TNullable<std::string>> DocumentName;
    std::optional<TNullable<uint32_t>> Priority;
    std::optional<TNullable<uint32_t>> State;
    std::optional<TNullable<std::string>> StateDescription;
    std::optional<TNullable<TDateTime>> DateCreation;
    std::optional<TNullable<TDateTime>> DateProcessing;
    std::optional<TNullable<TDateTime>> DateCompleted;
    std::optional<TNullable<uint32_t>> TotalPages;
    std::optional<TNullable<uint32_t>> CompletedPages;
    std::optional<TNullable<std::string>> PrinterName;
    std::optional<TNullable<std::string>> UserName;
    std::optional<TNullable<uint32_t>> TotalBytes;
    std::optional<TNullable<uint32_t>> PrintedBytes;
    std::optional<TNullable<uint32_t>> ChangeReason;
    std::optional<TNullable<std::string>> ChangeReasonDescription;

    bool operator==(const TPrintJobStatus& other) const = default;
};

// The job-status object sent to pages: "id", "state", "state-description",
// "completed-pages", "date-completed", "date-creation", "date-processing",
// "total-pages", "priority", each only when its field exists (null without value).
TJSONObject TPrintJobStatusToJSON(const TPrintJobStatus& status);

} // namespace orvn
