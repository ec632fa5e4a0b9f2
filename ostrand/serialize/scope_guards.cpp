#include "serialize/scope_guards.h"

#include <exception>

#include "common/trace.h"

namespace Serialization {

namespace {

// Runs the leave operation of a scope that ends unfinished, from a
// destructor, which must not throw. A packet that cannot grow any further
// (std::bad_alloc, std::length_error) is traced as the memory failure it is.
// The leave operations reach no cancellation point, so no unwinding of a
// stopped thread starts in here.
template <typename Leave>
void LeaveFromDestructor(Leave&& leave) noexcept {
  try {
    leave();
  } catch (const Common::Error& error) {
    TraceError(Common::TraceErrorLevel, error);
  } catch (const std::exception&) {
    TraceError(Common::TraceErrorLevel,
               Common::Error(Common::ErrorNotEnoughMemory, TALVERN_LOCATION));
  }
}

}  // namespace

ReadScope::~ReadScope() {
  if (!Finished) {
    Finished = true;
    LeaveFromDestructor([this] { Reader.FinishReadMetaInfo(Meta); });
  }
}

void ReadScope::Finish() {
  Finished = true;
  Reader.FinishReadMetaInfo(Meta);
}

WriteScope::~WriteScope() {
  if (!Finished) {
    Finished = true;
    LeaveFromDestructor([this] { Writer.FinishWriteMetaInfo(Meta); });
  }
}

void WriteScope::Finish() {
  Finished = true;
  Writer.FinishWriteMetaInfo(Meta);
}

}  // namespace Serialization
