// Obscured texts as a peer sends them in a packet's String elements, or a
// file keeps them: the input is the text's UTF-16LE units (a trailing odd
// byte is dropped), unobscured by the process's obscurer as a reader of
// such values does, and its bytes unobscured by the cipher alone. What
// unobscures must obscure and unobscure back to itself, and the cipher
// must reverse its own output at the same length.
#include <cstddef>
#include <cstdint>

#include "fuzz/assertion_finding.h"
#include "fuzz/require.h"
#include "fuzz/utf16_input.h"
#include "serialize/byte_buffers.h"
#include "serialize/obscurer.h"

using FuzzSeeds::Require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = FuzzSeeds::Utf16LeText(data, size);
  Serialization::Obscurer& obscurer = Serialization::GetCurrentObscurer();
  const String plain = obscurer.UnobscureString(text);
  if (!plain.empty()) {
    Require(obscurer.UnobscureString(obscurer.ObscureString(plain)) == plain,
            "an unobscured text obscures back to itself");
  }

  const ByteVector bytes(data, data + size);
  const ByteVector unobscured = obscurer.UnobscureBytes(bytes);
  Require(unobscured.size() == bytes.size(), "the cipher keeps the length");
  Require(obscurer.ObscureBytes(unobscured) == bytes, "the cipher reverses itself");
  return 0;
}
