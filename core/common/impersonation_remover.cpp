#include "common/impersonation_remover.h"

namespace Common {

// Out of line, so each class has one home for its virtual table.
ThreadToken::~ThreadToken() = default;
ImpersonationRemover::~ImpersonationRemover() = default;

}  // namespace Common
