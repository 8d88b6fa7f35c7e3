// EvalContext: the per-event context of a rule-set evaluation.
//
// Built on the stack of CSystem::Evaluate for one event and destroyed when it
// returns. It caches what the conditions of the event read (texts,
// upper-cased texts, path parts, digests, the selected entities, condition
// results), collects the match reports of the event, and carries the origin
// set of the rule being evaluated.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "framework/simple_serializable.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "ioa/engine/eval_context.h"
#include "ioa/engine/likeness.h"
#include "ioa/engine/origin.h"
#include "ioa/engine/rule_action.h"
#include "ioa/engine/rule_entity.h"

namespace Vexo::Ioa {

class CSystem;

// The parts of one path of the event, filled as they are asked for.
struct PathTexts {
  // The event's text (it stays where it is for the event); null until read.
  const std::u16string* fullPath = nullptr;
  FileKey fileKey = nullptr;  // its key in the path tree, once asked for
  bool hasFileKey = false;
  std::u16string extension;  // from the last "." of the whole path, dot included; "." without one
  std::u16string upperExtension;
  std::u16string fileName;  // after the last backslash; the whole path without one
  std::u16string upperFileName;
  bool hasExtension = false;
  bool hasUpperExtension = false;
  bool hasFileName = false;
  bool hasUpperFileName = false;
};

// A member made on first use, in place. Unlike std::optional, whose storage
// the compiler clears when the context is made, its bytes are left as they
// are until then: a context is made for every event, and most events need
// none of these.
template <class T>
class MadeOnUse {
 public:
  MadeOnUse() {}
  MadeOnUse(const MadeOnUse&) = delete;
  MadeOnUse& operator=(const MadeOnUse&) = delete;
  ~MadeOnUse() {
    if (m_made) Get().~T();
  }

  explicit operator bool() const { return m_made; }
  // Default-initialised: the members' own initialisers, without first
  // clearing the storage as T() would.
  T& Make() {
    T* made = ::new (static_cast<void*>(m_storage)) T;
    m_made = true;
    return *made;
  }
  T& Get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }
  T* operator->() { return &Get(); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
  bool m_made = false;
};

// Path records: the acting image path (field 7) and the target path (field 9).
inline constexpr uint32_t kPathActingImage = 0;
inline constexpr uint32_t kPathTarget = 1;

// Target selectors of actions and entity values.
enum TargetSelector : uint32_t {
  kSelectActingProcess = 0,
  kSelectEventObject = 1,
  kSelectRuleSet = 2,
  kSelectImageFile = 3,
  kSelectTargetFile = 4,
};

// A text field of the event as read for it, and its upper-case form once
// asked for. The cell keeps its storage from event to event, so that
// reading a text allocates nothing once the thread has read a longer one.
struct TextCell {
  bool hasUpper = false;
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> raw;
  std::u16string upper;
};

// Text fields of one event kept in cells; further ones go to the context's
// own maps. A cell keeps the storage of texts up to kKeptTextUnits units
// for the next event; a longer text's storage is given back then.
inline constexpr size_t kTextCells = 16;
inline constexpr size_t kKeptTextUnits = 8192;

// The per-event state of an evaluation plan's conditions and text scans.
// Cells carry the generation of the event that wrote them: an event starts
// with a new generation instead of clearing its cells, so that one set of
// cells (one per thread) serves every event of every rule set.
struct EvaluationScratch {
  std::vector<uint32_t> conditions;     // generation << 2 | ConditionState
  std::vector<uint32_t> sources;        // generation << 2 | SourceScan
  std::vector<uint32_t> patterns;       // generation << 4 | occurrence bits
  std::vector<uint32_t> hits;           // the patterns found in the event, each once
  std::vector<uint64_t> triedRules;     // the rules of a class to try, as bits by place
  std::vector<uint32_t> likenessCells;  // generation: the subject below is this event's
  std::vector<LikenessSubject> likenessSubjects;
  // An event takes the text cells in order: the first `textsTaken` hold
  // its texts, of the field codes side by side in `textCodes` (found without
  // touching the cells).
  std::array<TextCell, kTextCells> texts;
  std::array<uint32_t, kTextCells> textCodes{};
  uint32_t textsTaken = 0;
  // The origin set of the rule being evaluated: empty when the event takes
  // the cells, and kept here so that its storage serves every event.
  OriginSet origins;
  uint32_t generation = 0;
  bool busy = false;
};

// How far an event text of the plan was scanned.
enum SourceScan : uint8_t {
  kSourceNotScanned = 0,
  kSourceScanned = 1,
  kSourceUnscannable = 2,  // it holds a NUL: its conditions compare on their own
};

class EvalContext final : public IEvalContext {
 public:
  // `reports`, when given, receives the match reports: replaced by them
  // when the first comes, left as it is when none does.
  EvalContext(CSystem& ruleSet, IRuleEvent& event, std::vector<MatchReport>* reports = nullptr);
  EvalContext(const EvalContext&) = delete;
  EvalContext& operator=(const EvalContext&) = delete;
  ~EvalContext();

