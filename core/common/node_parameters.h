#pragma once

// Walking all parameters of a node in list order, for the readers that visit
// every one of them: the serialized form and the text rendering.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "deserialized_kind.h"

namespace Common::Detail {

// The parameters of one node, in the order of its GetParamNames list
// (empty names skipped); each answers what the node's lookup of its name
// answers. The whole walk costs time linear in the node's size: a node read
// back from the serialized form is walked through its table, other kinds
// give their name list once and are asked by name. The node must outlive the
// walk.
//
//   for (NodeParameters parameter(node); parameter.Next();) { ... }
class NodeParameters {
 public:
  explicit NodeParameters(const ErrorNode* node);

  // Moves to the next parameter, the first on the first call; false when
  // there is none left.
  bool Next();

  // The current parameter; valid until the next call of Next.
  std::string_view Name() const { return CurrentName; }
  const char* GetAnsi() const;
  const char16_t* GetWide() const;
  uint64_t GetNumber() const;

 private:
  const ErrorNode* Node;
  const bool Deserialized;
  std::string_view CurrentName;

  // A node of another kind: its name list and where the next name starts;
  // the current name as a zero-terminated copy for the kind's lookups.
  std::string Names;
  size_t NextStart = 0;
  std::string LookupName;

  // A deserialized node: its names not yet walked, the current value.
  const char* RemainingNames = nullptr;
  size_t Index = 0;
  size_t Count = 0;
  DeserializedValue Value;
};

}  // namespace Common::Detail
