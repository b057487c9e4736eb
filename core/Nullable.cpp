/*
 * Turns nullable values into JSON members and a print job's status into a JSON object. The status
 * writer passes each chosen field through a filter that drops fields that do not exist; the rest
 * reach the typed Add overloads, which pick the value or null and leave the storing to one shared
 * helper.
 */
#include "core/Nullable.h"

namespace orvn {

// Being no template, this overload wins over the generic one when TNullable compares dates.
// Equality is exact down to the millisecond.
bool NullableValueEquals(const TDateTime& a, const TDateTime& b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour &&
           a.Minute == b.Minute && a.Second == b.Second && a.Millisecond == b.Millisecond;
}

namespace {

// Anything that is not yet an object is replaced by an empty one first, and an existing member of
// the same name is overwritten. The position is counted after the write, in the object's own
// iteration order.
size_t Put(TJSONObject& object, const std::string& name, TJSONObject value)
{
    if (!object.is_object()) {
        object = TJSONObject::object();
    }
    object[name] = std::move(value);
    size_t index = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++index) {
        if (it.key() == name) {
            return index;
        }
    }
    return index;
}

// The outer optional decides whether the member is written at all, the inner HasValue whether it
// is a value or null.
template <typename T>
void AddIfPresent(TJSONObject& object, const char* name, const std::optional<TNullable<T>>& field)
{
    if (field) {
        TNullableJSON::Add(object, name, *field);
    }
}

} // namespace

size_t TNullableJSON::Add(TJSONObject& object, const std::string& name, const TNullable<std::string>& value)
{
    return Put(object, name, value.HasValue ? TJSONObject(value.Value) : TJSONObject(nullptr));
}

size_t TNullableJSON::Add(TJSONObject& object, const std::string& name, const TNullable<bool>& value)
{
    return Put(object, name, value.HasValue ? TJSONObject(value.Value) : TJSONObject(nullptr));
}

size_t TNullableJSON::Add(TJSONObject& object, const std::string& name, const TNullable<TDateTime>& value)
{
    return Put(object, name, value.HasValue ? TJSONObject(DateToISO8601(value.Value, true)) : TJSONObject(nullptr));
}

size_t TNullableJSON::Add(TJSONObject& object, const std::string& name, const TNullable<uint32_t>& value)
{
    return Put(object, name, value.HasValue ? TJSONObject(value.Value) : TJSONObject(nullptr));
}

// With Id holding 7, StateDescription present without value and the rest empty, this gives
// {"id":7,"state-description":null}. Names, byte counts and the change reason stay out even when
// filled.
TJSONObject TPrintJobStatusToJSON(const TPrintJobStatus& status)
{
    TJSONObject json = TJSONObject::object();
    AddIfPresent(json, "id", status.Id);
    AddIfPresent(json, "state", status.State);
    AddIfPresent(json, "state-description", status.StateDescription);
    AddIfPresent(json, "completed-pages", status.CompletedPages);
    AddIfPresent(json, "date-completed", status.DateCompleted);
    AddIfPresent(json, "date-creation", status.DateCreation);
    AddIfPresent(json, "date-processing", status.DateProcessing);
    AddIfPresent(json, "total-pages", status.TotalPages);
    AddIfPresent(json, "priority", status.Priority);
    return json;
}

} // namespace orvn
