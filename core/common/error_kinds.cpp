// The built-in kinds: code only, narrow text, UTF-16 text and errno.
#include "error_kinds.h"

#include <cstring>

namespace Common::Detail {

namespace {

void NoText(const ErrorNode*, String& text) { text.clear(); }

void WidenBytes(const char* bytes, String& text) {
  text.clear();
  for (auto* p = reinterpret_cast<const unsigned char*>(bytes); p && *p; ++p) {
    text.push_back(static_cast<char16_t>(*p));
  }
}

void NarrowGetText(const ErrorNode* node, String& text) {
  WidenBytes(static_cast<const char*>(node->Resolve(node->Text)), text);
}

int ErrnoOf(const ErrorNode* node) { return static_cast<int>(node->BlockSize); }

void ErrnoGetText(const ErrorNode* node, String& text) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  WidenBytes(strerror_r(ErrnoOf(node), buffer, sizeof buffer), text);
}

uint64_t ErrnoGetNumber(const ErrorNode* node, const char* name) {
  return name && std::strcmp(name, "code") == 0 ? static_cast<uint64_t>(ErrnoOf(node)) : 0;
}

// Only the fixed part exists: BlockSize is not a size in this kind.
ErrorNode* ErrnoClone(const ErrorNode* node) {
  ErrorNode* copy = AllocateNodeBlock(sizeof(ErrorNode));
  if (copy) {
    *copy = *node;
    copy->RefCount = 1;
    copy->Reason = nullptr;
  }
  return copy;
}

std::string ErrnoParamNames(const ErrorNode*) { return "code,$module"; }

}  // namespace

const ErrorNodeKind CodeOnlyKind = {
    StockKind::Destroy, StockKind::Clone,         NoText, StockKind::GetNumber, StockKind::GetAnsi,
    StockKind::GetWide, StockKind::GetParamNames,
};

const ErrorNodeKind NarrowTextKind = {
    StockKind::Destroy,       StockKind::Clone,   NarrowGetText,
    StockKind::GetNumber,     StockKind::GetAnsi, StockKind::GetWide,
    StockKind::GetParamNames,
};

const ErrorNodeKind WideTextKind = {
    StockKind::Destroy, StockKind::Clone,   StockKind::GetText,       StockKind::GetNumber,
    StockKind::GetAnsi, StockKind::GetWide, StockKind::GetParamNames,
};

const ErrorNodeKind ErrnoKind = {
    StockKind::Destroy, ErrnoClone,         ErrnoGetText,    ErrnoGetNumber,
    StockKind::GetAnsi, StockKind::GetWide, ErrnoParamNames,
};

}  // namespace Common::Detail
