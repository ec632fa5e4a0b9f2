#pragma once

// Hiding texts that travel in packets, such as parameter values marked for
// encryption.
//
// An obscured text is the Base64 of a Blowfish CFB-64 encryption of a fixed
// prefix and the text's UTF-16LE bytes, under a key, initialisation vector
// and prefix that both ends share. Anyone with those three values can reverse
// it: this hides texts from a casual look, it does not protect them.
//
// Every operation may run on any thread at any time and none reports an
// error: input that does not unobscure gives an empty result.

#include <memory>
#include <string>

#include "common/text.h"
#include "serialize/byte_buffers.h"

namespace Serialization {

class Obscurer {
 public:
  virtual ~Obscurer() = default;
  virtual String ObscureString(const String& text) = 0;
  // Empty for a text that is not an obscured one.
  virtual String UnobscureString(const String& text) = 0;
  // The cipher alone: the same number of bytes, no prefix, no Base64.
  virtual ByteVector ObscureBytes(const ByteVector& bytes) = 0;
  virtual ByteVector UnobscureBytes(const ByteVector& bytes) = 0;
};

// The three values both ends of a connection must share.
struct ObscurerConfiguration {
  std::string KeyText;               // 16 ASCII characters
  std::string InitialisationVector;  // 8 ASCII characters
  String Prefix;                     // 11 ASCII characters
};

// The values in effect: the built-in defaults until a host sets others.
ObscurerConfiguration GetObscurerConfiguration();
// Sets the values for every obscurer made from now on. A host calls it
// before the first text is obscured: false, with nothing changed, once the
// default obscurer exists or when a value has the wrong length or is not
// ASCII.
bool SetObscurerConfiguration(const ObscurerConfiguration& configuration);

// A new Blowfish obscurer over the values in effect.
std::unique_ptr<Obscurer> CreateBlowfishObscurer();

// The calling thread's obscurer, or the process default when the thread has
// none. The default is made on first use and dropped at exit; the reference
// handed out for it stays valid for the life of the process, and a call
// through it after exit works on a temporary obscurer over the same values.
Obscurer& GetCurrentObscurer();

// ObscureString of the current obscurer.
String ObscureWithCurrentObscurer(const String& text);

}  // namespace Serialization