  CSystem& RuleSet() { return m_ruleSet; }
  // The event time, against which tags and counted tags expire.
  uint64_t Now() const { return m_now; }
  // The operation class of the event's operation type.
  int32_t OperationClass() const { return m_operationClass; }

  // The entity a selector picks, found or created in the rule set and kept
  // for the rest of the event (borrowed: the context holds the reference).
  // Null for an unknown selector, and for a file of an empty path.
  CEntity* GetTargetEntity(uint32_t selector);

  const std::u16string& GetRawText(uint32_t code);
  // The file key of a path record's text, interned once for the event (the
  // empty path's for another record).
  FileKey PathFileKey(uint32_t which);

  // The origin set of the rule being evaluated (empty at first).
  OriginSet& Origins() { return Scratch().origins; }
  // Adds the report of a rule that matched; the reports so far, and
  // whether there is any.
  void AddReport(MatchReport report) {
    if (!m_anyReport) {
      m_reports->clear();
      m_anyReport = true;
    }
    m_reports->push_back(std::move(report));
  }
  std::vector<MatchReport>& MatchedRules() { return *m_reports; }
  bool AnyReport() const { return m_anyReport; }
  // Texts that actions of kinds 0 and 4 add; discarded with the context.
  std::set<std::u16string>& EvaluationTexts() { return m_evaluationTexts; }

  // The per-event cells of the plan (taken on first use) and the event's
  // generation in them.
  EvaluationScratch& Scratch() {
    if (m_scratch == nullptr) AcquireScratch();
    return *m_scratch;
  }
  uint32_t Generation() {
    Scratch();
    return m_generation;
  }

  // The per-event state of a condition slot ("not evaluated" at first).
  ConditionState SlotState(uint32_t slot) {
    const uint32_t cell = Scratch().conditions[slot];
    return (cell >> 2) == m_generation ? static_cast<ConditionState>(cell & 3) : kConditionNotEvaluated;
  }
  void SetSlotState(uint32_t slot, ConditionState state) { Scratch().conditions[slot] = m_generation << 2 | state; }

  // The per-event scan state of a plan's event text, and the occurrence bits
  // its scan found for a pattern (by global pattern id).
  SourceScan SourceState(uint32_t source) {
    const uint32_t cell = Scratch().sources[source];
    return (cell >> 2) == m_generation ? static_cast<SourceScan>(cell & 3) : kSourceNotScanned;
  }
  void SetSourceState(uint32_t source, SourceScan state) { Scratch().sources[source] = m_generation << 2 | state; }
  uint8_t PatternBits(uint32_t pattern) {
    const uint32_t cell = Scratch().patterns[pattern];
    return (cell >> 4) == m_generation ? static_cast<uint8_t>(cell & 0xF) : 0;
  }
  void AddPatternBits(uint32_t pattern, uint8_t bits) {
    EvaluationScratch& scratch = Scratch();
    uint32_t& cell = scratch.patterns[pattern];
    if ((cell >> 4) == m_generation) {
      cell |= bits;
    } else {
      cell = m_generation << 4 | bits;
      scratch.hits.push_back(pattern);
    }
  }

