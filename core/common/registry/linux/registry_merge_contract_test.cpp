// Several writers of one key file: two registries of this process, and the
// file changed on disk while a registry holds it. No setting may be lost,
// none reverted by a writer that only read it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/registry/registry.h"
#include "testing/contract_registry.h"

namespace Common {
namespace {

using RegistryTesting::ContractRegistry;
using RegistryTesting::KeyFileHead;

// The registry's own layout of the key file YOL around the given lines.
std::string YolFile(const std::string& lines) {
  // The expected text is compared byte for byte, so the lines passed in must bring their own tabs
  // and CRLF ends.
  return KeyFileHead + "<registry name=\"YOL\">\r\n" + lines + "</registry>\r\n";
}

// The starting file is written without line breaks and in no sorted order. A write-back is
// therefore visible even when no setting changed, because the registry lays the file out anew with
// values before keys, both by name.
class TwoWriters : public ContractRegistry {
 protected:
  TwoWriters() {
    WriteFile(MachineFile("YOL"),
              "<registry name=\"YOL\">"
              "<key name=\"K\"><value name=\"In\" type=\"TString\">\"i\"</value></key>"
              "<value name=\"X\" type=\"Tdword\">\"1\"</value>"
              "<value name=\"Base\" type=\"TString\">\"b\"</value>"
              "</registry>");
  }

  // Each call opens the key anew, and a test that keeps two results has two writers at once.
  std::unique_ptr<RegKey> Yol() { return Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL"); }

  // The type in the file follows from the value passed: a String is stored as TString, a uint32_t
  // as Tdword.
  static void Write(RegKey& key, const String& name, const RegistryValue& value) {
    EXPECT_FALSE(RegistryWriteValueToKey(key, name, value));
  }
  // When reading fails, the expectation records it and the caller gets a default-constructed
  // value.
  static RegistryValue Read(RegKey& key, const String& name) {
    RegistryValue value;
    EXPECT_FALSE(RegistryReadValueFromKey(key, name, value));
    return value;
  }
};

TEST_F(TwoWriters, ValuesAddedByEachSurvive) {
  std::unique_ptr<RegKey> first = Yol();
  // Both are opened before either writes, so neither can know of the other's values from the file.
  std::unique_ptr<RegKey> second = Yol();
  ASSERT_TRUE(first && second);
  Write(*first, u"A", String(u"a"));
  Write(*second, u"B", String(u"b2"));
  // K is already in the file. Creating it opens the existing key, which is why its value In must
  // still be there at the end.
  std::unique_ptr<RegKey> firstK = Create(*first, u"K");
  std::unique_ptr<RegKey> secondK = Create(*second, u"K");
  ASSERT_TRUE(firstK && secondK);
  Write(*firstK, u"FromFirst", uint32_t{1});
  Write(*secondK, u"FromSecond", uint32_t{2});
  // Both handles of the first writer go before those of the second. The second write-back thus
  // meets a file that already has A and FromFirst and must merge into it.
  first.reset();
  firstK.reset();
  second.reset();
  secondK.reset();
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            YolFile("\t<value name=\"A\" type=\"TString\">\"a\"</value>\r\n"
                    "\t<value name=\"B\" type=\"TString\">\"b2\"</value>\r\n"
                    "\t<value name=\"Base\" type=\"TString\">\"b\"</value>\r\n"
                    "\t<value name=\"X\" type=\"Tdword\">\"1\"</value>\r\n"
                    "\t<key name=\"K\">\r\n"
                    "\t\t<value name=\"FromFirst\" type=\"Tdword\">\"1\"</value>\r\n"
                    "\t\t<value name=\"FromSecond\" type=\"Tdword\">\"2\"</value>\r\n"
                    "\t\t<value name=\"In\" type=\"TString\">\"i\"</value>\r\n"
                    "\t</key>\r\n"));
}

TEST_F(TwoWriters, WhatTheOtherDeletedStaysDeleted) {
  // The reader must be open before the deletion, so that it holds the old state of the file.
  std::unique_ptr<RegKey> reader = Yol();
  ASSERT_TRUE(reader);
  // The reader has seen both, and opened the key below.
  EXPECT_EQ(Read(*reader, u"Base"), RegistryValue(String(u"b")));
  std::unique_ptr<RegKey> k;
  ASSERT_FALSE(reader->OpenSubkey(u"K", k));
  EXPECT_EQ(Read(*k, u"In"), RegistryValue(String(u"i")));
  {
    // The inner scope releases the deleter, so its deletions are in the file before the reader
    // makes its own change.
    std::unique_ptr<RegKey> deleter = Yol();
    ASSERT_TRUE(deleter);
    ASSERT_FALSE(deleter->DeleteValue(u"Base"));
    ASSERT_FALSE(deleter->DeleteSubkey(u"K"));
  }
  // Without a change of its own the reader would leave the file alone, and the test would prove
  // nothing about merging.
  Write(*reader, u"New", String(u"n"));
  reader.reset();
  k.reset();
  // Base and K stay away although the reader had read both and still held K open when it wrote.
  // Having read a setting does not count as having set it.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            YolFile("\t<value name=\"New\" type=\"TString\">\"n\"</value>\r\n"
                    "\t<value name=\"X\" type=\"Tdword\">\"1\"</value>\r\n"));
}

