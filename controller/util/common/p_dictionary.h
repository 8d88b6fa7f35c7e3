// CPDictionary: the controller's wrapper of one dictionary of the maker's
// allocator library. Keys and values are blocks from Pmalloc that the
// dictionary owns once inserted: removing an entry frees both with Pfree.
// The owner makes the dictionary (PCreateDictionary with its key
// comparison) and hands the handle over. No lock of its own: its users hold
// theirs.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// Called for each entry of a walk; setting *stop ends the walk. The status
// of the last call is the walk's.
using DictionaryCallback = uint32_t (*)(void* key, void* value, void* context, bool* stop);

// 0 when the key is the one looked for.
using DictionaryMatcher = int32_t (*)(const void* key, void* context, uint32_t reserved);

// Enumerate without a dictionary or callback, or with no entry walked.
inline constexpr uint32_t kDictionaryNothingWalked = 0xC0000007;

struct DictionaryInsertResult {
  void* value;    // the value now stored under the key
  bool inserted;  // false: the key was there already and nothing changed
};

struct DictionaryFindResult {
  void* value;
  bool found;
};

class IDictionary {
 public:
  virtual ~IDictionary() = default;
  virtual uint32_t Enumerate(DictionaryCallback callback, void* context) = 0;
  virtual DictionaryInsertResult InsertOrFind(void* key, void* value) = 0;
  virtual void RemoveFirstMatch(void* context, DictionaryMatcher matcher) = 0;
  virtual DictionaryFindResult Find(const void* key) = 0;
};

class CPDictionary final : public IDictionary {
 public:
  // Takes over the dictionary of the handle (0: none; every call then finds
  // nothing and changes nothing).
  explicit CPDictionary(uint32_t handle) : m_handle(handle) {}
  CPDictionary(const CPDictionary&) = delete;
  CPDictionary& operator=(const CPDictionary&) = delete;

  // Removes the entries in key order and frees their keys and values, then
  // destroys the dictionary. An entry with a null value ends the removal and
  // an entry with a null key is skipped; their blocks (and those behind a null
  // value) stay with whoever put them in.
  ~CPDictionary() override;

  // Calls the callback for each entry in key order until it sets its stop
  // flag; an entry with a null value ends the walk. Answers the status of the
  // last call, kDictionaryNothingWalked when there was none.
  uint32_t Enumerate(DictionaryCallback callback, void* context) override;

  // Inserts the entry when the key is absent ({value, true}); otherwise
  // {the stored value, false}, and the caller keeps its blocks. {null, false}
  // without a dictionary.
  DictionaryInsertResult InsertOrFind(void* key, void* value) override;

  // Removes the first entry (in key order) whose key the matcher accepts and
  // frees its key and value.
  void RemoveFirstMatch(void* context, DictionaryMatcher matcher) override;

  // {null, false} without a dictionary, for a null key or an absent one.
  DictionaryFindResult Find(const void* key) override;

  uint32_t Handle() const { return m_handle; }

 private:
  uint32_t m_handle;
};

}  // namespace Vexo::Controller
