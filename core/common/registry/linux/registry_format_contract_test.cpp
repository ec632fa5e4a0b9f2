// Key files as bytes: what the registry writes after changes, and what it
// reads from files written by hand, through the public interface only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry/read_value.h"
#include "common/registry/registry.h"
#include "testing/contract_registry.h"

namespace Common {
namespace {

using RegistryTesting::ContractRegistry;
using RegistryTesting::KeyFileHead;
using RegistryTesting::NameOf;
using RegistryTesting::SubkeyNames;
using RegistryTesting::ValueNames;

using KeyFileFormat = ContractRegistry;

// Exact order here means order by code unit, so capitals come before small letters. "Empty"
// precedes "a" among the values, and "Zeta" precedes "beta" among the keys, although both pairs
// were created the other way round or apart.
TEST_F(KeyFileFormat, AWrittenFileHasItsValuesThenItsKeysEachInExactNameOrder) {
  {
    // The key handles live in this inner block because the file is written only when they are
    // released. The comparison after the block would find no file if a handle were still open.
    std::unique_ptr<RegKey> yol = Create(*Vendor(), u"YOL");
    ASSERT_TRUE(yol);
    // Made in an order that the file must not keep.
    ASSERT_TRUE(Create(*yol, u"beta"));
    std::unique_ptr<RegKey> alpha = Create(*yol, u"Alpha");
    ASSERT_TRUE(alpha);
    // An Error tests as true when it holds a failure, so ASSERT_FALSE demands success. Of the two
    // spaces only the second is written as a character reference, giving "a &#32;b", so the run
    // does not stand in the file as plain blanks.
    ASSERT_FALSE(RegistryWriteValueToKey(*alpha, u"x", String(u"a  b")));
    ASSERT_TRUE(Create(*yol, u"Zeta"));
    // An empty byte list still gets its type and an empty pair of quotes. That differs from the
    // value "Empty" below, which is created but not set and is written as a TString element with
    // no content.
    ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"c", std::vector<uint8_t>{}));
    ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"b", uint32_t{8765}));
    // A list is one quoted text with CR LF between its entries, kept in a CDATA section, so l1 and
    // l2 share a single pair of quotes.
    ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"a", std::vector<String>{u"l1", u"l2"}));
    std::unique_ptr<RegValue> empty;
    ASSERT_FALSE(yol->CreateValue(u"Empty", empty));
    // Of these five characters only < and & are replaced on writing. The inner quote stays as it
    // is, beside the quotes that enclose the whole text.
    ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"d", String(u"<&>\"'")));
    // Five values and three subkeys exist by now, but only in memory, since yol, alpha and empty
    // are still open.
    EXPECT_FALSE(Exists(MachineFile("YOL")));
  }
  // The comparison is by bytes, so tabs, CR LF and the blank before "/>" all count. An inner key
  // without content closes itself, and each level of nesting adds one tab.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            KeyFileHead +
                "<registry name=\"YOL\">\r\n"
                "\t<value name=\"Empty\" type=\"TString\" />\r\n"
                "\t<value name=\"a\" type=\"TMultiString\"><![CDATA[\"l1\r\nl2\"]]></value>\r\n"
                "\t<value name=\"b\" type=\"Tdword\">\"8765\"</value>\r\n"
                "\t<value name=\"c\" type=\"TBinaryValue\">\"\"</value>\r\n"
                "\t<value name=\"d\" type=\"TString\">\"&lt;&amp;>\"'\"</value>\r\n"
                "\t<key name=\"Alpha\">\r\n"
                "\t\t<value name=\"x\" type=\"TString\">\"a &#32;b\"</value>\r\n"
                "\t</key>\r\n"
                "\t<key name=\"Zeta\" />\r\n"
                "\t<key name=\"beta\" />\r\n"
                "</registry>\r\n");
}

