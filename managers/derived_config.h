// Readers built on the configuration manager that turn structured or combined
// configuration items into what the controller uses: the names of the
// data-loss-prevention rules, the MD5 sets of the information-discard
// filters, a few yes/no decisions read through the manager's cache, the
// data-control extension lists pushed to the filter driver and published
// back to the host, and the configured process-name list. They see the
// manager through its view (IConfigManagerView, config_access.h), so the
// manager can use them to fill its cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/hash_value.h"
#include "hostapi/notification.h"

class IConfigManagerView;

// Item 0x0402A010 (and its kind): a CVexoSerializableList of
// CVexoSerializableMap values, each naming its rule under "DLPRuleName".
// When the query succeeds `out` is emptied and receives the names in list
// order; elements that are not maps or carry no text name are skipped.
// Answers the code of the last step that set it (the query or the last name
// read); 0x80000104 without a manager or store.
uint32_t ReadDlpRuleNames(IConfigManagerView* manager, uint32_t item, std::vector<std::u16string>* out);

// A CInfoDiscardFilterList item: inserts the MD5 at bytes 20 to 35 of each
// record into `out` (not emptied first). Answers the read's code; *delivered
// (when given) tells whether the store delivered a value.
uint32_t ReadDiscardFilterHashes(IConfigManagerView* manager, int32_t scope, uint32_t item, Md5Set* out,
                                 bool* delivered = nullptr);

// u32 item 0x0400905B (cache, else store) equals 7351; false when the manager
// is missing or not ready, or the item cannot be read.
bool IsItem0400905BValue7351();
// Bool items 0x04009079 and 0x0101600A through GetConfigBoolOr (default
// false), traced.
bool IsItem04009079Enabled();
bool IsItem0101600AEnabled();

// Whether the notification is analysed with the notification profile: from
// u32 item 0x0400905B, else the u32 item 0x0400A005 read at the scope of the
// notification's "NOTIFICATION_ANALYSIS_PROFILE", else the negation of bool
// item 0x0400902B. `flag` turns a positive decision into false.
bool UseNotificationAnalysisProfile(HostNotification* notification, bool flag);

// Sets (item 0x0400972C is 1 or 2) or clears (0, unreadable, or no ready
// manager) bit 0x20 of the caller's record flag word, the second 32-bit word
// of the log writers' record; other values leave it.
void ApplyItem0400972CFlag(uint32_t& flagWord);

// Decides the data-control extension lists from the configuration object
// handed to the controller's initialisation and publishes them; an unchanged
// decision is applied again only when forced. Off: publishes empty lists and
// flushes the two confidential-analysis queues.
void ApplyDataControlSettings(bool on, bool force);

// Sends the lists as "IC_EXTENSIONS" filter variables, publishes them as one
// '|'-framed text in item 0x02002009 and writes the data-control switch item
// 0x02002008.
void PublishDataControlLists(const std::vector<std::u16string>& list1, const std::vector<std::u16string>& list2,
                             const std::vector<std::u16string>& list3);

// The published process-name list: shared and immutable; readers keep their
// copy of the pointer while a reload replaces the published one.
using ProcessNameList = std::shared_ptr<const std::vector<std::u16string>>;

// With reload, reads text-list item 0x01012010 from the configuration object
// handed to the controller's initialisation and publishes it followed by the
// 14 built-in names (a failed read keeps the published list). `out` receives
// the published list, never null (empty until the first successful reload).
// Answers `out`.
ProcessNameList* GetConfiguredProcessNameList(ProcessNameList* out, bool reload);
