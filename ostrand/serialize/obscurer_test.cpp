/*
 * Checks an obscurer that puts a prefix before a text, encrypts both as UTF-16LE with Blowfish in
 * CFB-64 mode and writes the result as Base64; byte arrays are only encrypted. Reading runs those
 * steps backwards, drops the prefix by its length and answers malformed input with an empty
 * string. Key, vector and prefix are values of the whole process that can be replaced until the
 * default obscurer is first used, so the test that replaces them runs in a child process. Later
 * tests follow whether a thread gets the shared default or one of its own.
 */
#include "serialize/obscurer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "blowfish_cfb64.h"
#include "common/base64.h"
#include "serialize/obscurer_testing.h"
#include "testing/byte_pieces.h"
#include "testing/gate.h"

namespace Serialization {
namespace {

using Testing::Bytes;
using Testing::Hex;

// Readable in a failure message.
std::string Narrow(const String& text) {
  std::string narrow;
  for (const char16_t unit : text) {
    narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return narrow;
}

Bytes Decoded(const String& base64) {
  Bytes bytes;
  EXPECT_TRUE(Common::Base64Decode(base64, bytes)) << Narrow(base64);
  return bytes;
}

String Encoded(const Bytes& bytes) {
  // Base64Encode writes through a raw pointer, so the string must have its full length first: 4
  // characters for every 3 bytes begun, which makes 32 for 22 bytes.
  String text(Common::Base64EncodedLength(bytes.size()), u'\0');
  Common::Base64Encode(text.data(), bytes.data(), bytes.data() + bytes.size(),
                       Common::Base64Alphabet);
  return text;
}

// The plaintext of the published test vectors of Blowfish in CFB-64 mode:
// "7654321 Now is the time for " and its terminating zero.
const Bytes VectorPlaintext = Testing::Cat({Testing::S("7654321 Now is the time for "), {0x00}});

TEST(BlowfishCfb64, GivesThePublishedCiphertextAndReversesIt) {
  const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                     0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  const std::array<uint8_t, 8> vector = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  // The 29 bytes are three blocks of 8 and 5 more. Ciphertext and plaintext have the same length
  // because CFB uses the block cipher as a key stream and needs no padding.
  const Bytes cipher = {0xE7, 0x32, 0x14, 0xA2, 0x82, 0x21, 0x39, 0xCA, 0xF2, 0x6E,
                        0xCF, 0x6D, 0x2E, 0xB9, 0xE7, 0x6E, 0x3D, 0xA3, 0xDE, 0x04,
                        0xD1, 0x51, 0x72, 0x00, 0x51, 0x9D, 0x57, 0xA6, 0xC3};
  EXPECT_EQ(Hex(BlowfishCfb64(key, vector, VectorPlaintext, CipherDirection::Encrypt)),
            Hex(cipher));
  EXPECT_EQ(Hex(BlowfishCfb64(key, vector, cipher, CipherDirection::Decrypt)),
            Hex(VectorPlaintext));
  EXPECT_TRUE(BlowfishCfb64(key, vector, {}, CipherDirection::Encrypt).empty());
}

// The defaults: every peer of the system has them, so they must not change.
// The expected bytes come from another Blowfish CFB-64 implementation, keyed
// with the 16 key characters and a zero byte.
TEST(Obscurer, DefaultValuesGiveTheBytesEveryPeerExpects) {
  const ObscurerConfiguration configuration = GetObscurerConfiguration();
  EXPECT_EQ(configuration.KeyText, "q7Rv2LxK9pWm4TzE");
  EXPECT_EQ(configuration.InitialisationVector, "h3Ns8QdY");
  EXPECT_EQ(configuration.Prefix, u"Vb6Jr1Gk0Xo");

  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  // "Vb6Jr1Gk0Xo" and "abc" as UTF-16LE, encrypted.
  const Bytes obscuredAbc = {0x49, 0x4E, 0x8C, 0xD1, 0xA9, 0x1A, 0xC7, 0xE0, 0xD3, 0x5D,
                             0x67, 0x9C, 0xA0, 0xF2, 0xED, 0x7B, 0x23, 0xAD, 0xEB, 0x5E,
                             0x87, 0x94, 0xA3, 0xD8, 0x54, 0x4A, 0x5C, 0xCC};
  const String text = obscurer->ObscureString(u"abc");
  EXPECT_EQ(text, u"SU6M0akax+DTXWecoPLteyOt616HlKPYVEpczA==");
  EXPECT_EQ(Hex(Decoded(text)), Hex(obscuredAbc));
  EXPECT_EQ(obscurer->UnobscureString(u"SU6M0akax+DTXWecoPLteyOt616HlKPYVEpczA=="), u"abc");

  const Bytes obscuredVector = {0x28, 0x78, 0xDB, 0xE5, 0xAC, 0x28, 0xBC, 0xC0, 0x76, 0x9B,
                                0xCF, 0xCF, 0x74, 0xCC, 0x93, 0x9F, 0xCD, 0x9A, 0x71, 0xD1,
                                0x79, 0x3A, 0xE9, 0xEF, 0x85, 0x6C, 0x57, 0x9E, 0x30};
  EXPECT_EQ(Hex(obscurer->ObscureBytes(VectorPlaintext)), Hex(obscuredVector));
  EXPECT_EQ(Hex(obscurer->UnobscureBytes(obscuredVector)), Hex(VectorPlaintext));
  // No prefix goes before byte arrays. The key stream starts the same for every input, here with
  // 1f 4e ee d1 9f: 01 xor 1f gives 1e, and the '7' (37) of the vector text gives the 28 at the
  // start of obscuredVector.
  EXPECT_EQ(Hex(obscurer->ObscureBytes({1, 2, 3, 4, 5})), "1e 4c ed d5 9a");
}

TEST(Obscurer, ObscuredLengthFollowsTheTextLength) {
  struct Case {
    String text;
    size_t length;
    size_t padding;
  };
  // Eleven prefix units make 22 bytes and each text unit adds 2. For "abcde" that is 32 bytes, ten
  // groups of three and 2 bytes over, hence 44 characters with one '='; "abcd" makes 30 bytes and
  // needs none.
  const Case cases[] = {{u"", 32, 2}, {u"abc", 40, 2}, {u"abcd", 40, 0}, {u"abcde", 44, 1}};
  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  for (const Case& c : cases) {
    const String obscured = obscurer->ObscureString(c.text);
    EXPECT_EQ(obscured.size(), c.length) << Narrow(c.text);
    const size_t padding = obscured.size() - obscured.find_last_not_of(u'=') - 1;
    EXPECT_EQ(padding, c.padding) << Narrow(obscured);
  }
}

TEST(Obscurer, EqualTextsGiveEqualResultsAllBeginningWithTheObscuredPrefix) {
  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  // The first 21 bytes of the obscured prefix fill 28 Base64 characters; the
  // 22nd byte shares its character with the text.
  Bytes prefix;
  for (const char16_t unit : GetObscurerConfiguration().Prefix) {
    prefix.insert(prefix.end(), {static_cast<uint8_t>(unit), 0});
  }
  // In CFB a byte depends on the key, the vector and the bytes before it, never on later ones, so
  // the prefix encrypted alone equals the start of every obscured text.
  Bytes obscuredPrefix = obscurer->ObscureBytes(prefix);
  obscuredPrefix.resize(21);
  const String beginning = Encoded(obscuredPrefix);
  ASSERT_EQ(beginning.size(), 28u);

  for (const String& text : {String(), String(u"a"), String(u"b"), String(u"a longer text")}) {
    const String first = obscurer->ObscureString(text);
    EXPECT_EQ(obscurer->ObscureString(text), first) << Narrow(text);
    EXPECT_EQ(CreateBlowfishObscurer()->ObscureString(text), first) << Narrow(text);
    EXPECT_EQ(first.substr(0, 28), beginning) << Narrow(text);
  }
  EXPECT_NE(obscurer->ObscureString(u"a"), obscurer->ObscureString(u"b"));
}

TEST(Obscurer, UnobscureGivesBackEveryText) {
  String everyUnit;
  // The counter is wider than a unit: a char16_t would wrap from 0xFFFF to 0 and the loop would
  // not end.
  for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    everyUnit += static_cast<char16_t>(unit);
  }
  // Explicit lengths keep the zero units, where a plain literal would end. Unpaired and reversed
  // surrogates must survive too, so a step that converts the text and replaces invalid units would
  // fail here.
  const String texts[] = {
      String(),
      String(u"x"),
      String(1, u'\0'),
      String(u"a\0b", 3),
      String(1, u'\xD800'),
      String(u"x\xDC00y"),
      String(u"\xDFFF\xD800"),
      String(u"Gr\u00fc\u00dfe \u20ac \U0001F600"),
      String(100003, u'z'),
      everyUnit,
  };
  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  for (const String& text : texts) {
    const String obscured = obscurer->ObscureString(text);
    EXPECT_EQ(obscurer->UnobscureString(obscured), text) << "length " << text.size();
  }
}

TEST(Obscurer, UnobscureReadsTheLowByteOfEachUnitAndSkipsWhiteSpace) {
  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  const String obscured = obscurer->ObscureString(u"hidden");
  String widened;
  for (const char16_t unit : obscured) {
    widened += static_cast<char16_t>(unit | 0x4100);
  }
  EXPECT_EQ(obscurer->UnobscureString(widened), u"hidden");
  // Nine characters are two groups of four and one more, so the line break falls inside a group;
  // white space also stands at both ends.
  const String spaced = u" \t" + obscured.substr(0, 9) + u"\r\n" + obscured.substr(9) + u" ";
  EXPECT_EQ(obscurer->UnobscureString(spaced), u"hidden");
}

TEST(Obscurer, UnobscureOfWhatDoesNotReverseIsEmpty) {
  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  const String valid = obscurer->ObscureString(u"abc");  // 28 bytes, "==" at the end
  Bytes oneByteShort = Decoded(valid);
  oneByteShort.pop_back();
  // The inputs fail for different reasons: characters outside the alphabet, padding that does not
  // fit, an odd byte count (23 or 27), or fewer bytes than the prefix. Those that decode to
  // exactly 22 bytes give an empty string because no text is left once the prefix is dropped,
  // whatever its content.
  const String cases[] = {
      u"",
      u"abc",
      u"!!!!",
      u"SU6M0akax+DTXWecoPLteyOt616HlKPYVEpczA",  // padding missing
      valid + u"=",
      valid.substr(0, 20) + u"-" + valid.substr(21),
      String(1, u'\xE9') + valid.substr(1),  // a byte above 127 after narrowing
      Encoded(Bytes(23, 0x41)),              // odd decoded length
      Encoded(oneByteShort),
      Encoded(Bytes(22, 0x00)),
      Encoded(Bytes(22, 0xFF)),
      obscurer->ObscureString(u"").substr(0, 28) + u"AA==",  // 22 bytes
      Encoded(Bytes(1, 0x00)),
      Encoded(Bytes(20, 0x5A)),
  };
  for (const String& text : cases) {
    EXPECT_EQ(obscurer->UnobscureString(text), u"") << Narrow(text);
  }
}

TEST(Obscurer, BytesKeepTheirLengthAndComeBack) {
  const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurer();
  EXPECT_TRUE(obscurer->ObscureBytes({}).empty());
  EXPECT_TRUE(obscurer->UnobscureBytes({}).empty());
  const Bytes five = {0x10, 0x20, 0x30, 0x40, 0x50};
  const Bytes obscured = obscurer->ObscureBytes(five);
  ASSERT_EQ(obscured.size(), 5u);
  EXPECT_NE(obscured, five);
  EXPECT_EQ(obscurer->ObscureBytes(five), obscured);
  EXPECT_EQ(obscurer->UnobscureBytes(obscured), five);
}

// Accepted values: 16 key characters, 8 vector characters and 11 prefix units, all ASCII.
// RefusedConfigurations breaks one of these rules at a time, so a change here must keep them all.
const ObscurerConfiguration OtherValues{"Zx81mQp0Lw5Ns2Ty", "Kd4Hv7Ra", u"Pe3Fj9Uc6Wb"};

// Each of the three values changes what is written; the prefix is not
// checked when reading, so a reader with another prefix still gets the text.
TEST(Obscurer, EachValueChangesTheResult) {
  const std::unique_ptr<Obscurer> base = CreateBlowfishObscurerForTesting(OtherValues);
  ASSERT_NE(base, nullptr);
  const String obscured = base->ObscureString(u"text");

  ObscurerConfiguration otherKey = OtherValues;
  otherKey.KeyText[15] = 'z';
  ObscurerConfiguration otherVector = OtherValues;
  otherVector.InitialisationVector[0] = 'k';
  ObscurerConfiguration otherPrefix = OtherValues;
  otherPrefix.Prefix[10] = u'B';
  for (const ObscurerConfiguration& changed : {otherKey, otherVector, otherPrefix}) {
    const std::unique_ptr<Obscurer> obscurer = CreateBlowfishObscurerForTesting(changed);
    ASSERT_NE(obscurer, nullptr);
    EXPECT_NE(obscurer->ObscureString(u"text"), obscured) << changed.KeyText;
  }
  // No reading is tried with the other vector, because CFB-64 decryption uses the vector only for
  // the first 8 bytes, and those belong to the 22 bytes of prefix that are dropped.
  EXPECT_NE(CreateBlowfishObscurerForTesting(otherKey)->UnobscureString(obscured), u"text");
  EXPECT_EQ(CreateBlowfishObscurerForTesting(otherPrefix)->UnobscureString(obscured), u"text");
}

// Configurations that SetObscurerConfiguration and the seam refuse.
std::vector<ObscurerConfiguration> RefusedConfigurations() {
  std::vector<ObscurerConfiguration> refused;
  // Every entry starts from a fresh copy of the accepted values, so only the one change can be the
  // cause of its refusal.
  const auto with = [&refused](auto change) {
    ObscurerConfiguration configuration = OtherValues;
    change(configuration);
    refused.push_back(configuration);
  };
  with([](ObscurerConfiguration& c) { c.KeyText.pop_back(); });
  with([](ObscurerConfiguration& c) { c.KeyText += 'a'; });
  // The length stays right and only the character is outside ASCII. Where char is signed it is
  // negative, so a check for values above 0x7F has to look at it as unsigned.
  with([](ObscurerConfiguration& c) { c.KeyText[3] = '\x80'; });
  with([](ObscurerConfiguration& c) { c.InitialisationVector.pop_back(); });
  with([](ObscurerConfiguration& c) { c.InitialisationVector += 'a'; });
  with([](ObscurerConfiguration& c) { c.InitialisationVector[7] = '\xFF'; });
  with([](ObscurerConfiguration& c) { c.Prefix.pop_back(); });
  with([](ObscurerConfiguration& c) { c.Prefix += u'a'; });
  with([](ObscurerConfiguration& c) { c.Prefix[0] = u'\x00E9'; });
  with([](ObscurerConfiguration& c) { c.Prefix[5] = u'\x0141'; });  // low byte 'A'
  return refused;
}

TEST(Obscurer, SeamRefusesWhatTheSetterRefuses) {
  for (const ObscurerConfiguration& configuration : RefusedConfigurations()) {
    EXPECT_EQ(CreateBlowfishObscurerForTesting(configuration), nullptr)
        << configuration.KeyText << " " << configuration.InitialisationVector;
  }
}

// The values can change only until the default obscurer exists, which needs
// a process that has not made it yet.
TEST(ObscurerConfiguration, CanBeSetOnlyBeforeTheDefaultExists) {
  // The result becomes the child's exit code, so the number names the check that failed: 1 to 10
  // for the refused configurations in their order, 20 to 25 for the later steps.
  const auto checkInFreshProcess = []() -> int {
    const ObscurerConfiguration builtIn = GetObscurerConfiguration();
    // CreateBlowfishObscurer uses the values but does not make the default, so the configuration
    // can still be set afterwards.
    const String builtInText = CreateBlowfishObscurer()->ObscureString(u"text");
    int step = 0;
    for (const ObscurerConfiguration& refused : RefusedConfigurations()) {
      ++step;
      if (SetObscurerConfiguration(refused) ||
          GetObscurerConfiguration().KeyText != builtIn.KeyText) {
        return step;
      }
    }
    if (!SetObscurerConfiguration(OtherValues)) {
      return 20;
    }
    const ObscurerConfiguration inEffect = GetObscurerConfiguration();
    if (inEffect.KeyText != OtherValues.KeyText ||
        inEffect.InitialisationVector != OtherValues.InitialisationVector ||
        inEffect.Prefix != OtherValues.Prefix) {
      return 21;
    }
    const String otherText = CreateBlowfishObscurerForTesting(OtherValues)->ObscureString(u"text");
    if (otherText == builtInText || CreateBlowfishObscurer()->ObscureString(u"text") != otherText) {
      return 22;
    }
    // Made a second time before first use: still allowed.
    if (!SetObscurerConfiguration(OtherValues)) {
      return 23;
    }
    // This first use makes the default obscurer with the values set above and closes the
    // configuration.
    if (ObscureWithCurrentObscurer(u"text") != otherText) {
      return 24;
    }
    if (SetObscurerConfiguration(builtIn) ||
        GetObscurerConfiguration().KeyText != OtherValues.KeyText ||
        GetCurrentObscurer().ObscureString(u"text") != otherText) {
      return 25;
    }
    return 0;
  };
  // EXPECT_EXIT runs this in a child, so OtherValues never reach the tests in this process. A
  // forked child inherits a default already made, so in that case no test that uses the current
  // obscurer may run before this one.
  EXPECT_EXIT(std::_Exit(checkInFreshProcess()), testing::ExitedWithCode(0), "");
}

TEST(CurrentObscurer, IsTheDefaultOnEveryThread) {
  Obscurer* const mine = &GetCurrentObscurer();
  const String expected = CreateBlowfishObscurer()->ObscureString(u"shared");
  constexpr int Threads = 4;
  std::array<Obscurer*, Threads> seen{};
  std::array<String, Threads> results;
  {
    // The end of this block destroys the vector, and each jthread joins in its destructor, so the
    // results are read only after all threads are done. Each thread writes its own slot and needs
    // no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < Threads; ++i) {
      threads.emplace_back([&, i] {
        seen[i] = &GetCurrentObscurer();
        results[i] = ObscureWithCurrentObscurer(u"shared");
      });
    }
  }
  for (int i = 0; i < Threads; ++i) {
    EXPECT_EQ(seen[i], mine) << i;
    EXPECT_EQ(results[i], expected) << i;
  }
  EXPECT_EQ(mine->UnobscureString(expected), u"shared");
}

// Answers every call with a mark, so that its use shows.
class MarkingObscurer final : public Obscurer {
 public:
  String ObscureString(const String& text) override { return u"marked " + text; }
  String UnobscureString(const String& text) override { return text; }
  ByteVector ObscureBytes(const ByteVector& bytes) override { return bytes; }
  ByteVector UnobscureBytes(const ByteVector& bytes) override { return bytes; }
};

TEST(CurrentObscurer, AThreadsOwnObscurerServesThatThreadAlone) {
  Obscurer* const standard = &GetCurrentObscurer();
  MarkingObscurer own;
  // The current obscurer is now a local object, so the test must set nullptr before own is
  // destroyed.
  ASSERT_TRUE(SetThreadObscurerForTesting(&own));
  EXPECT_EQ(&GetCurrentObscurer(), &own);
  EXPECT_EQ(ObscureWithCurrentObscurer(u"x"), u"marked x");
  Obscurer* elsewhere = nullptr;
  String elsewhereResult;
  // The override belongs to the thread that set it, so a new thread must get the default. The join
  // completes both writes before they are compared.
  std::jthread([&] {
    elsewhere = &GetCurrentObscurer();
    elsewhereResult = ObscureWithCurrentObscurer(u"x");
  }).join();
  EXPECT_EQ(elsewhere, standard);
  EXPECT_EQ(elsewhereResult, CreateBlowfishObscurer()->ObscureString(u"x"));

  ASSERT_TRUE(SetThreadObscurerForTesting(nullptr));
  EXPECT_EQ(&GetCurrentObscurer(), standard);
  EXPECT_EQ(ObscureWithCurrentObscurer(u"x"), CreateBlowfishObscurer()->ObscureString(u"x"));
}

// Threads the process does not stop go on obscuring while static objects are
// destroyed, with the obscurer they held and with new requests alike.
TEST(CurrentObscurer, ThreadsThatObscureWhileTheProcessExitsKeepWorking) {
  const auto exitWhileObscuring = [] {
    const String expected = CreateBlowfishObscurer()->ObscureString(u"late");
    Testing::Gate running;
    // The detached thread uses these locals by reference. They stay alive because std::exit does
    // not unwind the stack, so this function never returns.
    std::thread([&expected, &running] {
      // This reference is used while static objects are being destroyed, so the default obscurer
      // must not be destroyed along with them.
      Obscurer& held = GetCurrentObscurer();
      for (int round = 0;; ++round) {
        if (held.ObscureString(u"late") != expected ||
            ObscureWithCurrentObscurer(u"late") != expected ||
            GetCurrentObscurer().UnobscureString(expected) != u"late") {
          // _Exit and not exit, because the main thread may already be inside std::exit, which
          // must not be called a second time.
          std::_Exit(2);
        }
        if (round == 10) {
          running.Open();
        }
      }
    }).detach();
    if (!running.WaitOpen()) {
      std::_Exit(3);
    }
    std::exit(0);  // runs the static destructors with the thread still going
  };
  EXPECT_EXIT(exitWhileObscuring(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Serialization