// The handle that Create returns is a temporary that dies within the ASSERT_TRUE statement, so the
// file is already there on the next line. Unlike an empty inner key, the root keeps separate start
// and end tags.
TEST_F(KeyFileFormat, AnEmptyFirstLevelKeyIsItsRootElementAlone) {
  ASSERT_TRUE(Create(*Vendor(), u"Fresh"));
  EXPECT_EQ(ReadFile(MachineFile("Fresh")),
            KeyFileHead + "<registry name=\"Fresh\">\r\n</registry>\r\n");
}

// One value of each case per element; the names keep the file's order.
struct StoredValue {
  // Names are matched to the file's sorted order, so they carry two digits: without the zero, "v2"
  // would sort after "v10" and the expected text could not be built by walking the table.
  const char16_t* Name;
  RegistryValue Written;
  const char* Element;  // as the registry writes it, between the tabs and CR LF
  // This differs from Written only for two lists, because the stored text cannot tell them apart
  // from others: no entries come back as one empty entry (v03), and a last empty entry is lost
  // (v05).
  RegistryValue ReadBack;
};

// The table is built once and shared by the loops that write, build the expected file and read
// back, so all of them see the same cases in the same order.
const std::vector<StoredValue>& StoredValues() {
  // Bytes are stored as Base64: FB FF splits into the six-bit groups 62, 63 and 60, which gives
  // "+/8=" and covers both special characters of the alphabet. A typed binary value puts its type
  // first as eight capital hex digits and a semicolon, so 0x1F without data is "0000001F;". In
  // lists, {"a", ""} becomes a and CR LF, which reads as just "a", while a leading empty entry as
  // in v06 survives.
  static const std::vector<StoredValue> values = {
      {u"v00", String(), "<value name=\"v00\" type=\"TString\">\"\"</value>", String()},
      {u"v01", String(u"a\"b"), "<value name=\"v01\" type=\"TString\">\"a\"b\"</value>",
       String(u"a\"b")},
      {u"v02", String(u"\u00FC\u20AC\U0001F600"),
       "<value name=\"v02\" type=\"TString\">\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\"</value>",
       String(u"\u00FC\u20AC\U0001F600")},
      {u"v03", std::vector<String>{}, "<value name=\"v03\" type=\"TMultiString\">\"\"</value>",
       std::vector<String>{u""}},
      {u"v04", std::vector<String>{u"a", u"b"},
       "<value name=\"v04\" type=\"TMultiString\"><![CDATA[\"a\r\nb\"]]></value>",
       std::vector<String>{u"a", u"b"}},
      {u"v05", std::vector<String>{u"a", u""},
       "<value name=\"v05\" type=\"TMultiString\"><![CDATA[\"a\r\n\"]]></value>",
       std::vector<String>{u"a"}},
      {u"v06", std::vector<String>{u"", u"b"},
       "<value name=\"v06\" type=\"TMultiString\"><![CDATA[\"\r\nb\"]]></value>",
       std::vector<String>{u"", u"b"}},
      {u"v07", uint32_t{0}, "<value name=\"v07\" type=\"Tdword\">\"0\"</value>", uint32_t{0}},
      {u"v08", uint32_t{4294967295u}, "<value name=\"v08\" type=\"Tdword\">\"4294967295\"</value>",
       uint32_t{4294967295u}},
      {u"v09", uint64_t{0}, "<value name=\"v09\" type=\"Tqword\">\"0\"</value>", uint64_t{0}},
      {u"v10", uint64_t{18446744073709551615ull},
       "<value name=\"v10\" type=\"Tqword\">\"18446744073709551615\"</value>",
       uint64_t{18446744073709551615ull}},
      {u"v11", std::vector<uint8_t>{}, "<value name=\"v11\" type=\"TBinaryValue\">\"\"</value>",
       std::vector<uint8_t>{}},
      {u"v12", std::vector<uint8_t>{0xFB, 0xFF},
       "<value name=\"v12\" type=\"TBinaryValue\">\"+/8=\"</value>",
       std::vector<uint8_t>{0xFB, 0xFF}},
      {u"v13", std::vector<uint8_t>{1, 2, 3},
       "<value name=\"v13\" type=\"TBinaryValue\">\"AQID\"</value>", std::vector<uint8_t>{1, 2, 3}},
      {u"v14", TypedBinaryValue{0x1F, {}},
       "<value name=\"v14\" type=\"TTypedBinaryValue\">\"0000001F;\"</value>",
       TypedBinaryValue{0x1F, {}}},
      {u"v15", TypedBinaryValue{0xDEADBEEF, {0x4D}},
       "<value name=\"v15\" type=\"TTypedBinaryValue\">\"DEADBEEF;TQ==\"</value>",
       TypedBinaryValue{0xDEADBEEF, {0x4D}}},
  };
  return values;
}

