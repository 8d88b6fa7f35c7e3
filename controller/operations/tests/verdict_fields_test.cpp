// The verdict fields: which setter may replace a value already set, and the
// state, key and flag words read from the records linked to an operation.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// An injection event with the MITRE tag.
class MitreTaggedEvent final : public CEventBase {
 public:
  // With this tag, SetDetectionCode keeps the first code it stores, against any later code, even
  // 0.
  bool IsInjectionMitre() const override { return true; }
};

// An operation around an event made by the test.
class EventOperation final : public COperationInfoBase {
 public:
  // The constructor arguments match those of Bare; AdoptEvent takes ownership of the event through
  // the unique_ptr, so the test event lives as long as the operation.
  explicit EventOperation(std::unique_ptr<CEventBase> event) : COperationInfoBase(0, false, false) {
    AdoptEvent(std::move(event));
  }
};

// Builds an operation with no event and no linked records, so every verdict field starts at its
// default.
VexoPtr<COperationInfoBase> Bare() {
  return VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(0, false, false));
}

class VerdictFieldsTest : public OperationsTestBase {};

// Each step offers a code and checks what is stored. Tracing the first case: 0x0124D338 is taken
// because nothing is set, and unlisted 0x11111111 replaces it. The listed codes 0x012A5C16,
// 0x01F065A6 and 0x3B9AC9F7 then leave 0x11111111 in place. Offering 0 clears the stored code, and
// a stored 0 counts as nothing set, so the listed 0x012A5C16 is taken afterwards. In the second
// case, an unlisted code replaces an unlisted one.
TEST_F(VerdictFieldsTest, DetectionCodesReplaceEachOtherByTheirLists) {
  struct Step {
    uint32_t offered;
    uint32_t stored;
  };
  struct Case {
    const char* name;
    bool mitre;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"listed code taken while none is set, then kept against listed codes",
       // clang-format off
       false,
       {{0x0124D338, 0x0124D338}, {0x11111111, 0x11111111}, {0x012A5C16, 0x11111111}, {0x01F065A6, 0x11111111},
        {0x3B9AC9F7, 0x11111111}, {0x0, 0x0}, {0x012A5C16, 0x012A5C16}}},
      // clang-format on
      {"late list kept against too",
       // clang-format off
       false,
       {{0x22222222, 0x22222222}, {0x012A6D45, 0x22222222}, {0x01945181, 0x22222222}, {0x33333333, 0x33333333}}},
      {"0 is taken while none is set", false, {{0x0, 0x0}, {0x44444444, 0x44444444}}},
      {"MITRE-tagged: the first code stays", true, {{0x55555555, 0x55555555}, {0x66666666, 0x55555555}, {0x0, 0x55555555}}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation =
        c.mitre ? VexoPtr<COperationInfoBase>::Adopt(new EventOperation(std::make_unique<MitreTaggedEvent>())) : Bare();
    for (const Step& step : c.steps) {
      operation->SetDetectionCode(step.offered);
      // On failure, the offered code is printed in hex.
      EXPECT_EQ(operation->GetDetectionCode(), step.stored) << std::hex << step.offered;
    }
  }
}

// SetClassification and SetReasonCode overwrite the stored value even with 0. SetDetection always
// stores its classification, but its detection code follows the SetDetectionCode rules, so listed
// 0x0124D337 leaves 0x77777777.
TEST_F(VerdictFieldsTest, ClassificationAndReasonAlwaysReplaceAndSetDetectionTakesTheClassification) {
  auto operation = Bare();
  operation->SetClassification(5);
  operation->SetClassification(0);
  EXPECT_EQ(operation->GetClassification(), 0u);
  operation->SetReasonCode(0x0184BF08);
  operation->SetReasonCode(0);
  EXPECT_EQ(operation->GetReasonCode(), 0u);

  operation->SetDetection(0x77777777, 10);
  operation->SetDetection(0x0124D337, 7);  // listed: the detection code stays
  EXPECT_EQ(operation->GetClassification(), 7u);
  EXPECT_EQ(operation->GetDetectionCode(), 0x77777777u);
}

// The extra code starts at -1, and offering -1 never changes what is stored. Offering 0 replaces
// only a stored -1. Tracing the first sequence: -1 stays -1, then 0 is taken, -1 keeps 0, 5 is
// taken, 0 and -1 keep 5, and 9 is taken. In the second sequence, 0 leaves the stored 3.
TEST_F(VerdictFieldsTest, ExtraCodeIgnoresMinusOneAndZeroReplacesOnlyMinusOne) {
  struct Step {
    int32_t offered;
    int32_t stored;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{-1, -1}, {0, 0}, {-1, 0}, {5, 5}, {0, 5}, {-1, 5}, {9, 9}},
      {{3, 3}, {0, 3}},
  };
  for (const auto& sequence : sequences) {
    auto operation = Bare();
    EXPECT_EQ(operation->GetExtraCode(), -1);
    for (const Step& step : sequence) {
      operation->SetExtraCode(step.offered);
      EXPECT_EQ(operation->GetExtraCode(), step.stored) << step.offered;
    }
  }
}

