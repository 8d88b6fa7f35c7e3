// The maker's dictionaries: ordered maps from key blocks to value blocks,
// reached through 32-bit handles. The owner's comparison function orders the
// keys; the dictionary stores the pointers it is given and never frees them
// (the owner frees keys and values after removing them).
//
// Every call answers a 32-bit status: 0 on success, the codes below
// otherwise. A walk (PFindFirstDictionary, PFindNextDictionary) visits the
// entries in key order; removing entries during a walk is allowed, the walk
// then goes on with the entries that are left. Calls are safe from any
// thread; keeping a dictionary's contents consistent across several calls is
// the owner's business (its own lock).
#pragma once

#include <cstdint>

// The key is not in the dictionary.
inline constexpr uint32_t kDictionaryKeyAbsent = 0xC000000A;
// PInsertDictionary: the key is there already; nothing was changed.
inline constexpr uint32_t kDictionaryKeyExists = 0xC0000035;
// The walk has no further entry.
inline constexpr uint32_t kDictionaryNoMoreEntries = 0x8000001A;
// The handle names no dictionary or walk (or a walk of a destroyed dictionary).
inline constexpr uint32_t kDictionaryInvalidHandle = 0xC0000008;
// A null out pointer, a null comparison or a malformed find context.
inline constexpr uint32_t kDictionaryInvalidParameter = 0xC000000D;

// Orders two keys: negative, 0 (equal) or positive.
using PDictionaryCompare = int32_t (*)(const void* key1, const void* key2);

// The caller's record of a walk; `size` must be 16, the rest is reserved.
struct PDictionaryFindContext {
  uint32_t size;
  uint32_t reserved[3];
};
inline constexpr uint32_t kDictionaryFindContextSize = 16;

// A new empty dictionary in *dictionary (0 on failure). flags must be 0.
uint32_t PCreateDictionary(PDictionaryCompare compare, uint32_t flags, uint32_t* dictionary);

// Forgets the dictionary and its entries (their blocks are not freed). Walks
// still open on it answer kDictionaryInvalidHandle until they are closed.
uint32_t PDestroyDictionary(uint32_t dictionary);

// Adds the entry when the key is absent; *storedValue (when not null) gets
// the value now stored under the key: the new one, or the one already there
// together with kDictionaryKeyExists.
uint32_t PInsertDictionary(uint32_t dictionary, void* key, void* value, void** storedValue);

// The value stored under the key; kDictionaryKeyAbsent when there is none.
uint32_t PFindDictionary(uint32_t dictionary, const void* key, void** value);

// Removes the entry of the key and hands back its value (when value is not
// null); kDictionaryKeyAbsent when there is none.
uint32_t PRemoveDictionary(uint32_t dictionary, const void* key, void** value);

// True for an empty dictionary, and for a handle that names none.
bool PIsEmptyDictionary(uint32_t dictionary);

// Starts a walk: *find gets the walk's handle (0 when the arguments are
// wrong) and *key / *value the first entry; kDictionaryNoMoreEntries with a
// valid walk handle for an empty dictionary. Every walk handle handed out is
// closed with PFindCloseDictionary.
uint32_t PFindFirstDictionary(uint32_t dictionary, PDictionaryFindContext* context, uint32_t* find, void** key,
                              void** value);

// The next entry of the walk; kDictionaryNoMoreEntries after the last.
uint32_t PFindNextDictionary(uint32_t find, void** key, void** value);

uint32_t PFindCloseDictionary(uint32_t find);
