#pragma once

// The field descriptor that generated code passes with every value it writes
// into an XML packet or reads from one.
//
// Descriptors are plain values, copied freely. Their trait lists are shared
// and immutable, so copies share them; a trait's texts are borrowed and must
// outlive every packet written with them (string literals, in practice).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Serialization {

// One trait of an element, written into its traits block. None of the three
// texts may be null.
struct MetaInfoTrait {
  const char* Name;
  const char* Type;
  const char* Value;
};

using MetaInfoTraitList = std::vector<MetaInfoTrait>;

struct MetaInfo {
  // The element name, bytes written unchanged. Empty: no element at all; the
  // element operations do nothing for it.
  std::string Name;
  // Not 0: the element carries a "version" attribute.
  uint64_t Version = 0;
  // Either list, when present (even empty), gives the element a traits block.
  // Descriptors used for reading carry neither.
  std::shared_ptr<const MetaInfoTraitList> Traits;
  std::shared_ptr<const MetaInfoTraitList> ExtraTraits;
  // Reading accepts only the next element in document order, never searching.
  bool Positional = false;
  // 0: the field belongs to every packet; otherwise only to serializers made
  // with this selector.
  uint32_t Selector = 0;
  // The version written in place of Version when the selector matches.
  uint64_t SelectorVersion = 0;
};

// A descriptor that names an element and nothing else.
inline MetaInfo NamedMetaInfo(std::string name) {
  MetaInfo meta;
  meta.Name = std::move(name);
  return meta;
}

}  // namespace Serialization