// State comes from a non-zero override first, then from the own record (8), then from the object
// record (1). Path and data-control records add no state. Flags come from the object record if one
// is linked, otherwise from the path record, otherwise from the data-control record. The own
// record's flags are ORed in with either of the first two, for example 0x40 | 1<<32. The file key
// comes only from the object record and is all zero without it.
TEST_F(VerdictFieldsTest, RecordStateKeyAndFlagsComeFromTheLinkedRecords) {
  FakeRecord object{.key = {1, 2, 3}, .state = 1, .flags = 1ull << 3};
  FakeRecord own{.state = 8, .flags = 1ull << 32};
  FakeRecord path{.flags = 0x40};
  FakeRecord dataControl{.flags = 0x200000};
  struct Case {
    const char* name;
    bool withObject, withOwn, withPath, withDataControl;
    uint8_t stateOverride;
    uint8_t state;
    uint64_t flags;
  };
  const Case cases[] = {
      {"nothing linked", false, false, false, false, 0, 0, 0},
      {"override wins", true, true, false, false, 3, 3, (1ull << 3) | (1ull << 32)},
      {"own record before object record", true, true, false, false, 0, 8, (1ull << 3) | (1ull << 32)},
      {"object record alone", true, false, true, true, 0, 1, 1ull << 3},
      {"path record without file records", false, false, true, true, 0, 0, 0x40},
      {"data-control record last", false, false, false, true, 0, 0, 0x200000},
      {"own record ORed into the path record's", false, true, true, false, 0, 8, 0x40 | (1ull << 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case's operation is released at the end of its scope, while the records it links are
      // still alive.
      auto operation = Bare();
      if (c.withObject) operation->SetObjectRecord(object.AsFile(), true);
      if (c.withOwn) operation->SetOwnRecord(own.AsFile());
      if (c.withPath) operation->SetPathRecords(path.AsPath(), nullptr);
      if (c.withDataControl) operation->SetDataControlRecord(dataControl.AsDataControl(), true);
      operation->SetStateOverride(c.stateOverride);
      EXPECT_EQ(operation->GetRecordState(), c.state);
      EXPECT_EQ(operation->GetRecordFlags(), c.flags);
      EXPECT_EQ(operation->GetFileKey(), (c.withObject ? object.key : std::array<uint8_t, 16>{}));
    }
  }
}

// SetFileRecordFlags takes a low and a high half, so 0x1 and 0x2 become 0x0000000200000001 on the
// object record. SetProcessRecordFlags reaches only the image record.
TEST_F(VerdictFieldsTest, RecordFlagSettersReachTheirRecordOnly) {
  FakeRecord object;
  FakeRecord image;
  auto operation = Bare();
  operation->SetFileRecordFlags(0x1, 0x2);  // no record yet: nothing
  operation->SetObjectRecord(object.AsFile(), false);
  operation->SetProcessRecord(image.AsFile(), false);
  operation->SetFileRecordFlags(0x1, 0x2);
  operation->SetProcessRecordFlags(0x4, 0);
  EXPECT_EQ(object.flags, 0x0000000200000001u);
  EXPECT_EQ(image.flags, 0x4u);
}

// MarkUnclassifiedFile checks the own record if one is linked, and the object record otherwise. If
// that record's MD5 is not the registered Python MD5, and the target's canonical path is not the
// script host path, the file is treated as new. That sets field 7 to 1 on the object record, marks
// the record modified and clears the found flag. In the fourth case, a Python object record does
// not help, because a non-Python own record is consulted instead.
TEST_F(VerdictFieldsTest, UnclassifiedFilesAreTreatedAsNewUnlessTheyAreScriptHosts) {
  struct Case {
    const char* name;
    bool objectIsPython;
    bool withOwn;
    bool ownIsPython;
    bool canonicalPathIsScriptHost;
    bool treatedAsNew;
  };
  const Case cases[] = {
      {"unknown file", false, false, false, false, true},
      {"object record of a registered script host", true, false, false, false, false},
      {"own record of a registered script host", false, true, true, false, false},
      {"the own record is consulted in place of the object record", true, true, false, false, true},
      {"block-unknown script host", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The canonical form of the target path, as the services compare it against the script host
    // entry.
    services.scriptHostPath = c.canonicalPathIsScriptHost ? u"3|SYSTEMDRIVE|\\Data\\report.doc" : u"";
    FakeRecord object;
    if (c.objectIsPython) object.md5 = services.pythonMd5;
    FakeRecord own;
    if (c.ownIsPython) own.md5 = services.pythonMd5;
    auto operation = Operation({.operationType = 1});
    operation->SetObjectRecord(object.AsFile(), true);
    if (c.withOwn) operation->SetOwnRecord(own.AsFile());
    operation->MarkUnclassifiedFile();
    EXPECT_EQ(operation->IsObjectRecordFound(), !c.treatedAsNew);
    EXPECT_EQ(object.field7, c.treatedAsNew ? 1 : 0);
    EXPECT_EQ(object.modified, c.treatedAsNew);
    // A second call finds field 7 set already and leaves the record as it is.
    object.modified = false;
    operation->MarkUnclassifiedFile();
    EXPECT_FALSE(object.modified);
  }
  // Without an object record, there is nothing to mark, so the found flag set before the call
  // stays true.
  auto withoutRecord = Operation({.operationType = 1});
  withoutRecord->SetObjectRecordFound(true);
  withoutRecord->MarkUnclassifiedFile();
  EXPECT_TRUE(withoutRecord->IsObjectRecordFound());
}

// The classification starts at 2 in every case. A detection code keeps it at 2. Otherwise a found
// operation takes its object record's class (5), takes 1 when it has no object record, and keeps 2
// when the class is 0. A new operation takes the object record's class before the own record's, so
// 6 wins over 11. A process image at state 1 or 8, with object flag 0x8, gives 7. At state 8,
// image flag 0x10 with the global switch on keeps 5, and state 2 never gives 7.
TEST_F(VerdictFieldsTest, RecordClassificationFollowsTheRecordsWhileNoDetectionIsSet) {
  struct Case {
    const char* name;
    uint32_t detection;
    bool objectFound;
    bool withObject;
    uint32_t objectClass;
    bool withOwn;
    uint32_t ownClass;
    uint8_t imageState;  // 0: no process image record
    uint64_t imageFlags;
    bool globalSwitch;
    uint64_t objectFlags;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a detection code keeps the classification", 9, true, false, 0, false, 0, 0, 0, true, 0, 2},
      {"found without an object record", 0, true, false, 0, false, 0, 0, 0, true, 0, 1},
      {"found object record's class", 0, true, true, 5, false, 0, 0, 0, true, 0, 5},
      {"found object record of class 0 leaves it", 0, true, true, 0, false, 0, 0, 0, true, 0, 2},
      {"new object record's class", 0, false, true, 6, true, 11, 0, 0, true, 0, 6},
      {"own record when there is no object record", 0, false, false, 0, true, 11, 0, 0, true, 0, 11},
      {"nothing to take", 0, false, false, 0, false, 0, 0, 0, true, 0, 2},
      {"process state 1 with object flag 0x8", 0, true, true, 5, false, 0, 1, 0, true, 0x8, 7},
      {"process state 1 without object flag 0x8", 0, true, true, 5, false, 0, 1, 0, true, 0, 5},
      {"process state 8 without flag 0x10", 0, true, true, 5, false, 0, 8, 0, true, 0x8, 7},
      {"process state 8 with flag 0x10 and the switches on", 0, true, true, 5, false, 0, 8, 0x10, true, 0x8, 5},
      {"process state 8 with flag 0x10 and GLB off", 0, true, true, 5, false, 0, 8, 0x10, false, 0x8, 7},
      {"process state 2", 0, true, true, 5, false, 0, 2, 0, true, 0x8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.globalSwitch = c.globalSwitch;
    FakeRecord object{.recordClass = c.objectClass, .flags = c.objectFlags};
    FakeRecord own{.recordClass = c.ownClass};
    FakeRecord image{.state = c.imageState, .flags = c.imageFlags};
    auto operation = Bare();
    operation->SetClassification(2);
    if (c.detection != 0) operation->SetDetectionCode(c.detection);
    if (c.withObject) operation->SetObjectRecord(object.AsFile(), c.objectFound);
    // The found flag is set separately from the record link, so it also holds in the cases with no
    // object record.
    operation->SetObjectRecordFound(c.objectFound);
    if (c.withOwn) operation->SetOwnRecord(own.AsFile());
    if (c.imageState != 0) operation->SetProcessRecord(image.AsFile(), true);
    operation->ApplyRecordClassification();
    EXPECT_EQ(operation->GetClassification(), c.expected);
  }
}

// The object record's flags 0x100000, 0x80000 and 0x80 each appear as their own operation flag,
// and the image record at state 1 adds kOperationFlagProcessState. The expected word has no flag
// of its own for object flag 0x8.
TEST_F(VerdictFieldsTest, RecordFlagsAreCopiedIntoTheFlagsWord) {
  FakeRecord object{.flags = 0x100000 | 0x80000 | 0x80 | 0x8};
  FakeRecord image{.state = 1};
  auto operation = Bare();
  operation->SetObjectRecord(object.AsFile(), true);
  operation->SetProcessRecord(image.AsFile(), true);
  operation->ApplyRecordFlags();
  EXPECT_EQ(operation->GetFlagsWord(), kOperationFlagRecord100000 | kOperationFlagRecord80000 | kOperationFlagRecord80 |
                                           kOperationFlagProcessState);
}

}  // namespace
}  // namespace OperationsTest
