#pragma once

// Casting by type name: how an object is asked for one of its interfaces
// across module boundaries, where a language-level cast cannot be trusted
// (each module has its own type information).
//
// A name is "P" followed by the class's mangled name, for example
// "PN13Serialization24ContainerAwareSerializerE". An object answers only to
// the names that its classes' constructors registered. The table is built
// while the object is constructed and only read afterwards, so casts may run
// on any thread that may use the object.

#include <functional>
#include <map>
#include <string>

namespace Common {

class DynamicCaster {
 public:
  virtual ~DynamicCaster() = default;
  // The object seen as the interface registered under exactly typeName, or
  // null when that name is absent or typeName is null. The pointer is
  // borrowed from the object and lives as long as it.
  virtual void* DynamicCast(const char* typeName) = 0;
};

// DynamicCaster over an ordered table, empty at construction. Classes that
// take part derive from it virtually and register themselves in their
// constructors.
class DynamicCasterImpl : public virtual DynamicCaster {
 public:
  DynamicCasterImpl() = default;
  DynamicCasterImpl(const DynamicCasterImpl&) = delete;
  DynamicCasterImpl& operator=(const DynamicCasterImpl&) = delete;
  ~DynamicCasterImpl() override;

  void* DynamicCast(const char* typeName) override;

 protected:
  // Stores interface under typeName, replacing what an earlier constructor
  // stored under the same name. Running out of memory throws std::bad_alloc.
  void RegisterInterface(const char* typeName, void* interface);

 private:
  std::map<std::string, void*, std::less<>> Interfaces;
};

}  // namespace Common
