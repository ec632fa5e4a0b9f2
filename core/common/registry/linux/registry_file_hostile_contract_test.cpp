// Key files damaged on disk: cut at any byte, holding bytes that are not
// UTF-8 or nesting far deeper than the loader goes. Opening the key still
// works and shows an empty key, reading leaves the file as it was, and the
// first change replaces it with a file that loads again.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_errors.h"
#include "testing/contract_registry.h"

namespace Common {
namespace {

using namespace std::string_view_literals;
using RegistryTesting::ContractRegistry;

using DamagedKeyFile = ContractRegistry;

const std::string_view WholeFile =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<registry name=\"YOL\">\r\n"
    "\t<value name=\"v\" type=\"Tdword\">\"8765\"</value>\r\n"
    "\t<key name=\"sub\">\r\n"
    "\t\t<value name=\"s\" type=\"TString\">\"caf\xC3\xA9\"</value>\r\n"
    "\t</key>\r\n"
    "</registry>\r\n"sv;

std::string Deep(size_t levels) {
  std::string file = "<registry name=\"YOL\">";
  for (size_t i = 0; i < levels; ++i) file += "<key name=\"k\">";
  return file;
}

TEST_F(DamagedKeyFile, ADamagedFileGivesAnEmptyKeyAndIsReplacedOnlyByAChange) {
  struct Case {
    std::string What;
    std::string Contents;
  };
  std::vector<Case> cases;
  // The whole file ends with its line break; a cut just before it still loads.
  for (size_t size = 0; size + 2 < WholeFile.size(); ++size) {
    cases.push_back({"first " + std::to_string(size) + " bytes", std::string(WholeFile.substr(0, size))});
  }
  cases.push_back({"an over-long form in a value",
                   "<registry name=\"YOL\"><value name=\"v\" type=\"TString\">\"\xC0\xAF\"</value>"
                   "</registry>"});
  cases.push_back({"an encoded surrogate in a name",
                   "<registry name=\"YOL\"><key name=\"\xED\xA0\x80\"/></registry>"});
  cases.push_back({"a zero byte inside",
                   std::string("<registry name=\"YOL\"><value name=\"v\" type=\"TString\">\"a\0b\""
                               "</value></registry>"sv)});
  cases.push_back({"Latin-1 text", "<registry name=\"YOL\"><key name=\"caf\xE9\"/></registry>"});
  cases.push_back({"nesting far deeper than the loader goes", Deep(100000)});
  cases.push_back({"a truncated binary file", "BXML\x01\x01\x00\x08registry\x01"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteFile(MachineFile("YOL"), c.Contents);
    {
      std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
      ASSERT_TRUE(yol);
      RegistryValue value = String(u"untouched");
      EXPECT_EQ(RegistryReadValueFromKey(*yol, u"v", value).GetCode(), RegistryErrorValueNotFound);
      EXPECT_EQ(value, RegistryValue(String(u"untouched")));
      std::unique_ptr<RegKey> sub;
      EXPECT_TRUE(yol->OpenSubkey(u"sub", sub));
    }
    EXPECT_EQ(ReadFile(MachineFile("YOL")), c.Contents) << "a reader replaced the file";

    {
      std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
      ASSERT_TRUE(yol);
      ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"w", uint32_t{42}));
    }
    std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
    ASSERT_TRUE(yol);
    RegistryValue value;
    EXPECT_FALSE(RegistryReadValueFromKey(*yol, u"w", value));
    EXPECT_EQ(value, RegistryValue(uint32_t{42}));
  }
  // The whole file loads, so every case above failed on its damage.
  WriteFile(MachineFile("YOL"), std::string(WholeFile));
  std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
  ASSERT_TRUE(yol);
  RegistryValue value;
  EXPECT_FALSE(RegistryReadValueFromKey(*yol, u"v", value));
  EXPECT_EQ(value, RegistryValue(uint32_t{8765}));
}

}  // namespace
}  // namespace Common
