// The detection configuration (agents from 03.20.00.0000 on): the injector's
// detections, read once from the enciphered data file "KVXIOADet.dat" of the
// install folder, which is deleted once read; the detection codes it names
// are the notifications the library consumes besides its fixed ones. Below
// that version the file is not read, and leftovers of an earlier update
// ("kvxIOADet.dat_??") are deleted instead.
//
// The document is the behaviour controller's detection-settings document:
// its parser and its "<InyectorConfig>" writer are shared with that
// controller.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "controller/rules/detection_settings.h"

namespace Vexo::IoaController {

// One detection of the document: its action (fileAction, 0xFF when the
// document names none) and the effective action the injector is given.
using DetectionRule = Controller::DetectionSetting;
using DetectionRules = Controller::DetectionMap;

class DetectionConfig {
 public:
  // Reads, deciphers and deletes "KVXIOADet.dat" and applies it: the
  // detections, their effective actions (2, notify, where the document names
  // none), the notification codes and the injector configuration text. A
  // missing or undecipherable file leaves the configuration empty (the text
  // is then the document of no detections). Nothing is read without an
  // install folder.
  void Load();

  // The notification codes of the document's notifications, ascending.
  std::vector<uint32_t> CollectNotificationIds() const;

  const std::string& DocumentText() const { return m_document; }
  const std::string& InjectorText() const { return m_injectorText; }
  const DetectionRules& Detections() const { return m_detections; }
  // The notification codes of the document's notification decorations.
  const std::set<uint32_t>& DecorationIds() const { return m_decorationIds; }

 private:
  DetectionRules m_detections;
  std::set<uint32_t> m_notificationIds;
  std::set<uint32_t> m_decorationIds;
  std::string m_document;
  std::string m_injectorText;
};

// Publishes the injector configuration text of the library's detection
// configuration as item 0x01016100 through the host's injector-configuration
// publisher (publish), or withdraws that item; nothing without a detection
// configuration or a publisher.
void PublishInjectorConfiguration(bool publish);

// Deletes every "kvxIOADet.dat_??" file of the install folder; nothing
// without an install folder.
void DeleteLeftoverDetectionFiles();

}  // namespace Vexo::IoaController