// Each case is read twice, once from the key still in memory and once after the file was written,
// and both must give the same ReadBack.
TEST_F(KeyFileFormat, EachTypeIsStoredAsItsQuotedTextAndReadBack) {
  {
    std::unique_ptr<RegKey> yol = Create(*Vendor(), u"YOL");
    ASSERT_TRUE(yol);
    for (const StoredValue& v : StoredValues()) {
      ASSERT_FALSE(RegistryWriteValueToKey(*yol, v.Name, v.Written)) << v.Element;
      // The reduced form already shows before anything is written: the list without entries reads
      // back here as one empty entry, just as it does from the file.
      RegistryValue inMemory;
      EXPECT_FALSE(RegistryReadValueFromKey(*yol, v.Name, inMemory)) << v.Element;
      EXPECT_EQ(inMemory, v.ReadBack) << v.Element;
    }
  }
  // The expected file is joined in table order, which is right only while the table's names are in
  // ascending order.
  std::string expected = KeyFileHead + "<registry name=\"YOL\">\r\n";
  for (const StoredValue& v : StoredValues()) {
    expected += std::string("\t") + v.Element + "\r\n";
  }
  expected += "</registry>\r\n";
  EXPECT_EQ(ReadFile(MachineFile("YOL")), expected);

  // The handles of the first block are gone by now, so these reads open the key anew by its path.
  for (const StoredValue& v : StoredValues()) {
    RegistryValue fromFile;
    EXPECT_FALSE(
        RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL", v.Name, fromFile))
        << v.Element;
    EXPECT_EQ(fromFile, v.ReadBack) << v.Element;
  }
}

// A value element written by hand: its attributes after the name, its
// content, and what reading it gives (a value, or the code of the error).
struct HandWrittenValue {
  const char* Attributes;
  // This goes into the file as raw XML, so &lt; or &#10; is resolved by the parser before the
  // type's conversion sees it. The quotes around the text belong to the stored form but may be
  // absent, as the bare 12 shows.
  const char* Content;
  RegistryValue Expected;
  // With 0 the read succeeds and Expected counts. With another code Expected is ignored, and the
  // caller's variable must keep its old content.
  uint32_t Code;
};

TEST_F(KeyFileFormat, HandWrittenTextsConvertByTheirTypeOrAreRefused) {
  // This is the answer when the type is known but the text does not convert, for example
  // "4294967296" for a Tdword, which is one above the largest 32-bit number.
  const uint32_t refused = RegistryErrorReadValue;
  // This is the answer when the type itself is not known: another name, the right name in other
  // letter case ("tdword"), or no type attribute at all.
  const uint32_t badType = RegistryErrorInvalidType;
  // Numbers may have a blank in front but no sign and nothing behind. Strings take what lies
  // between the first and the last quote, so x"in"y gives in, while a single quote as in a"b
  // leaves the text whole. In lists a line feed ends an entry: one alone gives one empty entry,
  // two give two. "QR==" gives 0x41, its four spare bits being dropped, but missing padding is
  // refused. The type field of a typed binary value needs eight characters, where " 000001F"
  // passes with its blank and "000001F" fails.
  const HandWrittenValue cases[] = {
      {"type=\"Tdword\"", "\"8765\"", uint32_t{8765}, 0},
      {"type=\"Tdword\"", "\" 12\"", uint32_t{12}, 0},
      {"type=\"Tdword\"", "12", uint32_t{12}, 0},
      {"type=\"Tdword\"", "\"4294967295\"", uint32_t{4294967295u}, 0},
      {"type=\"Tdword\"", "\"4294967296\"", {}, refused},
      {"type=\"Tdword\"", "\"-\"", {}, refused},
      {"type=\"Tdword\"", "\"-1\"", {}, refused},
      {"type=\"Tdword\"", "\"+1\"", {}, refused},
      {"type=\"Tdword\"", "\"12x\"", {}, refused},
      {"type=\"Tdword\"", "\"12 \"", {}, refused},
      {"type=\"Tdword\"", "\"\"", {}, refused},
      {"type=\"Tdword\"", "", {}, refused},
      {"type=\"Tqword\"", "\"18446744073709551615\"", uint64_t{18446744073709551615ull}, 0},
      {"type=\"Tqword\"", "\"18446744073709551616\"", {}, refused},
      {"type=\"Tqword\"", "\"-1\"", {}, refused},
      {"type=\"TString\"", "plain", String(u"plain"), 0},
      {"type=\"TString\"", "a\"b", String(u"a\"b"), 0},
      {"type=\"TString\"", "x\"in\"y", String(u"in"), 0},
      {"type=\"TString\"", "\"a\"b\"", String(u"a\"b"), 0},
      {"type=\"TString\"", "\"&lt;&amp;&#9;\"", String(u"<&\t"), 0},
      {"type=\"TMultiString\"", "\"\"", std::vector<String>{u""}, 0},
      {"type=\"TMultiString\"", "\"a&#10;b&#10;\"", std::vector<String>{u"a", u"b"}, 0},
      {"type=\"TMultiString\"", "\"&#10;\"", std::vector<String>{u""}, 0},
      {"type=\"TMultiString\"", "\"&#10;&#10;\"", std::vector<String>{u"", u""}, 0},
      {"type=\"TBinaryValue\"", "\"AQID\"", std::vector<uint8_t>{1, 2, 3}, 0},
      {"type=\"TBinaryValue\"", "\"QR==\"", std::vector<uint8_t>{0x41}, 0},
      {"type=\"TBinaryValue\"", "\"\"", std::vector<uint8_t>{}, 0},
      {"type=\"TBinaryValue\"", "\"AQI\"", {}, refused},
      {"type=\"TBinaryValue\"", "\"A*==\"", {}, refused},
      {"type=\"TTypedBinaryValue\"", "\"0000001f;AQID\"", TypedBinaryValue{0x1F, {1, 2, 3}}, 0},
      {"type=\"TTypedBinaryValue\"", "\" 000001F;\"", TypedBinaryValue{0x1F, {}}, 0},
      {"type=\"TTypedBinaryValue\"", "\"000001F;\"", {}, refused},
      {"type=\"TTypedBinaryValue\"", "\"00000001F;\"", {}, refused},
      {"type=\"TTypedBinaryValue\"", "\"0000001F\"", {}, refused},
      {"type=\"TTypedBinaryValue\"", "\"0000001G;\"", {}, refused},
      {"type=\"TTypedBinaryValue\"", "\"0000001F;A\"", {}, refused},
      {"type=\"TTypedBinaryValue\"", "\"\"", {}, refused},
      {"type=\"TFoo\"", "\"1\"", {}, badType},
      {"type=\"tdword\"", "\"1\"", {}, badType},
      {"", "\"1\"", {}, badType},
  };
  // The text starts directly with the root element and has no line breaks, so reading depends
  // neither on KeyFileHead nor on the layout the registry itself writes.
  std::string file = "<registry name=\"YOL\">";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Plain numbers without padding are enough here, because each value is looked up by name and
    // the file is not rewritten in sorted order.
    file += "<value name=\"v" + std::to_string(i) + "\" " + cases[i].Attributes + ">" +
            cases[i].Content + "</value>";
  }
  file += "</registry>";
  WriteFile(MachineFile("YOL"), file);

  std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
  ASSERT_TRUE(yol);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const HandWrittenValue& c = cases[i];
    const RegistryValue untouched = String(u"untouched");
    // A known text goes in before each read, so that a refused conversion that still changed the
    // variable would show.
    RegistryValue value = untouched;
    const Error error = RegistryReadValueFromKey(*yol, Utf8ToUtf16("v" + std::to_string(i)), value);
    EXPECT_EQ(error.GetCode(), c.Code) << c.Attributes << " " << c.Content;
    EXPECT_EQ(value, c.Code ? untouched : c.Expected) << c.Attributes << " " << c.Content;
  }
  // Changes reach the disk when the handles go, so the file can be compared only after the last
  // one is released.
  yol.reset();
  EXPECT_EQ(ReadFile(MachineFile("YOL")), file) << "reading changed the file";
}

