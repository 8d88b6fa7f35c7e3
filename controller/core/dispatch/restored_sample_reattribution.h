// The re-attribution of a restored sample to the parent of its acting
// process: the acting process becomes the object and its parent, as the
// process history knows it, becomes the acting process, described from its
// image's file record.
#pragma once

class ProcessHistoryService;

namespace Vexo::Controller {

class RecordTableSet;
struct RestoredSampleItem;

// `history` and `tables` may be null: the parent is then unknown or its
// image undescribed. The item's narrow text is emptied and its result code
// becomes 1.
void ReattributeToParent(ProcessHistoryService* history, RecordTableSet* tables, RestoredSampleItem& item);

}  // namespace Vexo::Controller
