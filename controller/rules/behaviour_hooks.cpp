/*
 * Builds the behaviour object of the requested generation and keeps a process-wide pointer to the
 * published one, which the framework's behaviour hooks read on each call. Creation and publication
 * are separate steps: CreateBehaviourObject returns an owned object, and SetBehaviourObject stores
 * a raw pointer with release order that TheBehaviourObject loads with acquire order. Each hook
 * appends the object's answers to the caller's vector, and leaves the vector untouched when no
 * object is published or the vector pointer is null.
 */
#include "controller/rules/behaviour_hooks.h"

#include <atomic>
#include <new>

#include "controller/rules/behavior_r15.h"
#include "controller/rules/behavior_r16.h"
#include "controller/rules/data_control_manager.h"
#include "controller/rules/rules_config.h"

namespace Vexo::Controller {

namespace {

std::atomic<CBehaviorBase*> g_behaviourObject{nullptr};

class BehaviourLayerHooks final : public BehaviourObjectHooks {
 public:
  void GetWatchedItems(std::vector<uint32_t>* items) override {
    CBehaviorBase* object = TheBehaviourObject();
    if (object == nullptr || items == nullptr) return;
    for (uint32_t item : object->GetWatchedItems()) items->push_back(item);
  }
  void GetHandledCodes(std::vector<uint32_t>* codes) override {
    CBehaviorBase* object = TheBehaviourObject();
    if (object == nullptr || codes == nullptr) return;
    for (uint32_t code : object->GetHandledCodes()) codes->push_back(code);
  }
  void GetSecondaryCodes(std::vector<uint32_t>* codes) override {
    CBehaviorBase* object = TheBehaviourObject();
    if (object == nullptr || codes == nullptr) return;
    for (uint32_t code : object->GetSecondaryCodes()) codes->push_back(code);
  }
  uint32_t PublishConfigString(uint32_t item, const std::u16string& text) override {
    return Controller::PublishConfigString(item, text);
  }
  void DeriveDataControlSwitches() override {
    if (CDataControlMngr* manager = TheDataControlManager(); manager != nullptr) manager->DeriveDataControlSwitches();
  }
  // With no published object, both outputs are written as false, and a null output pointer is
  // skipped.
  void ReadBehaviourSwitches(bool* global, bool* behaviour1000) override {
    CBehaviorBase* object = TheBehaviourObject();
    if (global != nullptr) *global = object != nullptr && object->GlobalSwitch();
    if (behaviour1000 != nullptr) *behaviour1000 = object != nullptr && object->BehaviourSwitch(kSwitchBehaviour1000);
  }
};

}  // namespace

std::unique_ptr<CBehaviorBase> CreateBehaviourObject(bool r16, IVexoInterface* host, IConfigurable* store,
                                                     std::string excludedAccountId) {
  std::unique_ptr<CBehaviorBase> object;
  if (r16) {
    // With nothrow allocation, a failed allocation yields a null object instead of an exception,
    // and the function then returns null.
    object.reset(new (std::nothrow) CBehaviorR16(store, std::move(excludedAccountId), host));
  } else {
    object.reset(new (std::nothrow) CBehaviorR15(store, std::move(excludedAccountId)));
  }
  if (object == nullptr) return nullptr;
  // Detection settings are loaded for both generations before the R15-only reset.
  object->LoadDetectionSettings();
  if (!r16) object->Reset();
  return object;
}

CBehaviorBase* TheBehaviourObject() { return g_behaviourObject.load(std::memory_order_acquire); }

void SetBehaviourObject(CBehaviorBase* object) { g_behaviourObject.store(object, std::memory_order_release); }

BehaviourObjectHooks& TheBehaviourLayerHooks() {
  static BehaviourLayerHooks hooks;
  return hooks;
}

}  // namespace Vexo::Controller
