// The restored-sample table's operation side: the record of an answered
// operation (its acting process and its object), kept under the object's
// canonical path, or under the image's path for an image whose file record
// has state 2, 3, 6 or 7.
#pragma once

namespace Vexo::Controller {

class COperationInfoBase;
struct ProcessStateRecord;

// Fills the record from the operation; the use count is left as it is.
void FillProcessStateRecord(COperationInfoBase& operation, ProcessStateRecord& record);

// Adds or updates the operation's record in the process's table.
void AddOrUpdateProcessState(COperationInfoBase& operation);

}  // namespace Vexo::Controller
