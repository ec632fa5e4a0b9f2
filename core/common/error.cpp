// The error handle: construction, sharing, release and changes of the reason.
#include "common/error.h"

#include <atomic>

#include "error_kinds.h"

namespace Common {

const Error NoError;

Error::Error(uint32_t code, ErrorLocation location) noexcept {
  if (code != 0) {
    Node = BuildNode(code, &Detail::CodeOnlyKind, location, NodeField::Narrow(nullptr));
  }
}

Error::Error(uint32_t code, const char* text, ErrorLocation location) noexcept {
  if (code != 0) {
    // A text inside the loaded catalog is referenced (catalogs are never
    // freed); any other text is copied behind the head.
    Node = BuildNode(code, &Detail::NarrowTextKind, location, NodeField::Narrow(text));
  }
}

Error::Error(uint32_t code, const char16_t* text, ErrorLocation location) noexcept {
  if (code != 0) {
    Node = BuildNode(code, &Detail::WideTextKind, location, NodeField::Wide(text));
  }
}

Error::Error(const Error& other) noexcept : Node(other.Node) {
  if (Node) {
    Node->AddRef();
  }
}

Error::Error(Error&& other) noexcept : Node(other.Node) { other.Node = nullptr; }

Error& Error::operator=(const Error& other) noexcept {
  // Take the new node before releasing the old one, so self-assignment and
  // assignment from a reason of this chain stay safe.
  ErrorNode* previous = Node;
  Node = other.Node;
  if (Node) {
    Node->AddRef();
  }
  ErrorNode::ReleaseChain(previous);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    ErrorNode* previous = Node;
    Node = other.Node;
    other.Node = nullptr;
    ErrorNode::ReleaseChain(previous);
  }
  return *this;
}

Error::~Error() { ErrorNode::ReleaseChain(Node); }

Error Error::Adopt(ErrorNode* node) noexcept {
  Error error;
  error.Node = node;
  return error;
}

Error Error::GetReason() const {
  if (!Node || !Node->Reason) {
    return Error();
  }
  Node->Reason->AddRef();
  return Adopt(Node->Reason);
}

String Error::GetText() const {
  String text;
  if (Node) {
    Node->Kind->GetText(Node, text);
  }
  return text;
}

bool Error::MakeTopNodeUnique() noexcept {
  if (std::atomic_ref<uint64_t>(Node->RefCount).load(std::memory_order_acquire) == 1) {
    return true;
  }
  ErrorNode* clone = Node->Kind->Clone(Node);
  if (!clone) {
    return false;
  }
  // The clone takes over the old node's reason link; the caller replaces it.
  clone->Reason = Node->Reason;
  if (clone->Reason) {
    clone->Reason->AddRef();
  }
  ErrorNode::ReleaseChain(Node);
  Node = clone;
  return true;
}

Error& Error::SetReason(const Error& reason) noexcept {
  // Holding a reference of our own keeps the reason alive even when it is this
  // handle or part of its chain, and makes a node that would become its own
  // reason count as shared, so it is cloned instead of forming a cycle.
  Error newReason(reason);
  if (!Node) {
    *this = std::move(newReason);
    return *this;
  }
  if (!MakeTopNodeUnique()) {
    return *this;
  }
  ErrorNode* previous = Node->Reason;
  Node->Reason = newReason.Node;
  newReason.Node = nullptr;
  ErrorNode::ReleaseChain(previous);
  return *this;
}

void AddPosixError(Error& error, int errnoValue) {
  ErrorNode* node = AllocateNodeBlock(sizeof(ErrorNode));
  if (node) {
    FillNodeHead(node, ErrnoErrorCode, &Detail::ErrnoKind, TALVERN_LOCATION, 0);
    node->BlockSize = static_cast<uint32_t>(errnoValue);
  } else {
    node = SharedOutOfMemoryNode();
  }
  error.SetReason(Error::Adopt(node));
}

}  // namespace Common
