/*
 * Checks the path from a file error code through its message id to the catalog text, and the error
 * that MakeFileError builds from them. One test walks a table of codes with their expected English
 * texts, the other takes codes that have no message. Both expect the code itself to be kept
 * unchanged.
 */
#include "file/error_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "common/catalog.h"
#include "common/error.h"

namespace {

struct Case {
  uint32_t Code;
  const char16_t* Text;
};

// The codes are written as numbers and not as the named constants, so a constant whose value
// shifts makes the test fail.
const Case Cases[] = {
    {0x40001, u"Error occurred while reading the file."},
    {0x40002, u"The end of the file has been reached."},
    {0x40003, u"Error occurred while writing to the file."},
    {0x40004, u"The disk is full."},
    {0x40005, u"Error occurred while searching in the file."},
    {0x40006, u"Not enough memory to complete the operation."},
    {0x40007, u"Error occurred while opening the file."},
    {0x40008, u"Error occurred while deleting the file."},
    {0x40009, u"Error occurred while renaming the file."},
    {0x4000A, u"Error occurred while creating the file."},
    {0x4000B, u"The drive is not ready."},
    {0x4000C, u"The file is read-only."},
    {0x4000D, u"The file is corrupted."},
    {0x4000E, u"The operation is not supported."},
    {0x4000F, u"Canceled."},
    {0x40011, u"The specified file does not exist."},
    {0x40013, u"The file (folder) already exists."},
    {0x40014, u"Access to the file is denied."},
    {0x40017, u"Failed to lock the file."},
    {0x40019, u"Error occurred while backing up."},
    {0x4001A, u"Error occurred while recovering."},
    {0x40023, u"Security error occurred while opening the file for writing."},
};

TEST(FileErrorCodes, EachCodeHasItsCatalogText) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Code);
    const Common::Error error = MakeFileError(c.Code, TALVERN_LOCATION);
    EXPECT_EQ(error.GetCode(), c.Code);
    // The upper 16 bits of a code name its facility: 0x4000A has 4 there and 0xA below.
    EXPECT_EQ(Common::HighWord(error.GetCode()), FileFacility);
    EXPECT_EQ(error.GetText(), std::u16string(c.Text));
    EXPECT_TRUE(error.GetReason().IsEmpty());
    // The text is the catalog's own, referenced rather than copied.
    EXPECT_EQ(error.GetNode()->Resolve(error.GetNode()->Text),
              static_cast<const void*>(GetMessage(FileErrorMessageId(c.Code))));
  }
}

// 0x40010 and 0x40012 are gaps between codes in use, 0x40024 follows the highest one, and 0x3042E
// has 3 in its upper half and so belongs to another facility.
TEST(FileErrorCodes, CodesWithoutAMessage) {
  for (uint32_t code : {0x40000u, 0x40010u, 0x40012u, 0x40024u, 0x3042Eu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(FileErrorMessageId(code), UINT32_MAX);
    const Common::Error error = MakeFileError(code, TALVERN_LOCATION);
    EXPECT_EQ(error.GetCode(), code);
    EXPECT_TRUE(error.GetText().empty());
  }
}

}  // namespace
