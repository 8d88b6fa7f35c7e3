/*
 * Tests for building the decoy directory list and set on a simulated machine with two profiles,
 * with and without a host path-list service, and for the path checks on decoy directories, user
 * Desktops and temporary profiles. Each test installs the simulated machine first because the
 * builders and checks read its folders and registry. FakePathLists hands out self-owning lists and
 * counts how many are still unreleased, so a test can check that every list the builder obtained
 * was given back.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "decoy/decoy_directory_list.h"
#include "decoy/decoy_path_tests.h"
#include "decoy/tests/decoy_test_support.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"

namespace Vexo::Decoy {
namespace {

// The host's lists of two kinds; counts the calls and the lists not released.
class FakePathLists final : public HostPathListService {
 public:
  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }

  // Counts every call, whether it succeeds or not. A kind missing from `lists` fails. Any other
  // kind yields a new List, which raises `open` until its last holder releases it.
  bool GetPathList(IHostList** list, uint32_t kind) override {
    ++calls;
    auto it = lists.find(kind);
    if (it == lists.end()) {
      return false;
    }
    *list = new List(it->second, open);
    return true;
  }

  // Keyed by the kind argument. Only the kinds a test fills here can succeed.
  std::map<uint32_t, std::vector<std::u16string>> lists;
  int calls = 0;
  // Lists created minus lists destroyed. Zero after a build means every list and its iterator were
  // released.
  int open = 0;

 private:
  // Serves as both the list and its own iterator. `holders` starts at 1 for the list reference and
  // CreateIterator adds one. For example: create (1), iterator (2), release the iterator (1),
  // release the list (0), after which `open` drops and the object deletes itself.
  struct List final : IHostList, IHostListIterator {
    List(std::vector<std::u16string> entries, int& open) : entries(std::move(entries)), open(open) { ++open; }
    void Release() override {
      if (--holders == 0) {
        --open;
        delete this;
      }
    }
    IHostListIterator* CreateIterator() override {
      ++holders;
      return this;
    }
    // Points into the UTF-16 text of the current entry. It is meaningful only while AtEnd is
    // false.
    const void* Current() override { return entries[next].c_str(); }
    void Advance() override { ++next; }
    bool AtEnd() override { return next >= entries.size(); }
    std::vector<std::u16string> entries;
    int& open;
    size_t next = 0;
    int holders = 1;
  };
};

// Collects the keys in the map's iteration order, so a whole list can be compared with the
// expected directory vector in one assertion.
std::vector<std::string> Keys(const DecoyEntryMap& list) {
  std::vector<std::string> keys;
  for (const auto& [path, entry] : list) {
    keys.push_back(path);
  }
  return keys;
}

TEST(DecoyDirectoryList, TwoProfileMachineGivesSixDirectoriesWithHiddenMasks) {
  auto machine = Testing::TwoProfileMachine().Install();
  // The stale entry is seeded in both the set and the list. The expectations below show that the
  // build replaces their contents: only the six expected keys remain and the set holds exactly
  // six.
  DecoyDirectorySet set = {"stale"};
  DecoyEntryMap list = {{"stale", {}}};
  BuildDecoyDirectoryList(set, list, nullptr);
  EXPECT_EQ(Keys(list), Testing::SixDecoyDirectories());
  for (const auto& [path, entry] : list) {
    // Every well-known directory carries the well-known mask and -1 as its second field.
    EXPECT_EQ(entry, (DecoyDirectoryEntry{kWellKnownFolderMask, -1})) << path;
  }
  EXPECT_EQ(set.size(), 6u);
  // Set keys are lower-cased, while list keys keep the folder's case.
  EXPECT_TRUE(set.contains("c:\\users\\public\\documents\\\xCE\xA9qvhs.bin\\"));
}

TEST(DecoyDirectoryList, HostFoldersAreStrippedAndHiddenAsSystem) {
  auto machine = Testing::TwoProfileMachine().Install();
  FakePathLists service;
  // Kind 0 holds two NT-prefixed wildcard paths and an entry too short to be a path. The
  // expectations below show that the short entry contributes nothing.
  service.lists[0] = {u"\\??\\D:\\Data\\*", u"short!", u"\\??\\C:\\Users\\*"};
  service.lists[2] = {u"\\??\\E:\\Share\\*"};
  DecoyDirectorySet set;
  DecoyEntryMap list;
  BuildDecoyDirectoryList(set, list, &service);
  // 10 = the six well-known entries plus two new ones for each of D:\Data and E:\Share. The two
  // for C:\Users coincide with well-known entries and add nothing.
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(list.at("D:\\Data\\!QVHS.Bin\\"), (DecoyDirectoryEntry{kHostFolderMask, -1}));
  EXPECT_EQ(list.at("E:\\Share\\\xCE\xA9QVHS.Bin\\"), (DecoyDirectoryEntry{kHostFolderMask, -1}));
  // A host folder equal to a well-known one keeps one entry, with the host's masks.
  EXPECT_EQ(list.at("C:\\Users\\!QVHS.Bin\\"), (DecoyDirectoryEntry{kHostFolderMask, -1}));
  // The drive root is not among the host folders, so it keeps the well-known mask.
  EXPECT_EQ(list.at("C:\\!QVHS.Bin\\"), (DecoyDirectoryEntry{kWellKnownFolderMask, -1}));
  // Two list requests were made, and every list handed out has been released again.
  EXPECT_EQ(service.calls, 2);
  EXPECT_EQ(service.open, 0);

  // Adds the decoy directories for a single folder. The list key keeps the folder's case, and the
  // set key checked below is lower-cased.
  AddFolderDecoyDirectories(set, list, u"C:\\Users\\alice\\Desktop");
  AddFolderDecoyDirectories(set, list, u"C:\\Users");
  EXPECT_EQ(list.at("C:\\Users\\alice\\Desktop\\!QVHS.Bin\\"), (DecoyDirectoryEntry{kHostFolderMask, -1}));
  EXPECT_TRUE(set.contains("c:\\users\\alice\\desktop\\\xCE\xA9qvhs.bin\\"));
}

TEST(DecoyPathTests, DecoyDirectoryAndDesktopTests) {
  auto machine = Testing::TwoProfileMachine().Install();
  DecoyDirectorySet set;
  DecoyEntryMap list;
  BuildDecoyDirectoryList(set, list, nullptr);
  struct Row {
    std::u16string path;
    bool decoyDirectory;
    bool desktop;
  };
  const Row rows[] = {
      {u"\\\\?\\C:\\USERS\\!QVHS.BIN", true, false},
      {u"C:\\Users\\!QVHS.Bin\\", true, false},
      {u"C:\\Users\\!QVHS.Bin\\sub", false, false},
      {u"", false, false},
      {u"c:\\users\\bob\\desktop", false, true},
      {u"\\\\?\\C:\\Users\\Bob\\Desktop", false, true},
      {u"c:\\users\\bob\\onedrive\\desktop", false, false},
      {u"c:\\users\\desktop", false, false},
      {u"c:\\users\\bob\\desktop\\", false, false},
  };
  for (const auto& row : rows) {
    // On failure the row is identified by its path length, which is 0 for the empty path.
    EXPECT_EQ(IsDecoyDirectory(row.path, set), row.decoyDirectory) << testing::PrintToString(row.path.size());
    EXPECT_EQ(IsUserDesktopDirectory(row.path), row.desktop);
  }
}

// The test expects three cases to count as temporary: an account typed PT_TEMPORARY, a ProfileList
// entry with no State value whose folder name starts with "TEMP.", and a path that no profile
// entry names. The two ordinary profiles are not temporary in any letter case.
TEST(DecoyPathTests, TemporaryProfiles) {
  Os::UserAccount temporary{.sid = u"S-1-5-21-1-2-3-1009",
                            .name = u"t",
                            .domain = u"PC",
                            .profilePath = u"C:\\Users\\t",
                            .profileType = Os::PT_TEMPORARY};
  Os::SimMachineBuilder builder = Testing::TwoProfileMachine();
  builder.User(temporary);
  // A profile without a State value is temporary by its folder name.
  builder.RegExpandSz(Os::HKLM,
                      u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-9",
                      u"ProfileImagePath", u"%SystemDrive%\\Users\\TEMP.PC");
  auto machine = builder.Install();
  EXPECT_FALSE(IsTemporaryProfile(u"C:\\Users\\alice"));
  EXPECT_FALSE(IsTemporaryProfile(u"c:\\users\\BOB"));
  EXPECT_TRUE(IsTemporaryProfile(u"C:\\Users\\t"));
  EXPECT_TRUE(IsTemporaryProfile(u"C:\\Users\\TEMP.PC"));
  EXPECT_TRUE(IsTemporaryProfile(u"C:\\Shared"));  // no entry names it
}

}  // namespace
}  // namespace Vexo::Decoy
