#pragma once

// The single error value of the whole system.
//
// A Common::Error is a small copyable handle over an immutable,
// reference-counted chain of error nodes; the empty handle means success.
// Copying a handle costs one atomic increment; nodes are never changed once a
// second holder can see them (a change first clones the node). Handles are
// values: one handle is used by one thread at a time, while the nodes behind
// copies may be shared by any number of threads.

#include <cstdint>
#include <string>

#include "common/text.h"

namespace Common {

// The source location given to every error constructor. Build it with
// TALVERN_LOCATION at the construction site.
struct ErrorLocation {
  uint64_t Id;           // per-file hash plus the line: unique per construction site
  const char* File;      // static text (or an interned copy), may be null
  const char* Function;  // static text (or an interned copy), may be null
  uint32_t Line;
};

namespace Detail {
// FNV-1a over the recorded source path: a stable per-file constant.
consteval uint64_t HashSourcePath(const char* path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (; *path; ++path) {
    hash = (hash ^ static_cast<unsigned char>(*path)) * 0x100000001b3ull;
  }
  return hash;
}
}  // namespace Detail

struct ErrorNode;

// The seven operations of a node kind, in this order. Other subsystems define
// kinds of their own with named parameters (common/error_node_builder.h) and
// reuse the stock operations below for everything they do not override.
struct ErrorNodeKind {
  void (*Destroy)(ErrorNode* node);
  // A new block with the same content, count 1 and no reason; null when out of memory.
  ErrorNode* (*Clone)(const ErrorNode* node);
  void (*GetText)(const ErrorNode* node, String& text);
  uint64_t (*GetNumber)(const ErrorNode* node, const char* name);
  const char* (*GetAnsi)(const ErrorNode* node, const char* name);
  const char16_t* (*GetWide)(const ErrorNode* node, const char* name);
  // All parameter names joined by commas, without blanks ("code,$module").
  std::string (*GetParamNames)(const ErrorNode* node);
};

// One link of an error chain: the fixed head of a heap block that was
// allocated as an array of bytes. Kind-specific data follows the head inside
// the same block. Nothing inside a block points into the block itself, so a
// block is cloned by copying its bytes.
struct ErrorNode {
  uint64_t RefCount;  // changed only through std::atomic_ref
  uint32_t Code;      // facility << 16 | number; never 0 in a live node
  ErrorNode* Reason;  // the cause; this node holds one reference on it
  const ErrorNodeKind* Kind;
  uint64_t LocationId;
  const char* File;
  const char* Function;
  uint32_t Line;
  // Size of the whole block. The errno kind keeps the errno value here instead.
  uint32_t BlockSize;
  // A pointer-or-position field: null; a value below BlockSize, the offset of
  // the text inside this block; or the address of text outside the block
  // (a text of the loaded message catalog, which is never freed).
  uintptr_t Text;

  // The shared node of code 0xFFF2 that stands for a failed allocation. Its
  // count never reaches 0. A builder that cannot allocate its block adds a
  // reference (AddRef) and hands that reference to the handle it returns.
  static ErrorNode* GetOutOfMemoryNode();

  void AddRef();
  // Drops one reference and frees every node of the chain that loses its last
  // one, walking down the reasons without recursion. Null is accepted.
  static void ReleaseChain(ErrorNode* node);

  // Resolves a pointer-or-position field of this node to an address.
  const void* Resolve(uintptr_t field) const;
};

class Error {
 public:
  Error() noexcept = default;
  // Code 0 gives the empty error; out of memory gives the out-of-memory node.
  Error(uint32_t code, ErrorLocation location) noexcept;
  // A narrow text is copied into the node unless it lies inside the loaded
  // catalog; a null text gives a node without text. Code 0 drops the text.
  Error(uint32_t code, const char* text, ErrorLocation location) noexcept;
  // The same with UTF-16 text: catalog texts from GetMessage are referenced.
  Error(uint32_t code, const char16_t* text, ErrorLocation location) noexcept;

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // Anchors the class's virtual table and type information in the platform's
  // error class library, so one definition serves every library of the process.
  virtual void DummyVirtualMethod();

  // Takes over one reference on node (null gives the empty error).
  static Error Adopt(ErrorNode* node) noexcept;

  bool IsEmpty() const { return Node == nullptr; }
  explicit operator bool() const { return Node != nullptr; }

  uint32_t GetCode() const { return Node ? Node->Code : 0; }
  Error GetReason() const;
  String GetText() const;
  const ErrorNode* GetNode() const { return Node; }

  // Makes reason the reason of this error's top node, replacing the previous
  // reason chain. A shared top node is cloned first, so other holders keep
  // their chain; when the clone cannot be made the error stays as it was.
  // An empty error simply becomes the reason. Never throws.
  Error& SetReason(const Error& reason) noexcept;

 private:
  // Replaces the top node by one that only this handle holds, cloning when
  // shared. False when the clone could not be made.
  bool MakeTopNodeUnique() noexcept;

  ErrorNode* Node = nullptr;
};

// The shared empty error (success).
extern const Error NoError;

// Gives error an errno node (code 0xFFF1) as its reason; an empty error
// becomes that node alone. Never throws.
void AddPosixError(Error& error, int errnoValue);

// The process-wide copy of a narrow source name, created on first use; null
// when the name is too long or the set is full (outside input is bounded).
const char* InternSourceName(const char* name);

inline uint16_t HighWord(uint32_t code) { return static_cast<uint16_t>(code >> 16); }
inline uint16_t LowWord(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }

// Codes of the runtime's own nodes and of the common facility 0.
inline constexpr uint32_t ErrnoErrorCode = 0xFFF1;
inline constexpr uint32_t OutOfMemoryErrorCode = 0xFFF2;
inline constexpr uint32_t ErrorCannotLoadLibrary = 0x1;
inline constexpr uint32_t ErrorNotEnoughMemory = 0x2;
inline constexpr uint32_t ErrorCannotCreateThread = 0x7;
inline constexpr uint32_t ErrorSemaphoreCreate = 0x14;
inline constexpr uint32_t ErrorSemaphoreSignal = 0x15;
inline constexpr uint32_t ErrorSemaphoreWait = 0x16;
inline constexpr uint32_t ErrorSymbolNotFound = 0x17;

// Stock kind operations for other subsystems' kinds.
namespace StockKind {
void Destroy(ErrorNode* node);
ErrorNode* Clone(const ErrorNode* node);
void GetText(const ErrorNode* node, String& text);                 // UTF-16 over the text field
uint64_t GetNumber(const ErrorNode* node, const char* name);       // always 0
const char16_t* GetWide(const ErrorNode* node, const char* name);  // always null
const char* GetAnsi(const ErrorNode* node, const char* name);      // only "$module"
std::string GetParamNames(const ErrorNode* node);                  // "$module"
// The identity of this library: "talvern_vemo64_" and the build number.
const char* ModuleIdentity();
}  // namespace StockKind

}  // namespace Common

// The location of the current construction site.
#define TALVERN_LOCATION                                                                    \
  (::Common::ErrorLocation{::Common::Detail::HashSourcePath(__FILE__) + __LINE__, __FILE__, \
                           __func__, static_cast<uint32_t>(__LINE__)})
