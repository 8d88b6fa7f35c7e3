/*
 * Exercises decoy planting, removal, integrity checks and restores on a simulated machine that
 * each test installs, and reads the results back through the simulated file calls.
 * DecoyPlantingTest wires one DecoyPlanter and one DecoyIntegrity to a shared DecoyDirectories
 * object and planting mutex, so a list stored with SetDecoyDirectorySets is what both of them see.
 * Tests that plant from a list first build it with BuildDecoyDirectoryList, then store it, and
 * only then plant. FillDecoyDirectory, WriteDecoyFile and JoinPath are called directly as free
 * functions. DecoyIntegrityTest adds a helper that plants the whole list under the lock before the
 * tests damage files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "decoy/decoy_integrity.h"
#include "decoy/decoy_names.h"
#include "decoy/decoy_planting.h"
#include "decoy/decoy_text.h"
#include "decoy/tests/decoy_test_support.h"
#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/restricted_tokens.h"
#include "platform/os/security_descriptors.h"

namespace Vexo::Decoy {
namespace {

using Testing::ContentOf;
using Testing::NamesIn;
using Testing::WriteContent;

// The folder path without a trailing separator, the form that NamesIn and the simulated file calls
// take.
constexpr char16_t kDirectory[] = u"C:\\Users\\!QVHS.Bin";
// The same folder in UTF-8 with the trailing backslash, the form that FillDecoyDirectory is given
// here and that the decoy lists use as keys.
constexpr char kDirectoryUtf8[] = "C:\\Users\\!QVHS.Bin\\";

// Builds one qvhs_critical_file name per entry of kDecoyExtensions, sorted by code unit, so
// callers can compare the names or re-sort them.
std::vector<std::u16string> AllDecoyFileNames() {
  std::vector<std::u16string> names;
  for (const auto extension : kDecoyExtensions) {
    names.push_back(u"qvhs_critical_file." + WidenUtf8(extension));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DecoyPlantingTest : public testing::Test {
 protected:
  // The planter and the integrity checker share the same directories object and lock. Both are
  // declared after those two members, so they bind to members that are already constructed.
  DecoyPlantingTest() : m_planter(m_directories, m_plantingLock), m_integrity(m_directories, m_plantingLock) {}

  DecoyDirectories m_directories;
  std::mutex m_plantingLock;
  DecoyPlanter m_planter;
  DecoyIntegrity m_integrity;
};

TEST_F(DecoyPlantingTest, FillingLeavesExactlyTheDecoyFilesWithDescriptorAndAttributes) {
  auto machine = Testing::TwoProfileMachine()
                     .File(u"C:\\Users\\!QVHS.Bin\\stranger.txt", "x")
                     .File(u"C:\\Users\\!QVHS.Bin\\qvhs_critical_file.pdf", std::string(1000, 'a'))
                     .Directory(u"C:\\Users\\!QVHS.Bin\\sub")
                     .File(u"C:\\Users\\!QVHS.Bin\\sub\\kept.txt", "k")
                     .Install();
  // File mask -1 adds nothing beyond ARCHIVE, as the loop below expects. The stranger file is
  // removed, the 1000-byte pdf decoy is rewritten to the decoy text, and the subfolder and its
  // file are left alone.
  ASSERT_TRUE(FillDecoyDirectory(kDirectoryUtf8, kWellKnownFolderMask, -1));
  std::vector<std::u16string> expected = AllDecoyFileNames();
  expected.push_back(u"sub");
  // Re-sorted case-insensitively after sub is appended, because NamesIn must return the names in
  // that order for the comparison to hold.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return ToLowerWide(a) < ToLowerWide(b); });
  EXPECT_EQ(NamesIn(kDirectory), expected);
  for (const auto& name : AllDecoyFileNames()) {
    EXPECT_EQ(ContentOf(std::u16string(kDirectory) + u"\\" + name), std::string(kDecoyText));
    EXPECT_EQ(Os::GetFileAttributesW((std::u16string(kDirectory) + u"\\" + name).c_str()), Os::FILE_ATTRIBUTE_ARCHIVE);
  }
  EXPECT_EQ(NamesIn(u"C:\\Users\\!QVHS.Bin\\sub"), std::vector<std::u16string>{u"kept.txt"});
  // kWellKnownFolderMask leaves the decoy folder hidden as well as a directory.
  EXPECT_EQ(Os::GetFileAttributesW(kDirectory), Os::FILE_ATTRIBUTE_DIRECTORY | Os::FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(DecoyPlantingTest, OnlyTheDecoyDirectoryGetsTheWorldWritableDescriptor) {
  auto machine = Os::SimMachineBuilder().Install();  // no C:\\Users yet
  // The decoy folder sits three levels below folders that do not exist yet, so the fill must
  // create each ancestor on its way.
  ASSERT_TRUE(FillDecoyDirectory("C:\\Users\\Public\\Documents\\!QVHS.Bin\\", kWellKnownFolderMask, -1));
  // Only the leaf folder carries kDecoyDirectorySddl as its creation descriptor.
  EXPECT_EQ(Os::CreationSecurityDescriptorText(u"C:\\Users\\Public\\Documents\\!QVHS.Bin"),
            std::u16string(kDecoyDirectorySddl));
  // The missing ancestors are ordinary folders with the default security.
  for (const char16_t* ancestor : {u"C:\\Users", u"C:\\Users\\Public", u"C:\\Users\\Public\\Documents"}) {
    EXPECT_EQ(Os::CreationSecurityDescriptorText(ancestor), u"");
    EXPECT_EQ(Os::GetFileAttributesW(ancestor), Os::FILE_ATTRIBUTE_DIRECTORY);
  }
  EXPECT_EQ(NamesIn(u"C:\\Users\\Public\\Documents\\!QVHS.Bin").size(), 66u);
}

TEST_F(DecoyPlantingTest, ReplantingRewritesReadOnlyDecoysAndKeepsTheirOtherAttributes) {
  auto machine = Testing::TwoProfileMachine().Install();
  // The file mask given here appears on each decoy as SYSTEM next to ARCHIVE, as the check below
  // expects.
  ASSERT_TRUE(FillDecoyDirectory(kDirectoryUtf8, kWellKnownFolderMask, 0x4));
  const std::u16string file = std::u16string(kDirectory) + u"\\qvhs_critical_file.docx";
  EXPECT_EQ(Os::GetFileAttributesW(file.c_str()), Os::FILE_ATTRIBUTE_ARCHIVE | Os::FILE_ATTRIBUTE_SYSTEM);
  // Damages the decoy and then makes it read-only, so a plain rewrite of it would fail.
  WriteContent(file, "encrypted!");
  Os::SetFileAttributesW(file.c_str(), Os::FILE_ATTRIBUTE_READONLY | Os::FILE_ATTRIBUTE_HIDDEN);
  // The second fill, with mask -1, still succeeds, restores the content and leaves the full count.
  ASSERT_TRUE(FillDecoyDirectory(kDirectoryUtf8, kWellKnownFolderMask, -1));
  EXPECT_EQ(ContentOf(file), std::string(kDecoyText));
  EXPECT_EQ(NamesIn(kDirectory).size(), 66u);
}

TEST_F(DecoyPlantingTest, WritingTruncatesAndMakeFileWritableKeepsOtherAttributes) {
  auto machine = Testing::TwoProfileMachine().File(u"C:\\d\\long.txt", std::string(500, 'z')).Install();
  // Returns 0 on success. The 500-byte file ends up exactly the decoy text, so the write truncates
  // and does not overwrite in place.
  EXPECT_EQ(WriteDecoyFile("C:\\d\\long.txt"), 0u);
  EXPECT_EQ(ContentOf(u"C:\\d\\long.txt"), std::string(kDecoyText));
  Os::SetFileAttributesW(u"C:\\d\\long.txt", Os::FILE_ATTRIBUTE_READONLY | Os::FILE_ATTRIBUTE_HIDDEN);
  // A read-only target makes the write fail with a nonzero result.
  EXPECT_NE(WriteDecoyFile("C:\\d\\long.txt"), 0u);
  // Only READONLY is cleared, so READONLY with HIDDEN becomes HIDDEN alone.
  EXPECT_TRUE(MakeFileWritable(u"C:\\d\\long.txt"));
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\d\\long.txt"), Os::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(MakeFileWritable(u"C:\\d\\missing.txt"));
  // A missing path reads as -1.
  EXPECT_EQ(GetPathAttributes(u"C:\\d\\missing.txt"), -1);
  // Adding the -1 mask is refused rather than applied.
  EXPECT_FALSE(AddPathAttributes(u"C:\\d\\long.txt", -1));
  // Neither an empty path nor a path that names a file is emptied.
  EXPECT_FALSE(EmptyDecoyDirectory(""));
  EXPECT_FALSE(EmptyDecoyDirectory("C:\\d\\long.txt"));
}

TEST(DecoyJoinPath, SeparatorWheneverTheBaseIsNotEmpty) {
  // The separator is added only when the base is present and non-empty. A missing tail still
  // leaves the trailing separator, so C: gives C:\.
  EXPECT_EQ(JoinPath(std::nullopt, u"x"), u"x");
  EXPECT_EQ(JoinPath(u"C:", u"x"), u"C:\\x");
  EXPECT_EQ(JoinPath(u"C:", std::nullopt), u"C:\\");
  EXPECT_EQ(JoinPath(u"", u"x"), u"x");
}

TEST_F(DecoyPlantingTest, RemovalEmptiesAndRemovesButKeepsDirectoriesWithSubfolders) {
  // A subfolder in the omega-named decoy folder makes it a folder that removal must keep.
  auto machine = Testing::TwoProfileMachine().Directory(u"C:\\\u03A9QVHS.Bin\\sub").Install();
  DecoyDirectorySet set;
  DecoyEntryMap list;
  BuildDecoyDirectoryList(set, list, nullptr);
  // The list is stored before planting, so the planter resolves its directories from it.
  m_directories.SetDecoyDirectorySets(set, list);
  {
    // PlantAllDecoys is called with the shared planting lock held.
    std::lock_guard lock(m_plantingLock);
    m_planter.PlantAllDecoys(list);
  }
  for (const auto& directory : Testing::SixDecoyDirectories()) {
    // The folder that was created with a subfolder holds 67 entries: the decoys plus sub. Trimming
    // the trailing backslash gives the form that NamesIn takes.
    EXPECT_EQ(NamesIn(WidenUtf8(directory.substr(0, directory.size() - 1))).size(),
              directory == "C:\\\xCE\xA9QVHS.Bin\\" ? 67u : 66u);
  }
  // Folders that held only decoys are deleted. The folder with sub is emptied of its decoys but
  // kept.
  m_planter.RemoveAllDecoyDirectories();
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\!QVHS.Bin"), Os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\Users\\Public\\Documents\\\u03A9QVHS.Bin"), Os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(NamesIn(u"C:\\\u03A9QVHS.Bin"), std::vector<std::u16string>{u"sub"});
}

TEST_F(DecoyPlantingTest, PlantingOneDirectoryFindsItsListEntryByTheLowerCasedPath) {
  auto machine = Testing::TwoProfileMachine().Install();
  DecoyDirectorySet set;
  DecoyEntryMap list;
  BuildDecoyDirectoryList(set, list, nullptr);
  m_directories.SetDecoyDirectorySets(set, list);
  m_planter.PlantDecoysInDirectory(u"\\\\?\\c:\\users\\!qvhs.bin");
  EXPECT_EQ(NamesIn(kDirectory).size(), 66u);
  // A path with no list entry plants nothing and creates none of its folders.
  m_planter.PlantDecoysInDirectory(u"c:\\elsewhere\\!qvhs.bin");
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\elsewhere"), Os::INVALID_FILE_ATTRIBUTES);
}

// ---- integrity and restore ----

class DecoyIntegrityTest : public DecoyPlantingTest {
 protected:
  // The same build, store and plant sequence as the removal test, with the lock held across
  // PlantAllDecoys.
  void PlantSix() {
    DecoyDirectorySet set;
    DecoyEntryMap list;
    BuildDecoyDirectoryList(set, list, nullptr);
    m_directories.SetDecoyDirectorySets(set, list);
    std::lock_guard lock(m_plantingLock);
    m_planter.PlantAllDecoys(list);
  }
};

TEST_F(DecoyIntegrityTest, DamagedDecoysAreFoundAndRestored) {
  auto machine = Testing::TwoProfileMachine().Install();
  PlantSix();
  const std::u16string file = u"C:\\Users\\!QVHS.Bin\\qvhs_critical_file.pdf";
  // A copy of the decoy text of the same length, with one byte replaced.
  std::string changed(kDecoyText);
  changed[10] = '#';
  // The same file on the machine's disk, to grow it sparsely past what a
  // 32-bit offset holds.
  const std::filesystem::path onDisk = Os::MachineRoot() / "C" / "Users" / "!QVHS.Bin" / "qvhs_critical_file.pdf";
  // One damage case: what is written before the check, whether the check should pass, and an
  // optional size to extend the file to.
  struct Row {
    const char* what;
    std::optional<std::string> content;  // nothing: deleted
    bool intact;
    uint64_t grownTo = 0;  // not 0: the content, then the file made that long (sparse)
  };
  // The two grown rows keep correct leading bytes. 2^31 + 1 = 2,147,483,649 bytes is past a signed
  // 32-bit size, and 2^32 plus the decoy size would read as exactly the decoy size if cut to 32
  // bits. Both rows must still fail the check.
  const Row rows[] = {
      {"intact", std::string(kDecoyText), true},
      {"one byte changed", changed, false},
      {"one byte appended", std::string(kDecoyText) + "!", false},
      {"truncated", std::string(kDecoyText.substr(0, 242)), false},
      {"deleted", std::nullopt, false},
      {"grown past 2 GiB", std::string(kDecoyText), false, (uint64_t{1} << 31) + 1},
      {"grown to 4 GiB and the decoy's size", std::string(kDecoyText), false, (uint64_t{1} << 32) + kDecoyText.size()},
  };
  // Each row starts from the file that the previous row restored, so every row sees a single fresh
  // damage.
  for (const auto& row : rows) {
    if (row.content) {
      WriteContent(file, *row.content);
    } else {
      Os::DeleteFileW(file.c_str());
    }
    if (row.grownTo != 0) {
      // Extends the real file behind the simulated path; the written content stays at its start.
      std::filesystem::resize_file(onDisk, row.grownTo);
      ASSERT_EQ(std::filesystem::file_size(onDisk), row.grownTo) << row.what;
    }
    EXPECT_EQ(m_integrity.CheckDecoyFileIntegrity(file, 0, false), row.intact) << row.what;
    // Only damaged rows are restored, so the intact row shows that a check alone leaves the
    // content unchanged.
    if (!row.intact) {
      EXPECT_TRUE(m_integrity.restoreDecoyFile(WideToUtf8(file))) << row.what;
    }
    // After the restore the file is the decoy text again, grown rows included, so the restore
    // truncates.
    EXPECT_EQ(ContentOf(file), std::string(kDecoyText)) << row.what;
  }
  // An empty path counts as intact.
  EXPECT_TRUE(m_integrity.CheckDecoyFileIntegrity(u"", 0, false));
}

TEST_F(DecoyIntegrityTest, RestoreRecreatesTheDirectoryOrAppliesTheMasksOfItsEntry) {
  auto machine = Testing::TwoProfileMachine().Install();
  DecoyDirectorySet set;
  // Keys are upper-case UTF-8 folder paths with a trailing backslash. The Data entry carries
  // kHostFolderMask and a file mask of 0x1.
  DecoyEntryMap list = {{"C:\\Data\\!QVHS.Bin\\", {kHostFolderMask, 0x1}}, {"C:\\Other\\!QVHS.Bin\\", {}}};
  m_directories.SetDecoyDirectorySets(set, list);
  Os::CreateDirectoryW(u"C:\\Data", nullptr);
  // The decoy folder is missing under an existing parent, so the restore creates it with the decoy
  // descriptor and applies both masks.
  ASSERT_TRUE(m_integrity.restoreDecoyFile("C:\\Data\\!QVHS.Bin\\qvhs_critical_file.txt"));
  EXPECT_EQ(Os::CreationSecurityDescriptorText(u"C:\\Data\\!QVHS.Bin"), std::u16string(kDecoyDirectorySddl));
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\Data\\!QVHS.Bin"),
            Os::FILE_ATTRIBUTE_DIRECTORY | Os::FILE_ATTRIBUTE_HIDDEN | Os::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\Data\\!QVHS.Bin\\qvhs_critical_file.txt"),
            Os::FILE_ATTRIBUTE_ARCHIVE | Os::FILE_ATTRIBUTE_READONLY);
  // A restore of a read-only decoy deletes it under impersonation and writes it again.
  Os::CreateDirectoryW(u"C:\\Other", nullptr);
  Os::CreateDirectoryW(u"C:\\Other\\!QVHS.Bin", nullptr);
  Os::SetFileAttributesW(u"C:\\Other\\!QVHS.Bin", Os::FILE_ATTRIBUTE_HIDDEN);
  // A path that is not in the list byte for byte (lower-cased) restores with masks -1.
  ASSERT_TRUE(m_integrity.restoreDecoyFile("c:\\other\\!qvhs.bin\\qvhs_critical_file.txt"));
  // Masks of -1 reset the existing hidden folder to a plain directory.
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\Other\\!QVHS.Bin"), Os::FILE_ATTRIBUTE_DIRECTORY);
  // The decoy is read-only (its file mask): the first write fails, the
  // impersonated deletion removes it and the second write recreates it.
  Os::ClearRecordedSecurityCalls();
  ASSERT_TRUE(m_integrity.restoreDecoyFile("C:\\Data\\!QVHS.Bin\\qvhs_critical_file.txt"));
  EXPECT_EQ(ContentOf(u"C:\\Data\\!QVHS.Bin\\qvhs_critical_file.txt"), std::string(kDecoyText));
  EXPECT_EQ(Os::RecordedSecurityCalls().size(), 5u);
}

TEST_F(DecoyIntegrityTest, PassRestoresEverythingDropsGoneBasesAndStopsWhenAsked) {
  auto machine = Testing::TwoProfileMachine().Directory(u"C:\\Data").Install();
  PlantSix();
  DecoyEntryMap list = m_directories.CopyDecoyEntryMap();
  // Adds an entry whose base folder, C:\Gone, does not exist, and stores the extended list.
  list.emplace("C:\\Gone\\!QVHS.Bin\\", DecoyDirectoryEntry{kHostFolderMask, -1});
  m_directories.SetDecoyDirectorySets(m_directories.CopyDecoyDirectorySet(), list);
  // One decoy is overwritten and one is deleted, in two different folders.
  WriteContent(u"C:\\!QVHS.Bin\\qvhs_critical_file.zip", "locked");
  Os::DeleteFileW(u"C:\\Users\\\u03A9QVHS.Bin\\qvhs_critical_file.3g2");

  int polls = 0;
  // The stop callback answers true on its fourth call. The pass must end there, after exactly four
  // calls.
  m_integrity.RestoreAllDecoyFilesProcessor(list, [&] { return ++polls > 3; });
  EXPECT_EQ(polls, 4);
  EXPECT_EQ(ContentOf(u"C:\\!QVHS.Bin\\qvhs_critical_file.zip"), "locked");  // the pass ended early

  // A pass that is never stopped repairs both files and drops the Gone entry from the shared map
  // without creating C:\Gone.
  m_integrity.RestoreAllDecoyFilesProcessor(list, [] { return false; });
  EXPECT_EQ(ContentOf(u"C:\\!QVHS.Bin\\qvhs_critical_file.zip"), std::string(kDecoyText));
  EXPECT_EQ(ContentOf(u"C:\\Users\\\u03A9QVHS.Bin\\qvhs_critical_file.3g2"), std::string(kDecoyText));
  EXPECT_FALSE(m_directories.CopyDecoyEntryMap().contains("C:\\Gone\\!QVHS.Bin\\"));
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\Gone"), Os::INVALID_FILE_ATTRIBUTES);
}

TEST_F(DecoyIntegrityTest, VerboseChecksRecordChangedAttributes) {
  auto machine = Testing::TwoProfileMachine().Install();
  PlantSix();
  const std::u16string file = u"C:\\!QVHS.Bin\\qvhs_critical_file.doc";
  // With tag 7 and verbose on, only attributes other than plain ARCHIVE are recorded.
  EXPECT_TRUE(m_integrity.CheckDecoyFileIntegrity(file, 7, true));
  EXPECT_EQ(m_integrity.Records().Size(), 0u);  // ARCHIVE: nothing to record
  Os::SetFileAttributesW(file.c_str(), 0x22);
  EXPECT_TRUE(m_integrity.CheckDecoyFileIntegrity(file, 0, true));
  EXPECT_EQ(m_integrity.Records().Size(), 0u);  // no tag: no record
  EXPECT_TRUE(m_integrity.CheckDecoyFileIntegrity(file, 7, true));
  // The record holds the attribute value that was read at the check.
  EXPECT_EQ(m_integrity.Records().Find(file), 0x22u);
  Os::SetFileAttributesW(file.c_str(), 0x23);
  // A later check replaces the record with the new value.
  EXPECT_TRUE(m_integrity.CheckDecoyFileIntegrity(file, 7, true));
  EXPECT_EQ(m_integrity.Records().Find(file), 0x23u);
  Os::SetFileAttributesW(file.c_str(), 0x20);
  // A restore forgets the record for that file.
  ASSERT_TRUE(m_integrity.restoreDecoyFile(WideToUtf8(file)));
  EXPECT_EQ(m_integrity.Records().Find(file), std::nullopt);
}

}  // namespace
}  // namespace Vexo::Decoy
