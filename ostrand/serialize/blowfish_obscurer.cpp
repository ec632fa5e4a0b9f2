/*
 * Turns texts and byte arrays into Blowfish ciphertext and back, over one key, vector and prefix
 * held in the object. A text goes out as prefix plus text in UTF-16LE, through the cipher, then
 * into Base64; the way back undoes these steps in reverse order and cuts the prefix off. Byte
 * arrays take the cipher step alone. Configurations come in as characters and are checked for
 * length and ASCII before they fill the fixed arrays that an obscurer copies.
 */
#include "blowfish_obscurer.h"

#include <algorithm>
#include <span>

#include "blowfish_cfb64.h"
#include "common/base64.h"
#include "serialize/obscurer_testing.h"

namespace Serialization {

namespace {

constexpr size_t KeyCharacters = 16;
// Taken from the array's type, so offsets and length checks follow the declaration in the header.
constexpr size_t PrefixUnits = std::tuple_size_v<decltype(ObscurerValues::Prefix)>;

template <typename Text>
bool IsAscii(const Text& text) {
  // The cast makes a negative char a huge number, so bytes from 0x80 up fail whether char is
  // signed or not.
  return std::all_of(text.begin(), text.end(),
                     [](auto character) { return static_cast<uint32_t>(character) <= 0x7F; });
}

// Holds its values only: every call builds its own key schedule, so any
// number of threads may share one object.
class BlowfishObscurer final : public Obscurer {
 public:
  explicit BlowfishObscurer(const ObscurerValues& values) : Values(values) {}

  String ObscureString(const String& text) override {
    ByteVector plain;
    plain.reserve(2 * (PrefixUnits + text.size()));
    // Low byte first whatever the host's byte order: u'a' gives 61 00.
    const auto putUnit = [&plain](char16_t unit) {
      plain.push_back(static_cast<uint8_t>(unit));
      plain.push_back(static_cast<uint8_t>(unit >> 8));
    };
    std::for_each(Values.Prefix.begin(), Values.Prefix.end(), putUnit);
    std::for_each(text.begin(), text.end(), putUnit);
    const ByteVector cipher = Run(plain, CipherDirection::Encrypt);
    String result(Common::Base64EncodedLength(cipher.size()), u'\0');
    Common::Base64Encode(result.data(), cipher.data(), cipher.data() + cipher.size(),
                         Common::Base64Alphabet);
    return result;
  }

  String UnobscureString(const String& text) override {
    // Only the low byte of each unit counts, so a unit above 0xFF may stand
    // for a Base64 character.
    String narrowed(text.size(), u'\0');
    std::transform(text.begin(), text.end(), narrowed.begin(),
                   [](char16_t unit) { return static_cast<char16_t>(unit & 0xFF); });
    ByteVector cipher;
    // An undecodable text and one that decodes to no bytes both end as an empty text.
    if (!Common::Base64Decode(narrowed, cipher) || cipher.empty()) {
      return {};
    }
    const ByteVector plain = Run(cipher, CipherDirection::Decrypt);
    // At least one unit must follow the 11 of the prefix: 24 bytes give a text of one unit, 22
    // give none. An obscured empty text therefore comes back empty by this path.
    if (plain.size() % 2 != 0 || plain.size() / 2 <= PrefixUnits) {
      return {};
    }
    // The prefix is dropped unread.
    String result(plain.size() / 2 - PrefixUnits, u'\0');
    for (size_t unit = 0; unit < result.size(); ++unit) {
      // The first text unit is read from bytes 22 and 23.
      const size_t at = 2 * (PrefixUnits + unit);
      result[unit] = static_cast<char16_t>(plain[at] | plain[at + 1] << 8);
    }
    return result;
  }

  ByteVector ObscureBytes(const ByteVector& bytes) override {
    return Run(bytes, CipherDirection::Encrypt);
  }

  ByteVector UnobscureBytes(const ByteVector& bytes) override {
    return Run(bytes, CipherDirection::Decrypt);
  }

 private:
  // All 17 key bytes go in; dropping the zero at the end would change the key and so every output.
  ByteVector Run(const ByteVector& bytes, CipherDirection direction) const {
    return BlowfishCfb64(Values.Key, Values.InitialisationVector, bytes, direction);
  }

  const ObscurerValues Values;
};

}  // namespace

std::optional<ObscurerValues> ObscurerValuesOf(const ObscurerConfiguration& configuration) {
  ObscurerValues values{};
  // Lengths must match exactly, since the copies below fill fixed arrays without a bound of their
  // own.
  if (configuration.KeyText.size() != KeyCharacters ||
      configuration.InitialisationVector.size() != values.InitialisationVector.size() ||
      configuration.Prefix.size() != values.Prefix.size() || !IsAscii(configuration.KeyText) ||
      !IsAscii(configuration.InitialisationVector) || !IsAscii(configuration.Prefix)) {
    return std::nullopt;
  }
  std::copy(configuration.KeyText.begin(), configuration.KeyText.end(), values.Key.begin());
  values.Key[KeyCharacters] = 0;
  std::copy(configuration.InitialisationVector.begin(), configuration.InitialisationVector.end(),
            values.InitialisationVector.begin());
  std::copy(configuration.Prefix.begin(), configuration.Prefix.end(), values.Prefix.begin());
  return values;
}

ObscurerConfiguration ObscurerConfigurationOf(const ObscurerValues& values) {
  // The zero byte stays out, so the key text has 16 characters and ObscurerValuesOf accepts the
  // result again.
  return {std::string(values.Key.begin(), values.Key.begin() + KeyCharacters),
          std::string(values.InitialisationVector.begin(), values.InitialisationVector.end()),
          String(values.Prefix.begin(), values.Prefix.end())};
}

std::unique_ptr<Obscurer> MakeBlowfishObscurer(const ObscurerValues& values) {
  return std::make_unique<BlowfishObscurer>(values);
}

std::unique_ptr<Obscurer> CreateBlowfishObscurerForTesting(
    const ObscurerConfiguration& configuration) {
  const std::optional<ObscurerValues> values = ObscurerValuesOf(configuration);
  // A refused configuration gives null; the process-wide values are not touched.
  return values ? MakeBlowfishObscurer(*values) : nullptr;
}

}  // namespace Serialization
