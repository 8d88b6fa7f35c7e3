// The maker's sync-element calls: reader/writer sync elements (CSyncElement,
// sync_element.h) reached through 32-bit handles, as the components keep
// them in plain fields. The calls answer non-zero on success and 0 for a
// handle (or address) that names no element; the hold rules are those of
// CSyncElement.
#pragma once

#include <cstdint>

// A new element; its handle in *element (0 on failure). The three reserved
// arguments must be 0. Answers 0 on success, 0xC000000D otherwise.
uint32_t PCreateSyncElement(uint32_t* element, uint32_t reserved1, uint32_t reserved2, uint32_t reserved3);

// Forgets the element of *element and sets *element to 0. Nobody may hold or
// wait for it any more. Answers 0 on success, 0xC0000008 for no element.
uint32_t PDestroySyncElement(uint32_t* element);

// Takes the element exclusively / shared, waiting as long as needed.
uint32_t PAdquireSyncExclusive(uint32_t element);
uint32_t PAdquireSyncLite(uint32_t element);

uint32_t PReleaseSyncExclusive(uint32_t element);
uint32_t PReleaseSyncLite(uint32_t element);

// The caller's shared hold becomes exclusive. Answers 1 when no other writer
// ran in between, 2 when one may have (the caller holds the element
// exclusively in both cases and, after 2, must look again at what it read).
uint32_t PSyncSharedToExclusive(uint32_t element);

// The caller's exclusive hold becomes shared without letting a writer in.
uint32_t PSyncExclusiveToShared(uint32_t element);
