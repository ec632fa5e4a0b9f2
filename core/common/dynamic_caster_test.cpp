/*
 * Checks that a cast by name returns the pointer registered under exactly that name, and null for
 * anything else. The object under test registers its interfaces in its constructor, and callers
 * cast the untyped result back to the same interface type.
 */
#include "common/dynamic_caster.h"

#include <gtest/gtest.h>

namespace {

struct Reader {
  virtual ~Reader() = default;
  int Value = 1;
};

struct Writer {
  virtual ~Writer() = default;
  int Value = 2;
};

// A class with two interfaces and one registration each, as classes that
// take part register themselves.
class Both : public virtual Common::DynamicCasterImpl, public Reader, public Writer {
 public:
  Both() {
    // The cast comes before the conversion to void*, which drops the type: Reader and Writer sit
    // at different addresses inside the object.
    RegisterInterface("P6Reader", static_cast<Reader*>(this));
    RegisterInterface("P6Writer", static_cast<Writer*>(this));
  }
};

class Plain : public virtual Common::DynamicCasterImpl {};

TEST(DynamicCaster, AnswersExactlyTheRegisteredNames) {
  Both object;
  Common::DynamicCaster& caster = object;
  EXPECT_EQ(static_cast<Reader*>(caster.DynamicCast("P6Reader")), static_cast<Reader*>(&object));
  EXPECT_EQ(static_cast<Writer*>(caster.DynamicCast("P6Writer")), static_cast<Writer*>(&object));
  EXPECT_EQ(static_cast<Reader*>(caster.DynamicCast("P6Reader"))->Value, 1);
  EXPECT_EQ(static_cast<Writer*>(caster.DynamicCast("P6Writer"))->Value, 2);
  // Near misses: a prefix, a longer name, other case and a trailing space.
  for (const char* name : {"P6Reade", "P6Readerx", "p6reader", "", "P6Reader "}) {
    EXPECT_EQ(caster.DynamicCast(name), nullptr) << name;
  }
  EXPECT_EQ(caster.DynamicCast(nullptr), nullptr);
}

TEST(DynamicCaster, AnObjectThatRegistersNothingAnswersNothing) {
  Plain object;
  EXPECT_EQ(object.DynamicCast("PN13Serialization24ContainerAwareSerializerE"), nullptr);
  EXPECT_EQ(object.DynamicCast(nullptr), nullptr);
}

}  // namespace
