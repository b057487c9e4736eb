/*
 * Builds the reversed copy from reverse iterators, leaving the source unchanged.
 */
#include "core/UFunctionalStringList.h"

namespace orvn {

TFunctionalStringList TFunctionalStringList::Reverse() const
{
    return TFunctionalStringList(rbegin(), rend());
}

} // namespace orvn
