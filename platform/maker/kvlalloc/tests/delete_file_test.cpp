// TDeleteFile on the simulated machine.
#include "platform/maker/kvlalloc/delete_file.h"

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Os;

TEST(DeleteFileTest, DeletesFilesOnlyWhereWindowsWould) {
  FileEntry readOnly{.path = u"C:\\Data\\locked.dat", .content = "x", .attributes = FILE_ATTRIBUTE_READONLY};
  auto machine =
      SimMachineBuilder().File(u"C:\\Data\\rules.dat", "payload").File(readOnly).Directory(u"C:\\Data\\Sub").Install();

  // The upper-case name removes the lower-case file, because paths match without regard to case.
  EXPECT_TRUE(TDeleteFile(u"C:\\Data\\RULES.DAT"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Data\\rules.dat"), INVALID_FILE_ATTRIBUTES);

  EXPECT_FALSE(TDeleteFile(u"C:\\Data\\rules.dat"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The read-only attribute refuses the delete with access denied.
  EXPECT_FALSE(TDeleteFile(u"C:\\Data\\locked.dat"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A directory is not deleted; the next line checks that it is still there. A null path fails
  // too.
  EXPECT_FALSE(TDeleteFile(u"C:\\Data\\Sub"));
  EXPECT_NE(GetFileAttributesW(u"C:\\Data\\Sub"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(TDeleteFile(nullptr));
}

}  // namespace
