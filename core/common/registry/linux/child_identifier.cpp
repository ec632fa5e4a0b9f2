// Identifiers of the children of one key.
#include "child_identifier.h"

#include "common/assert.h"
#include "common/text_case.h"

namespace Common::Registry {

String MakeChildIdentifier(Sort sort, const String& name) {
  TALVERN_ASSERT(sort == KEY || sort == VALUE);
  String identifier(sort == KEY ? u"k" : u"v");
  identifier += name;
  return identifier;
}

bool IdentifiersMatch(const String& left, const String& right) {
  // A text that cannot be case-mapped stays as it is, so it still matches
  // itself exactly.
  String upperLeft = left;
  String upperRight = right;
  ToUpper(upperLeft);
  ToUpper(upperRight);
  return upperLeft == upperRight;
}

}  // namespace Common::Registry
