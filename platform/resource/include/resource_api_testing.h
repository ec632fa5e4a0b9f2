#pragma once

// Test seams of the resource library: failures its callers must survive and
// what they leave open. Not for production callers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "resource_api.h"

namespace ResourceApi::Testing {

// The next count calls of SubscribeLanguageEvents behave as when memory runs
// out: the handler is neither registered nor called. 0 ends the failures.
void FailSubscriptions(uint32_t count);

// The number of handles OpenModule returned that CloseModule has not released.
size_t OpenModuleCount();

// The handlers registered now, in order: what a SetLanguage that started now
// would call, even after they were unsubscribed.
std::vector<LanguageHandler> RegisteredHandlers();

}  // namespace ResourceApi::Testing
