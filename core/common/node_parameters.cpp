// Walking the parameters of a node: through the deserialized kind's table, or
// by name for every other kind.
#include "node_parameters.h"

#include "error_kinds.h"

namespace Common::Detail {

NodeParameters::NodeParameters(const ErrorNode* node)
    : Node(node), Deserialized(node->Kind == &DeserializedKind) {
  if (Deserialized) {
    RemainingNames = DeserializedNameList(node);
    Count = DeserializedParameterCount(node);
  } else {
    Names = node->Kind->GetParamNames(node);
  }
}

bool NodeParameters::Next() {
  if (Deserialized) {
    if (Index == Count) {
      return false;
    }
    // The reader admits neither empty names nor commas inside a name, so
    // the list holds exactly one name per table entry.
    const char* end = RemainingNames;
    while (*end != ',' && *end != '\0') {
      ++end;
    }
    CurrentName = std::string_view(RemainingNames, static_cast<size_t>(end - RemainingNames));
    RemainingNames = *end == ',' ? end + 1 : end;
    Value = DeserializedValueAt(Node, Index++);
    return true;
  }
  while (NextStart <= Names.size()) {
    size_t comma = Names.find(',', NextStart);
    if (comma == std::string::npos) {
      comma = Names.size();
    }
    LookupName.assign(Names, NextStart, comma - NextStart);
    NextStart = comma + 1;
    if (!LookupName.empty()) {
      CurrentName = LookupName;
      return true;
    }
  }
  return false;
}

const char* NodeParameters::GetAnsi() const {
  return Deserialized ? Value.GetAnsi() : Node->Kind->GetAnsi(Node, LookupName.c_str());
}

const char16_t* NodeParameters::GetWide() const {
  return Deserialized ? Value.GetWide() : Node->Kind->GetWide(Node, LookupName.c_str());
}

uint64_t NodeParameters::GetNumber() const {
  return Deserialized ? Value.GetNumber() : Node->Kind->GetNumber(Node, LookupName.c_str());
}

}  // namespace Common::Detail
