#include "ioa/engine/evaluation_context.h"

#include <algorithm>
#include <array>
#include <memory>

#include "ioa/engine/data_access.h"
#include "ioa/engine/engine_text.h"
#include "ioa/engine/evaluation_plan.h"
#include "ioa/engine/operation_class.h"
#include "ioa/engine/rule_set.h"

namespace Vexo::Ioa {

namespace {

const std::u16string kEmptyText;
const std::u16string kNoExtension(u".");

// The marker of an image whose digest is not known.
const std::u16string kUnknownDigest(32, u'0');

// The path record of each side, by its text field.
constexpr uint32_t kPathFields[] = {kFieldCanonicalImagePath, kFieldCanonicalTargetPath};

std::u16string_view FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// From the last "." of the whole path (a dot in a folder name counts when
// the file name has none); "." for a path without one.
std::u16string_view ExtensionOf(std::u16string_view path) {
  const size_t dot = path.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view(u".") : path.substr(dot);
}

std::u16string LowerHex(const std::array<uint8_t, 16>& bytes) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Process key of the acting side: field 2 for the WMI monitor class (whose
// events act for the process they name), field 0 otherwise.
uint32_t ActingProcessField(int32_t operationClass) {
  return operationClass == kClassWmiMonitor ? kFieldTargetProcessKey : kFieldActingProcessKey;
}

}  // namespace

EvalContext::EvalContext(CSystem& ruleSet, IRuleEvent& event, std::vector<MatchReport>* reports)
    : m_ruleSet(ruleSet),
      m_event(event),
      m_now(event.GetEventTime()),
      m_operationType(GetOperationType(event)),
      m_operationClass(GetOperationClass(m_operationType)),
      m_reports(reports != nullptr ? reports : &m_ownReports) {}

IControllerServices* EvalContext::Services() { return m_ruleSet.Services(); }

namespace {
thread_local EvaluationScratch t_scratch;
}  // namespace

// The thread's cells are the ones the context does not own. The context
// lives on its thread's stack, so they are given back on the thread that
// took them, without looking the thread's cells up again (a look-up costs a
// call in a shared library).
EvalContext::~EvalContext() {
  if (m_scratch != nullptr && m_ownScratch == nullptr) m_scratch->busy = false;
}

// Taken on first use: events that run no rules never touch it.
void EvalContext::AcquireScratch() {
  EvaluationScratch& threadScratch = t_scratch;
  if (!threadScratch.busy) {
    m_scratch = &threadScratch;
    threadScratch.busy = true;
  } else {
    m_ownScratch = std::make_unique<EvaluationScratch>();
    m_scratch = m_ownScratch.get();
  }
  EvaluationScratch& scratch = *m_scratch;
  // Generations fit the cells' 28 bits; 0 marks cells never written.
  if (++scratch.generation >= (1u << 28)) {
    scratch.generation = 1;
    std::fill(scratch.conditions.begin(), scratch.conditions.end(), 0);
    std::fill(scratch.sources.begin(), scratch.sources.end(), 0);
    std::fill(scratch.patterns.begin(), scratch.patterns.end(), 0);
    std::fill(scratch.likenessCells.begin(), scratch.likenessCells.end(), 0);
  }
  m_generation = scratch.generation;
  scratch.hits.clear();
  scratch.textsTaken = 0;
  scratch.origins.Clear();
  const EvaluationPlan& plan = m_ruleSet.Plan();
  if (scratch.conditions.size() < plan.SlotCount()) scratch.conditions.resize(plan.SlotCount(), 0);
  if (scratch.sources.size() < plan.SourceCount()) scratch.sources.resize(plan.SourceCount(), 0);
  if (scratch.patterns.size() < plan.PatternCount()) scratch.patterns.resize(plan.PatternCount(), 0);
  if (scratch.likenessCells.size() < plan.LikenessSources().size()) {
    scratch.likenessCells.resize(plan.LikenessSources().size(), 0);
    scratch.likenessSubjects.resize(plan.LikenessSources().size());
  }
}

// ---- texts -------------------------------------------------------------------------

TextCell* EvalContext::TextCellOf(uint32_t code) {
  EvaluationScratch& scratch = Scratch();
  const uint32_t taken = scratch.textsTaken;
  for (uint32_t i = 0; i < taken; ++i) {
    if (scratch.textCodes[i] == code) return &scratch.texts[i];
  }
  if (taken == kTextCells) return nullptr;
  TextCell* unused = &scratch.texts[taken];
  if (unused->raw.GetValue().capacity() > kKeptTextUnits || unused->upper.capacity() > kKeptTextUnits) {
    std::destroy_at(unused);
    std::construct_at(unused);
  }
  scratch.textCodes[taken] = code;
  scratch.textsTaken = taken + 1;
  unused->hasUpper = false;
  // As ReadField: the empty text when the event cannot answer.
  unused->raw.Clear();
  if (Failed(m_event.GetValue(code, unused->raw.AsInterface()))) unused->raw.Clear();
  return unused;
}

// Cells never come free during an event: a text that went to the maps
// (every cell taken) has no cell, and one in a cell is never in the maps.
const std::u16string& EvalContext::GetRawText(uint32_t code) {
  if (const TextCell* cell = TextCellOf(code)) return cell->raw.GetValue();
  const auto found = m_rawTexts.find(code);
  if (found != m_rawTexts.end()) return found->second;
  return m_rawTexts.emplace(code, ReadField<std::u16string>(m_event, code)).first->second;
}

const std::u16string& EvalContext::GetText(uint32_t code, bool upper) {
  if (!upper) return GetRawText(code);
  if (TextCell* cell = TextCellOf(code)) {
    if (!cell->hasUpper) {
      ToUpperInto(cell->raw.GetValue(), cell->upper);
      cell->hasUpper = true;
    }
    return cell->upper;
  }
  const auto found = m_upperTexts.find(code);
  if (found != m_upperTexts.end()) return found->second;
  return m_upperTexts.emplace(code, ToUpperCopy(GetRawText(code))).first->second;
}

uint64_t EvalContext::GetUInt64Value(uint32_t code) { return GetFieldNumber(code, ValueType::UInt64); }

// Conditions on one field read it once per event.
uint64_t EvalContext::GetFieldNumber(uint32_t code, ValueType type) {
  if (code >= kCachedNumberFields) return ReadFieldNumber(m_event, code, type);
  NumberCell& cell = m_numbers[code];
  if (m_numberKnown.test(code) && cell.type == type) return cell.value;
  cell.value = ReadFieldNumber(m_event, code, type);
  cell.type = type;
  m_numberKnown.set(code);
  return cell.value;
}

// The texts the context hands out stay in place for the event; the copy
// guards against one that changed all the same.
const LikenessSubject* EvalContext::PreparedLikenessSubject(const std::u16string& text) {
  for (const PreparedText& prepared : m_likenessSubjects) {
    if (prepared.address == &text && prepared.text == text) return &prepared.subject;
  }
  PreparedText& prepared = m_likenessSubjects.emplace_back(PreparedText{&text, text, {}});
  PrepareLikenessSubject(text, prepared.subject);
  return &prepared.subject;
}

PathTexts& EvalContext::GetPathTexts(uint32_t which) {
  MadeOnUse<PathTexts>& path = m_paths[which];
  if (!path) path.Make().fullPath = &GetRawText(kPathFields[which]);
  return path.Get();
}

FileKey EvalContext::PathFileKey(uint32_t which) {
  if (which > kPathTarget) return FindOrAddPathNode(kEmptyText);
  PathTexts& path = GetPathTexts(which);
  if (!path.hasFileKey) {
    path.fileKey = FindOrAddPathNode(*path.fullPath);
    path.hasFileKey = true;
  }
  return path.fileKey;
}

const std::u16string& EvalContext::GetFileName(uint32_t which, bool upper) {
  if (which > kPathTarget) return kEmptyText;
  PathTexts& path = GetPathTexts(which);
  if (!path.hasFileName) {
    path.fileName = FileNameOf(*path.fullPath);
    path.hasFileName = true;
  }
  if (!upper) return path.fileName;
  if (!path.hasUpperFileName) {
    path.upperFileName = ToUpperCopy(path.fileName);
    path.hasUpperFileName = true;
  }
  return path.upperFileName;
}

const std::u16string& EvalContext::GetExtension(uint32_t which, bool upper) {
  // Any other record is the empty path, whose extension is ".".
  if (which > kPathTarget) return kNoExtension;
  PathTexts& path = GetPathTexts(which);
  if (!path.hasExtension) {
    path.extension = ExtensionOf(*path.fullPath);
    path.hasExtension = true;
  }
  if (!upper) return path.extension;
  if (!path.hasUpperExtension) {
    path.upperExtension = ToUpperCopy(path.extension);
    path.hasUpperExtension = true;
  }
  return path.upperExtension;
}

bool EvalContext::InternalNameMatches() {
  const std::u16string_view name = FileNameOf(GetText(kFieldInternalName, true));
  return name.empty() || name == GetFileName(kPathTarget, true);
}

bool EvalContext::InternalExtensionMatches() {
  const std::u16string_view extension = ExtensionOf(GetText(kFieldInternalName, true));
  return extension.empty() || extension == u"." || extension == GetExtension(kPathTarget, true);
}

const std::u16string& EvalContext::GetImageMd5Text(uint32_t which, bool upper) {
  if (which > kPathTarget) which = kPathTarget;
  MadeOnUse<ImageDigest>& digest = m_imageDigests[which];
  if (!digest) {
    // The digest is asked of the analysis service once per image and event,
    // whatever the answer: each question may wait for seconds.
    digest.Make().text = kUnknownDigest;
    IControllerServices* services = Services();
    const std::u16string& path = GetRawText(kPathFields[which]);
    if (services != nullptr && !path.empty()) {
      uint32_t userToken = 0;
      GetUInt32Value(m_event, kFieldUserToken, userToken);
      std::array<uint8_t, 16> bytes{};
      if (services->RequestGoodwareClassification(path, userToken, bytes)) digest->text = LowerHex(bytes);
    }
    digest->upper = ToUpperCopy(digest->text);
  }
  return upper ? digest->upper : digest->text;
}

// ---- entities ------------------------------------------------------------------------

CEntity* EvalContext::ProcessEntity(EntitySlot& slot, uint64_t key) {
  slot = m_ruleSet.FindOrCreateProcessEntity(key);
  return slot.get();
}

CEntity* EvalContext::FileEntity(EntitySlot& slot, uint32_t pathRecord) {
  slot = m_ruleSet.FindOrCreateFileEntity(PathFileKey(pathRecord), m_now);
  return slot.get();
}

CEntity* EvalContext::AddressEntity(EntitySlot& slot) {
  slot = m_ruleSet.FindOrCreateIPAddressEntity(GetRawText(kFieldAddress));
  return slot.get();
}

CEntity* EvalContext::ActingEntity() {
  if (!m_acting.resolved) {
    m_acting.resolved = true;
    ProcessEntity(m_acting.entity, GetUInt64Value(ActingProcessField(m_operationClass)));
  }
  return m_acting.entity.get();
}

// The object of the event: the other process of a process creation or
// opening, the address of a session login, otherwise the target file.
CEntity* EvalContext::ObjectEntity() {
  if (!m_object.resolved) {
    m_object.resolved = true;
    switch (m_operationClass) {
      case kClassCreateProcess:
      case kClassOpenProcess:
        ProcessEntity(m_object.entity, GetUInt64Value(kFieldTargetProcessKey));
        break;
      case kClassSessionLogin:
        AddressEntity(m_object.entity);
        break;
      default:
        FileEntity(m_object.entity, kPathTarget);
        break;
    }
  }
  return m_object.entity.get();
}

CEntity* EvalContext::RuleSetEntity() { return &m_ruleSet; }

CEntity* EvalContext::ImageFileEntity() {
  if (!m_imageFile.resolved) {
    m_imageFile.resolved = true;
    FileEntity(m_imageFile.entity, kPathActingImage);
  }
  return m_imageFile.entity.get();
}

CEntity* EvalContext::TargetFileEntity() {
  if (!m_targetFile.resolved) {
    m_targetFile.resolved = true;
    FileEntity(m_targetFile.entity, kPathTarget);
  }
  return m_targetFile.entity.get();
}

CEntity* EvalContext::GetTargetEntity(uint32_t selector) {
  using Resolver = CEntity* (*)(EvalContext & context);
  // By selector: 0 acting process, 1 object, 2 rule set, 3 image file,
  // 4 target file.
  static constexpr Resolver kResolvers[] = {
      [](EvalContext& context) { return context.ActingEntity(); },
      [](EvalContext& context) { return context.ObjectEntity(); },
      [](EvalContext& context) { return context.RuleSetEntity(); },
      [](EvalContext& context) { return context.ImageFileEntity(); },
      [](EvalContext& context) { return context.TargetFileEntity(); },
  };
  if (selector >= std::size(kResolvers)) return nullptr;
  return kResolvers[selector](*this);
}

CEntity* EvalContext::Selected(int32_t selector) {
  return selector < 0 ? nullptr : GetTargetEntity(static_cast<uint32_t>(selector));
}

uint32_t EvalContext::GetEntityFlags(int32_t selector) {
  CEntity* entity = Selected(selector);
  return entity != nullptr ? entity->Flags() : 0;
}

TagSet EvalContext::GetTags(int32_t selector) {
  CEntity* entity = Selected(selector);
  return entity != nullptr ? entity->PurgeTags(m_now) : nullptr;
}

bool EvalContext::HasTag(int32_t selector, uint32_t tagId) {
  const TagSet tags = GetTags(selector);
  return tags && tags->HasTag(tagId, m_now, nullptr);
}

uint32_t EvalContext::CountTags(int32_t selector, uint32_t key) {
  CEntity* entity = Selected(selector);
  CountedTagStore* store = entity != nullptr ? entity->CountedTags() : nullptr;
  return store != nullptr ? store->CountTags(key, m_now, &Origins()) : 0;
}

bool EvalContext::TagSetHolds(CTags& tags, uint32_t tagId) { return tags.HasTag(tagId, m_now, &Origins()); }

}  // namespace Vexo::Ioa
