// The error of reading a null Common::Optional, out of line so that the
// template does not pull the catalog into every user.
#include "common/optional.h"

#include "common/catalog.h"

namespace Common::Detail {

void ThrowOptionalValueIsNull(ErrorLocation location) {
  throw Error(ErrorOptionalValueIsNull, GetMessage(Msg::OptionalValueIsNull), location);
}

}  // namespace Common::Detail
