/*
 * Answers a rule evaluation from a TestEvent and from tables a test fills in. Event texts are read
 * once per (code, upper) pair and kept in m_texts. File names and extensions are cut from those
 * cached paths and parked in m_pathParts, so the returned references outlive the call. MakeTagSet
 * files a set of ids in a deque and hands out its address; TagSetHolds casts that address back and
 * logs each query.
 */
#include "ioa/engine/tests/test_eval_context.h"

#include "ioa/engine/engine_text.h"

namespace Vexo::Ioa::Testing {

namespace {

// Returned when `which` is above 1; being static, the reference stays valid.
const std::u16string kEmpty;

}  // namespace

const std::u16string& TestEvalContext::GetText(uint32_t code, bool upper) {
  const auto found = m_texts.find({code, upper});
  if (found != m_texts.end()) return found->second;
  // On a miss the event is read, so ReadsOf counts one read per (code, upper) pair, not one per
  // call.
  std::u16string text = ReadField<std::u16string>(m_event, code);
  if (upper) text = ToUpperCopy(text);
  return m_texts.emplace(std::make_pair(code, upper), std::move(text)).first->second;
}

const std::u16string& TestEvalContext::GetFileName(uint32_t which, bool upper) {
  if (which > 1) return kEmpty;
  const std::u16string& path = GetText(which == 0 ? kFieldCanonicalImagePath : kFieldCanonicalTargetPath, upper);
  const size_t slash = path.rfind(u'\\');
  // Slot which*2 holds the name: C:\dir\a.exe gives a.exe, and a path with no backslash is its own
  // name.
  return m_pathParts[{which * 2, upper}] = slash == std::u16string::npos ? path : path.substr(slash + 1);
}

const std::u16string& TestEvalContext::GetExtension(uint32_t which, bool upper) {
  if (which > 1) return kEmpty;
  const std::u16string& path = GetText(which == 0 ? kFieldCanonicalImagePath : kFieldCanonicalTargetPath, upper);
  const size_t dot = path.rfind(u'.');
  // Slot which*2+1 holds the extension with its dot kept, so a.exe gives .exe; a name with no dot
  // gives ".".
  return m_pathParts[{which * 2 + 1, upper}] = dot == std::u16string::npos ? u"." : path.substr(dot);
}

const std::u16string& TestEvalContext::GetImageMd5Text(uint32_t which, bool upper) {
  if (!upper) return imageMd5[which];
  return m_upperMd5[which] = ToUpperCopy(imageMd5[which]);
}

uint32_t TestEvalContext::GetEntityFlags(int32_t selector) {
  const auto found = entityFlags.find(selector);
  return found == entityFlags.end() ? 0 : found->second;
}

TagSet TestEvalContext::GetTags(int32_t selector) {
  const auto found = entityTags.find(selector);
  return found == entityTags.end() ? nullptr : found->second;
}

bool TestEvalContext::HasTag(int32_t selector, uint32_t tagId) {
  const auto found = heldTags.find({selector, tagId});
  return found != heldTags.end() && found->second;
}

uint32_t TestEvalContext::CountTags(int32_t selector, uint32_t key) {
  const auto found = countedTags.find({selector, key});
  return found == countedTags.end() ? 0 : found->second;
}

TagSet TestEvalContext::MakeTagSet(std::set<uint32_t> liveTags) {
  // A deque keeps earlier elements in place as it grows, so addresses already handed out stay
  // valid.
  std::set<uint32_t>& store = m_tagStores.emplace_back(std::move(liveTags));
  // A non-owning pointer standing for a tag store; only its address is used.
  return TagSet(TagSet(), reinterpret_cast<CTags*>(&store));
}

bool TestEvalContext::TagSetHolds(CTags& tags, uint32_t tagId) {
  tagQueries.push_back(tagId);
  const auto* store = reinterpret_cast<const std::set<uint32_t>*>(&tags);
  return store->contains(tagId);
}

}  // namespace Vexo::Ioa::Testing