TEST_F(TwoWriters, AChangeIsNotRevertedByAWriterThatOnlyReadTheValue) {
  std::unique_ptr<RegKey> reader = Yol();
  ASSERT_TRUE(reader);
  EXPECT_EQ(Read(*reader, u"X"), RegistryValue(uint32_t{1}));
  std::unique_ptr<RegValue> x;
  // Creating a value that exists only opens it, and so does creating the key "k" below. Neither
  // may count as a change, and the other case of the names must not alter the spelling in the
  // file.
  ASSERT_FALSE(reader->CreateValue(u"x", x));
  std::unique_ptr<RegKey> k = Create(*reader, u"k");
  ASSERT_TRUE(k);
  EXPECT_EQ(Read(*k, u"In"), RegistryValue(String(u"i")));
  {
    // These changes reach the file when the scope ends, while the reader still holds the values 1
    // and "i".
    std::unique_ptr<RegKey> changer = Yol();
    ASSERT_TRUE(changer);
    Write(*changer, u"X", uint32_t{2});
    std::unique_ptr<RegKey> changerK = Create(*changer, u"K");
    ASSERT_TRUE(changerK);
    Write(*changerK, u"In", String(u"changed"));
  }
  Write(*reader, u"New", String(u"n"));
  reader.reset();
  x.reset();
  k.reset();
  // The reader adds only New. X is 2 and In is "changed", as the other writer left them, and not
  // what the reader saw earlier.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            YolFile("\t<value name=\"Base\" type=\"TString\">\"b\"</value>\r\n"
                    "\t<value name=\"New\" type=\"TString\">\"n\"</value>\r\n"
                    "\t<value name=\"X\" type=\"Tdword\">\"2\"</value>\r\n"
                    "\t<key name=\"K\">\r\n"
                    "\t\t<value name=\"In\" type=\"TString\">\"changed\"</value>\r\n"
                    "\t</key>\r\n"));
}

TEST_F(TwoWriters, AValueChangedByBothTakesTheLastWrite) {
  // Each round starts from a fresh file and releases the writers in the other order.
  for (const bool firstWritesLast : {true, false}) {
    WriteFile(MachineFile("YOL"),
              "<registry name=\"YOL\"><value name=\"X\" type=\"Tdword\">\"1\"</value></registry>");
    std::unique_ptr<RegKey> first = Yol();
    std::unique_ptr<RegKey> second = Yol();
    ASSERT_TRUE(first && second);
    // The two values differ in type as well, so a merge that took the type from one writer and the
    // text from the other would show.
    Write(*first, u"X", String(u"first"));
    Write(*second, u"X", uint32_t{22});
    // The order of release decides, not the order of the calls above: first always sets X earlier,
    // yet wins when it is released last.
    if (firstWritesLast) {
      second.reset();
      first.reset();
    } else {
      first.reset();
      second.reset();
    }
    EXPECT_EQ(ReadFile(MachineFile("YOL")),
              YolFile(firstWritesLast ? "\t<value name=\"X\" type=\"TString\">\"first\"</value>\r\n"
                                      : "\t<value name=\"X\" type=\"Tdword\">\"22\"</value>\r\n"));
  }
}

using ChangedOnDisk = TwoWriters;