TEST_F(KeyFileFormat, ForeignElementsAreKeysUntilAChangeWritesThemAway) {
  // The input mixes what the registry would not write itself: attributes of its own, an element
  // called setting, a key without a name, and two keys whose names differ only in case.
  const std::string file =
      "<registry name=\"YOL\" extra=\"1\">"
      "<key name=\"Port\"><value name=\"Which\" type=\"TString\">\"first\"</value></key>"
      "<value name=\"port\" type=\"Tdword\" unit=\"tcp\">\"8765\"</value>"
      "<setting name=\"Old\"/>"
      "<key name=\"PORT\"><value name=\"Which\" type=\"TString\">\"second\"</value></key>"
      "<key/>"
      "</registry>";
  WriteFile(MachineFile("YOL"), file);
  {
    std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
    ASSERT_TRUE(yol);
    // Any child here that is not a value element counts as a key. The setting element is listed by
    // its name attribute, and the key without one is listed with an empty name.
    EXPECT_EQ(SubkeyNames(*yol), (std::vector<String>{u"Port", u"Old", u"PORT", u""}));
    EXPECT_EQ(ValueNames(*yol), (std::vector<String>{u"port"}));
    // A key and a value may share a name; the first key in document order
    // answers for every spelling.
    RegistryValue which;
    EXPECT_FALSE(RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\PORT",
                                           u"which", which));
    EXPECT_EQ(which, RegistryValue(String(u"first")));
    RegistryValue port;
    EXPECT_FALSE(RegistryReadValueFromKey(*yol, u"PORT", port));
    EXPECT_EQ(port, RegistryValue(uint32_t{8765}));
  }
  EXPECT_EQ(ReadFile(MachineFile("YOL")), file) << "only reading wrote the file";

  {
    std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
    ASSERT_TRUE(yol);
    // One added value is enough to have the whole file written in the registry's own form, so the
    // extra and unit attributes disappear too. PORT now stands before Port, since the order goes
    // by code unit and no longer by position in the document.
    ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"New", String(u"n")));
  }
  // The two keys of one spelling were different names to the merge, so
  // both stay; the element without a name and the foreign one go.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            KeyFileHead +
                "<registry name=\"YOL\">\r\n"
                "\t<value name=\"New\" type=\"TString\">\"n\"</value>\r\n"
                "\t<value name=\"port\" type=\"Tdword\">\"8765\"</value>\r\n"
                "\t<key name=\"PORT\">\r\n"
                "\t\t<value name=\"Which\" type=\"TString\">\"second\"</value>\r\n"
                "\t</key>\r\n"
                "\t<key name=\"Port\">\r\n"
                "\t\t<value name=\"Which\" type=\"TString\">\"first\"</value>\r\n"
                "\t</key>\r\n"
                "</registry>\r\n");
}

