/*
 * Checks the text-only read against a key file in a temporary directory, which both registry roots
 * point at while a test runs. One test reads a stored text under differently cased names. The
 * other goes through a table of failures and compares the code, the untouched output and, except
 * for the type mismatch, the text of the error that the underlying read gives for the same
 * arguments.
 */
#include "common/registry/read_value.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "testing/temp_dir.h"

namespace Common {
namespace {

const String SettingsPath = u"Software\\Korvane\\YOL\\Settings";

class ReadValue : public ::testing::Test {
 protected:
  ReadValue() {
    Testing::SetRegistryRoots(Utf8ToUtf16(Temp.Path()), Utf8ToUtf16(Temp.Path()));
    // The three values stand for a text, a number that parses and is therefore a type mismatch for
    // a text read, and "4x", which fails to parse as a number.
    std::ofstream(Temp / "YOL.config")
        << "<registry name=\"YOL\"><key name=\"Settings\">"
           "<value name=\"TrustedCertificates\" type=\"TString\">\"3F2A;9C0B\"</value>"
           "<value name=\"ConnectionHandlerCount\" type=\"Tdword\">\"4\"</value>"
           "<value name=\"Broken\" type=\"Tdword\">\"4x\"</value>"
           "</key></registry>";
  }
  // Unsets the roots while the directory still exists: Temp is a member, so it is destroyed after
  // this body has run.
  ~ReadValue() override { Testing::SetRegistryRoots(std::nullopt, std::nullopt); }

  ::Testing::TempDir Temp;
};

TEST_F(ReadValue, GivesTheTextOfATextValue) {
  String text = u"before";
  ASSERT_FALSE(RegistryReadValue(HKEY_LOCAL_MACHINE, u"software\\korvane\\yol\\settings",
                                 u"trustedcertificates", text));
  EXPECT_EQ(text, u"3F2A;9C0B");
}

TEST_F(ReadValue, FailuresLeaveTheTextAndComeBackAsTheReadGaveThem) {
  struct Case {
    uint32_t Root;
    String Path;
    String Name;
    uint32_t Code;
  };
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, SettingsPath, u"ConnectionHandlerCount", RegistryErrorTypeMismatch},
      {HKEY_LOCAL_MACHINE, SettingsPath, u"Missing", RegistryErrorValueNotFound},
      {HKEY_LOCAL_MACHINE, SettingsPath, u"Broken", RegistryErrorReadValue},
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Other", u"TrustedCertificates",
       RegistryErrorSubkeyNotFound},
      {0x80000004, SettingsPath, u"TrustedCertificates", RegistryErrorInvalidInitializer},
  };
  for (const Case& c : cases) {
    String text = u"before";
    Error error = RegistryReadValue(c.Root, c.Path, c.Name, text);
    EXPECT_EQ(error.GetCode(), c.Code) << Utf16ToUtf8(c.Name);
    EXPECT_EQ(text, u"before");
    // This is the one failure that RegistryReadValue makes itself, so its node names that
    // function.
    if (c.Code == RegistryErrorTypeMismatch) {
      EXPECT_EQ(error.GetText(), u"The specified registry value type is mismatched.");
      EXPECT_STREQ(error.GetNode()->Function, "RegistryReadValue");
    } else {
      // The read's own error, not one made over it.
      RegistryValue value;
      Error direct = RegistryReadValueFromPath(c.Root, c.Path, c.Name, value);
      EXPECT_EQ(error.GetText(), direct.GetText());
      EXPECT_TRUE(error.GetReason().IsEmpty());
    }
  }
}

}  // namespace
}  // namespace Common
