#pragma once

// Guards that close what generated code opened in a packet, also when a
// value in between throws.
//
// A scope is made right after its element was entered (or opened); when it
// ends before Finish was called it leaves the element with its own copy of
// the descriptor. An error raised then is traced at level 4 and dropped, as a
// destructor may run while another error unwinds. Code that must know
// whether leaving the element worked calls Finish, which lets the error
// through.

#include <cstdint>
#include <utility>

#include "serialize/deserializer.h"
#include "serialize/meta_info.h"
#include "serialize/serializer.h"

namespace Serialization {

class ReadScope {
 public:
  // The deserializer is borrowed and must outlive the scope.
  ReadScope(Deserializer& deserializer, const MetaInfo& meta) : Reader(deserializer), Meta(meta) {}
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  ~ReadScope();

  // Leaves the element now; the scope does nothing more. Errors propagate.
  void Finish();

 private:
  Deserializer& Reader;
  MetaInfo Meta;
  bool Finished = false;
};

class WriteScope {
 public:
  // The serializer is borrowed and must outlive the scope.
  WriteScope(Serializer& serializer, MetaInfo meta) : Writer(serializer), Meta(std::move(meta)) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();

  // Closes the element now; the scope does nothing more. Errors propagate.
  void Finish();

 private:
  Serializer& Writer;
  MetaInfo Meta;
  bool Finished = false;
};

// Saves the serializer's side field when made; when it ends armed, puts the
// saved number back. Generated writers hold one around every field.
class SideFieldGuard {
 public:
  explicit SideFieldGuard(Serializer& serializer)
      : Writer(serializer), Saved(serializer.GetSideField()) {}
  SideFieldGuard(const SideFieldGuard&) = delete;
  SideFieldGuard& operator=(const SideFieldGuard&) = delete;
  ~SideFieldGuard() {
    if (Armed) {
      Writer.SetSideField(Saved);
    }
  }

  void Arm() { Armed = true; }
  void Disarm() { Armed = false; }

 private:
  Serializer& Writer;
  uint64_t Saved;
  bool Armed = false;
};

}  // namespace Serialization