TEST_F(ChangedOnDisk, AFileRewrittenMeanwhileKeepsTheOtherChangesAndTakesOurs) {
  // Compared with the file that was opened, X goes from 1 to 7, Y is new, K is gone and Base is
  // unchanged.
  const std::string rewritten =
      "<registry name=\"YOL\">"
      "<value name=\"X\" type=\"Tdword\">\"7\"</value>"
      "<value name=\"Base\" type=\"TString\">\"b\"</value>"
      "<value name=\"Y\" type=\"TString\">\"y\"</value>"
      "</registry>";
  {
    std::unique_ptr<RegKey> reader = Yol();
    ASSERT_TRUE(reader);
    EXPECT_EQ(Read(*reader, u"X"), RegistryValue(uint32_t{1}));
    // The file changes while the reader holds it. The reader has nothing to write, so these bytes
    // must stay exactly as they are.
    WriteFile(MachineFile("YOL"), rewritten);
  }
  EXPECT_EQ(ReadFile(MachineFile("YOL")), rewritten) << "a reader wrote the file";

  WriteFile(MachineFile("YOL"),
            "<registry name=\"YOL\"><value name=\"X\" type=\"Tdword\">\"1\"</value>"
            "<value name=\"Base\" type=\"TString\">\"b\"</value></registry>");
  {
    std::unique_ptr<RegKey> writer = Yol();
    ASSERT_TRUE(writer);
    EXPECT_EQ(Read(*writer, u"X"), RegistryValue(uint32_t{1}));
    // The replacement falls between the writer's read of X and its own change, so the writer's
    // copy is out of date when it writes back.
    WriteFile(MachineFile("YOL"), rewritten);
    Write(*writer, u"Base", String(u"ours"));
  }
  // Base is the writer's. X is 7 from the disk, not the 1 read before, and Y is kept although the
  // writer never saw it.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            YolFile("\t<value name=\"Base\" type=\"TString\">\"ours\"</value>\r\n"
                    "\t<value name=\"X\" type=\"Tdword\">\"7\"</value>\r\n"
                    "\t<value name=\"Y\" type=\"TString\">\"y\"</value>\r\n"));
}

TEST_F(ChangedOnDisk, AFileRemovedOrSpoiledMeanwhileGetsOnlyWhatWasAdded) {
  struct Case {
    const char* Change;
    bool Remove;
    const char* Contents;
  };
  // In each case nothing of the old contents can be read back from the disk.
  const Case cases[] = {
      {"removed", true, ""},
      {"invalid XML", false, "<registry name=\"YOL\"><value"},
      {"emptied", false, ""},
  };
  for (const Case& c : cases) {
    WriteFile(MachineFile("YOL"),
              "<registry name=\"YOL\"><value name=\"Base\" type=\"TString\">\"b\"</value>"
              "<key name=\"K\"/></registry>");
    {
      std::unique_ptr<RegKey> writer = Yol();
      ASSERT_TRUE(writer);
      // Base is read first so that the writer has it in memory and could put it back by mistake.
      EXPECT_EQ(Read(*writer, u"Base"), RegistryValue(String(u"b"))) << c.Change;
      if (c.Remove) {
        ASSERT_EQ(unlink(MachineFile("YOL").c_str()), 0);
      } else {
        WriteFile(MachineFile("YOL"), c.Contents);
      }
      Write(*writer, u"Added", String(u"a"));
    }
    // What vanished from the disk counts as deleted: neither Base nor K returns, and the new file
    // holds just the value set here.
    EXPECT_EQ(ReadFile(MachineFile("YOL")),
              YolFile("\t<value name=\"Added\" type=\"TString\">\"a\"</value>\r\n"))
        << c.Change;
  }
}

TEST_F(ChangedOnDisk, AnInvalidFileIsReplacedOnlyByAWriter) {
  const std::string invalid = "not a key file";
  WriteFile(MachineFile("YOL"), invalid);
  {
    std::unique_ptr<RegKey> reader = Yol();
    // A file that cannot be parsed still opens, as a key without values or subkeys.
    ASSERT_TRUE(reader);
    std::unique_ptr<RegValue> none;
    EXPECT_EQ(reader->OpenValue(u"Base", none).GetCode(), RegistryErrorValueNotFound);
    std::unique_ptr<RegKey> k;
    EXPECT_EQ(reader->OpenSubkey(u"K", k).GetCode(), RegistryErrorSubkeyNotFound);
  }
  // Reading must not repair or replace the file, whatever it contains.
  EXPECT_EQ(ReadFile(MachineFile("YOL")), invalid);
  {
    std::unique_ptr<RegKey> writer = Yol();
    ASSERT_TRUE(writer);
    Write(*writer, u"Added", String(u"a"));
  }
  // The first real change replaces the whole contents; nothing of the invalid text is carried
  // over.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            YolFile("\t<value name=\"Added\" type=\"TString\">\"a\"</value>\r\n"));
}

TEST_F(ChangedOnDisk, AWriteBackKeepsThePermissionBitsAndLeavesNoTemporaryFile) {
  // A file made anew under the common umask 022 would get 0644, so 0600 shows whether the old bits
  // were carried over.
  ASSERT_EQ(chmod(MachineFile("YOL").c_str(), 0600), 0);
  {
    std::unique_ptr<RegKey> writer = Yol();
    ASSERT_TRUE(writer);
    Write(*writer, u"Added", String(u"a"));
  }
  struct stat status {};
  ASSERT_EQ(stat(MachineFile("YOL").c_str(), &status), 0);
  // The mask drops the file type from st_mode and keeps the permission bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(*Yol(), u"Added"), RegistryValue(String(u"a")));
  EXPECT_FALSE(Exists(MachineFile("YOL") + ".tmp"));
}

}  // namespace
}  // namespace Common