  // IEvalContext
  IRuleEvent& Event() override { return m_event; }
  IControllerServices* Services() override;
  uint32_t OperationType() override { return m_operationType; }
  const std::u16string& GetText(uint32_t code, bool upper) override;
  uint64_t GetUInt64Value(uint32_t code) override;
  uint64_t GetFieldNumber(uint32_t code, ValueType type) override;
  const LikenessSubject* PreparedLikenessSubject(const std::u16string& text) override;
  const std::u16string& GetFileName(uint32_t which, bool upper) override;
  const std::u16string& GetExtension(uint32_t which, bool upper) override;
  bool InternalNameMatches() override;
  bool InternalExtensionMatches() override;
  const std::u16string& GetImageMd5Text(uint32_t which, bool upper) override;
  uint32_t GetEntityFlags(int32_t selector) override;
  TagSet GetTags(int32_t selector) override;
  bool HasTag(int32_t selector, uint32_t tagId) override;
  uint32_t CountTags(int32_t selector, uint32_t key) override;
  bool TagSetHolds(CTags& tags, uint32_t tagId) override;

 private:
  using EntitySlot = VexoPtr<CEntity>;

  CEntity* ActingEntity();
  CEntity* ObjectEntity();
  CEntity* RuleSetEntity();
  CEntity* ImageFileEntity();
  CEntity* TargetFileEntity();
  CEntity* ProcessEntity(EntitySlot& slot, uint64_t key);
  CEntity* FileEntity(EntitySlot& slot, uint32_t pathRecord);
  CEntity* AddressEntity(EntitySlot& slot);
  CEntity* Selected(int32_t selector);
  // A path record's parts (kPathActingImage or kPathTarget).
  PathTexts& GetPathTexts(uint32_t which);
  void AcquireScratch();
  // The cell of the text field `code` for this event, read on first use;
  // null when every cell holds another text of the event.
  TextCell* TextCellOf(uint32_t code);

  // The four entities a context may hold: acting, object, image file,
  // target file.
  struct CachedEntity {
    EntitySlot entity;
    bool resolved = false;
  };

  CSystem& m_ruleSet;
  IRuleEvent& m_event;
  uint64_t m_now;
  uint32_t m_operationType;
  int32_t m_operationClass;

  std::set<std::u16string> m_evaluationTexts;
  std::vector<MatchReport> m_ownReports;
  std::vector<MatchReport>* m_reports;  // the caller's list or m_ownReports
  bool m_anyReport = false;
  std::map<uint32_t, std::u16string> m_rawTexts;
  std::map<uint32_t, std::u16string> m_upperTexts;
  MadeOnUse<PathTexts> m_paths[2];
  CachedEntity m_acting;
  CachedEntity m_object;
  CachedEntity m_imageFile;
  CachedEntity m_targetFile;
  // Per-event state of the plan: the thread's scratch, or an own one when an
  // evaluation runs inside another on the same thread.
  EvaluationScratch* m_scratch = nullptr;
  std::unique_ptr<EvaluationScratch> m_ownScratch;
  uint32_t m_generation = 0;
  // Number fields read so far (codes below kCachedNumberFields).
  static constexpr uint32_t kCachedNumberFields = 256;
  struct NumberCell {
    uint64_t value;
    ValueType type;
  };
  std::bitset<kCachedNumberFields> m_numberKnown;
  std::array<NumberCell, kCachedNumberFields> m_numbers;
  // Look-alike forms of the texts IsLike values tested.
  struct PreparedText {
    const std::u16string* address;
    std::u16string text;
    LikenessSubject subject;
  };
  std::vector<PreparedText> m_likenessSubjects;
  // The digest text of each image and its upper-case form, once settled.
  struct ImageDigest {
    std::u16string text;
    std::u16string upper;
  };
  MadeOnUse<ImageDigest> m_imageDigests[2];
};

}  // namespace Vexo::Ioa
