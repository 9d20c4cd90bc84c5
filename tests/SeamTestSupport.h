// Observers of the platform's fault seam that several tests share.
#pragma once

#include <cstdint>

#include "platform/OsFault.h"

namespace seamtest {
// Every pause ends at once, nothing else is touched: for loads that retry
// an unusable list.
inline uint32_t NoWait(EOsCall point, const char*, uint32_t) { return point == EOsCall::Pause ? 1 : 0; }
}  // namespace seamtest
