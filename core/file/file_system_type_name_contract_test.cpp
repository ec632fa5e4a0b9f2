// The short names of the file-system types that statfs reports.
#include "file/file_system_type_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Checks the lookup from a file-system magic number to its short name, first against literal pairs
// and then for answers that do not depend on earlier lookups. A number the lookup does not know
// must give an empty string, not null.
TEST(FileSystemTypeNameContract, EveryMagicOfTheTable) {
  struct Case {
    uint64_t Magic;
    const char* Name;
  };
  // Several magics share a name (0x137D, 0xEF51 and 0xEF53 are all ext2), so a row is identified
  // by its magic. 0xFF534D42 has its top bit set, hence the row with the same value sign-extended
  // to 64 bits. 0x0000EF5300000000 holds a known magic in the upper half only, so it must miss.
  const Case cases[] = {
      {0x002F, "qnx4fs"},         {0x1373, "devfs"},         {0x137D, "ext2"},
      {0xEF51, "ext2"},           {0xEF53, "ext2"},          {0x137F, "minix"},
      {0x138F, "minix"},          {0x2468, "minix"},         {0x2478, "minix"},
      {0x4244, "hfs"},            {0x4D44, "vfat"},          {0x517B, "smbfs"},
      {0x564C, "ncpfs"},          {0x6969, "nfs"},           {0x7275, "romfs"},
      {0x72B6, "jffs2"},          {0x9660, "isofs"},         {0x9FA0, "procfs"},
      {0x9FA1, "openprom"},       {0x9FA2, "usbfs"},         {0xADF5, "adfs"},
      {0xADFF, "affs"},           {0x00011954, "ufs"},       {0x00414A53, "efs"},
      {0x01021994, "tmpfs"},      {0x012FD16D, "xiafs"},     {0x012FF7B4, "xenix"},
      {0x012FF7B5, "sysvfs"},     {0x012FF7B6, "sysvfs"},    {0x012FF7B7, "coh"},
      {0x15013346, "udf"},        {0x1BADFACE, "bfs"},       {0x28CD3D45, "cramfs"},
      {0x3153464A, "jfs"},        {0x42465331, "befs"},      {0x52654973, "reiserfs"},
      {0x5346544E, "ntfs"},       {0x58465342, "xfs"},       {0x73757245, "coda"},
      {0x9123683E, "btrfs"},      {0x958458F6, "hugetlbfs"}, {0xA501FCF5, "vxfs"},
      {0xF995E849, "hpfs"},       {0xFF534D42, "cifs"},
      // Only the low 32 bits count, compared unsigned.
      {0x0000000158465342, "xfs"}, {0xFFFFFFFF58465342, "xfs"}, {0xFFFFFFFFFF534D42, "cifs"},
      {0x345678000000EF53, "ext2"},
      // Not in the table.
      {0, ""},                    {0x01021995, ""},          {0xEF52, ""},
      {0xFFFFFFFF, ""},           {0x0000EF5300000000, ""},  {0x2F00, ""},
  };
  for (const Case& c : cases) {
    const char* name = GetFileSystemTypeName(c.Magic);
    // Fatal, because building a std::string from null on the next line would be undefined.
    ASSERT_NE(name, nullptr) << std::hex << c.Magic;
    EXPECT_EQ(std::string(name), c.Name) << std::hex << c.Magic;
  }
}

TEST(FileSystemTypeNameContract, TheSameMagicAlwaysGivesTheSameName) {
  EXPECT_STREQ(GetFileSystemTypeName(0x01021994), "tmpfs");
  // A miss between two hits: a name left over from the call before would show here or on the next
  // line.
  EXPECT_STREQ(GetFileSystemTypeName(0x01021994 + 1), "");
  EXPECT_STREQ(GetFileSystemTypeName(0x01021994), "tmpfs");
  // Compares the pointers, not the text, so both calls must return the same string object.
  EXPECT_EQ(GetFileSystemTypeName(0xEF53), GetFileSystemTypeName(0xEF53));
}

}  // namespace