// Creating is used here as opening: where the path or value already exists, the stored item is
// returned with its own spelling and content.
TEST_F(KeyFileFormat, OpeningOrCreatingWhatExistsChangesNoFile) {
  const std::string file =
      "<registry name=\"YOL\"><key name=\"Settings\">"
      "<value name=\"Host\" type=\"TString\">\"h\"</value></key></registry>";
  WriteFile(MachineFile("YOL"), file);
  // Equal bytes would not prove that nothing was written. The inode number shows a file replaced
  // by a new one, and the modification time shows one rewritten in place.
  struct stat before {};
  ASSERT_EQ(stat(MachineFile("YOL").c_str(), &before), 0);
  {
    // File names on Linux depend on case, so yol has to be matched to the existing file YOL for
    // this to be the same key.
    std::unique_ptr<RegKey> settings = Create(*Vendor(), u"yol\\SETTINGS");
    ASSERT_TRUE(settings);
    EXPECT_EQ(NameOf(*settings), u"Settings");
    std::unique_ptr<RegValue> host;
    // Creating a value that exists must not empty it; the "h" read below is the one from the file.
    ASSERT_FALSE(settings->CreateValue(u"HOST", host));
    EXPECT_EQ(NameOf(*host), u"Host");
    RegistryValue value;
    ASSERT_FALSE(host->GetValue(value));
    EXPECT_EQ(value, RegistryValue(String(u"h")));
  }
  // The second stat comes after the block, when the released handles have had their chance to
  // write.
  struct stat after {};
  ASSERT_EQ(stat(MachineFile("YOL").c_str(), &after), 0);
  EXPECT_EQ(ReadFile(MachineFile("YOL")), file);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// RegistryReadValue hands out TString values only. Numbers and even a list with one entry are a
// type mismatch and are not converted to text.
TEST_F(KeyFileFormat, ReadValueGivesOnlyTextsAndLeavesTheTextOnFailure) {
  WriteFile(MachineFile("YOL"),
            "<registry name=\"YOL\"><key name=\"Settings\">"
            "<value name=\"Text\" type=\"TString\">\"t\"</value>"
            "<value name=\"Number\" type=\"Tdword\">\"4\"</value>"
            "<value name=\"List\" type=\"TMultiString\">\"a\"</value>"
            "<value name=\"Bad\" type=\"Tdword\">\"x\"</value>"
            "</key></registry>");
  struct Case {
    uint32_t Root;
    const char16_t* Path;
    const char16_t* Name;
    uint32_t Code;
    // On success this is the value's text, otherwise it is the message of the error.
    const char16_t* Text;
  };
  // The value Bad is a number that does not convert, and it reports the failed read rather than
  // the mismatch, so conversion is judged before the type. A missing key and a missing value have
  // different codes.
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings", u"text", 0, u"t"},
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings", u"Number",
       RegistryErrorTypeMismatch, u"The specified registry value type is mismatched."},
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings", u"List", RegistryErrorTypeMismatch,
       u"The specified registry value type is mismatched."},
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings", u"Bad", RegistryErrorReadValue,
       u"Failed to read the registry value."},
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings", u"Missing",
       RegistryErrorValueNotFound, u"The value cannot be found."},
      {HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Other", u"Text", RegistryErrorSubkeyNotFound,
       u"The subkey cannot be found."},
      {0x80000004, u"Software\\Korvane\\YOL\\Settings", u"Text", RegistryErrorInvalidInitializer,
       u"The registry directory initializer is invalid."},
  };
  for (const Case& c : cases) {
    // The word put in beforehand must still be there after each failure, so a caller can use its
    // variable to hold a default.
    String text = u"before";
    const Error error = RegistryReadValue(c.Root, c.Path, c.Name, text);
    EXPECT_EQ(error.GetCode(), c.Code) << Utf16ToUtf8(c.Name);
    if (c.Code) {
      EXPECT_EQ(error.GetText(), c.Text) << Utf16ToUtf8(c.Name);
      EXPECT_EQ(text, u"before") << Utf16ToUtf8(c.Name);
    } else {
      EXPECT_EQ(text, c.Text);
    }
  }
}

}  // namespace
}  // namespace Common
