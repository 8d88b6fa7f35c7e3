// The per-event services that rule values and operators read.
//
// The rule-set evaluation builds one context per event; it caches what it
// reads (texts, upper-cased texts, path parts, digests, entities) for the
// event, so that many conditions reading the same field cost little. Text
// references it returns stay valid for the context's life.
#pragma once

#include <cstdint>
#include <string>

#include "ioa/engine/controller_services.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/value_type.h"

namespace Vexo::Ioa {
struct LikenessSubject;
}

namespace Vexo::Ioa {

class IEvalContext {
 public:
  // The event under evaluation.
  virtual IRuleEvent& Event() = 0;

  // The controller's services; null when the controller gave none.
  virtual IControllerServices* Services() = 0;

  // The operation type of the event (field 17).
  virtual uint32_t OperationType() = 0;

  // The event's text of a field code (empty when it has none), or with
  // `upper` its upper-cased copy.
  virtual const std::u16string& GetText(uint32_t code, bool upper) = 0;

  // The event's u64 of a field code; 0 when it has none.
  virtual uint64_t GetUInt64Value(uint32_t code) = 0;

  // The event's number field of a code read as `type` (bool as 0 or 1,
  // int32 as its 32 bits), zero-extended; 0 when it has none. A context may
  // keep what it read for the event.
  virtual uint64_t GetFieldNumber(uint32_t code, ValueType type) { return ReadFieldNumber(Event(), code, type); }

  // The look-alike form of a text that the context keeps for the event; null
  // when the context keeps none (the caller prepares its own).
  virtual const LikenessSubject* PreparedLikenessSubject(const std::u16string& text) {
    static_cast<void>(text);
    return nullptr;
  }

  // The file name and the extension (dot included; "." without one) of a
  // path record: 0 the acting image path (field 7), 1 the target path
  // (field 9), any other value an empty path.
  virtual const std::u16string& GetFileName(uint32_t which, bool upper) = 0;
  virtual const std::u16string& GetExtension(uint32_t which, bool upper) = 0;

  // Whether the event's internal file name (field 128) matches the target
  // path's file name, and its extension the target's extension.
  virtual bool InternalNameMatches() = 0;
  virtual bool InternalExtensionMatches() = 0;

  // The image digest text of the acting (0) or the target (1) process.
  virtual const std::u16string& GetImageMd5Text(uint32_t which, bool upper) = 0;

  // Entity state, at the event time, of the entity a side selector picks
  // (0 acting process, 1 object of the event, 2 rule set, 3 file of the
  // acting image, 4 file of the target path):
  // its flag word (0 without an entity);
  virtual uint32_t GetEntityFlags(int32_t selector) = 0;
  // its tag store after expired stores are dropped (null without one);
  virtual TagSet GetTags(int32_t selector) = 0;
  // whether it holds tag `tagId` alive (adds no origins);
  virtual bool HasTag(int32_t selector, uint32_t tagId) = 0;
  // the summed weight of its live counted tags of `key` (adds their origins
  // to the evaluation's origin set).
  virtual uint32_t CountTags(int32_t selector, uint32_t key) = 0;

  // Whether a tag store holds tag `tagId` alive at the event time; adds the
  // tag's origins to the evaluation's origin set.
  virtual bool TagSetHolds(CTags& tags, uint32_t tagId) = 0;

 protected:
  ~IEvalContext() = default;
};

}  // namespace Vexo::Ioa
