// The registry's errors: codes, catalog texts and the named parameters.
#include "registry_error.h"

#include <gtest/gtest.h>

#include <string>

#include "common/registry/registry_errors.h"
#include "common/utf_conversion.h"

namespace {

using Common::Error;
using Common::ErrorNode;

// A null answer becomes "(null)", which keeps a parameter the kind does not have apart from one
// with an empty text.
std::string Wide(const ErrorNode* node, const char* name) {
  const char16_t* value = node->Kind->GetWide(node, name);
  return value != nullptr ? Utf16ToUtf8(value) : "(null)";
}

std::string Ansi(const ErrorNode* node, const char* name) {
  const char* value = node->Kind->GetAnsi(node, name);
  return value != nullptr ? value : "(null)";
}

// The codes are written as numbers, so a constant whose value changes fails here even if the table
// follows it.
TEST(RegistryError, EveryCodeCarriesItsCatalogText) {
  struct Case {
    uint32_t Code;
    const char16_t* Text;
  };
  const Case cases[] = {
      {0xBE0060, u"This operation on Linux registry is not supported."},
      {0xBE0061, u"The registry directory initializer is invalid."},
      {0xBE0062, u"Failed to read the registry value."},
      {0xBE0063, u"Invalid type of value."},
      {0xBE0064, u"Cannot get access to deleted registry items."},
      {0xBE0065, u"There is an attempt to dereference an iterator to a deleted registry entry."},
      {0xBE0066, u"Failed to create the directory."},
      {0xBE0068, u"Failed to remove the tag."},
      {0xBE0081, u"The subkey cannot be found."},
      {0xBE0082, u"The value cannot be found."},
      {0xBE0083, u"The specified registry value type is mismatched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Code);
    const Error plain = Common::Registry::MakeRegistryError(c.Code, TALVERN_LOCATION);
    const Error value = Common::Registry::MakeRegistryError(c.Code, u"v", TALVERN_LOCATION);
    const Error key = Common::Registry::MakeRegistryKeyError(c.Code, u"k", TALVERN_LOCATION);
    // The three builders must agree on code and text; they differ only in the parameters they
    // attach.
    for (const Error* error : {&plain, &value, &key}) {
      EXPECT_EQ(error->GetCode(), c.Code);
      EXPECT_EQ(error->GetText(), c.Text);
    }
    // The plain error carries no name of its own, so the module is all it lists.
    EXPECT_EQ(plain.GetNode()->Kind->GetParamNames(plain.GetNode()), "$module");
  }
  // A gap inside the range of codes: it has no row in the table, so there is no text.
  EXPECT_EQ(Common::Registry::RegistryErrorText(0xBE0067), nullptr);
}

TEST(RegistryError, TheKindsNameTheKeyOrTheValue) {
  // Other is the parameter of the opposite kind, which the error must not answer. Names is the
  // full list in its expected order, with the module last.
  struct Case {
    Error Built;
    const char* Param;
    const char* Other;
    const char* Names;
  };
  // Variables rather than literals, so that they can be overwritten once the errors are built.
  String path = u"Software\\Sub";
  String name = u"Versi\u00f3n";
  const Case cases[] = {
      {Common::Registry::MakeRegistryKeyError(Common::RegistryErrorSubkeyNotFound, path,
                                              TALVERN_LOCATION),
       "Key", "Value", "Key,$module"},
      {Common::Registry::MakeRegistryError(Common::RegistryErrorValueNotFound, name,
                                           TALVERN_LOCATION),
       "Value", "Key", "Value,$module"},
  };
  const std::string expectedKey = "Software\\Sub";
  // The accented letter checks that a name outside ASCII survives the copy and the conversion to
  // UTF-8 in Wide.
  const std::string expectedValue = "Versi\u00f3n";
  // The texts were copied into the nodes.
  path.assign(u"changed");
  name.assign(u"changed");
  const std::string module = Common::StockKind::ModuleIdentity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Param);
    const std::string expected = std::string(c.Param) == "Key" ? expectedKey : expectedValue;
    // The clone gets an Error of its own, and the loop below puts the same questions to it as to
    // the original.
    const Error clone = Error::Adopt(c.Built.GetNode()->Kind->Clone(c.Built.GetNode()));
    for (const Error* error : {&c.Built, &clone}) {
      const ErrorNode* node = error->GetNode();
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(error->GetCode(), c.Built.GetCode());
      EXPECT_EQ(error->GetText(), c.Built.GetText());
      EXPECT_EQ(Wide(node, c.Param), expected);
      EXPECT_EQ(Wide(node, c.Other), "(null)");
      // The name is held as wide text only: asking for it as narrow text gives null and asking for
      // it as a number gives 0. The module, by contrast, is answered as narrow text.
      EXPECT_EQ(Ansi(node, c.Param), "(null)");
      EXPECT_EQ(node->Kind->GetNumber(node, c.Param), 0u);
      EXPECT_EQ(node->Kind->GetParamNames(node), c.Names);
      EXPECT_EQ(Ansi(node, "$module"), module);
    }
  }
}

}  // namespace
