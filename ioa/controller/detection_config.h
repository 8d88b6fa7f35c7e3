// The detection configuration (agents from 03.20.00.0000 on): the injector's
// detections, read once from the enciphered data file "KVXIOADet.dat" of the
// install folder, which is deleted once read; the detection codes it names
// are the notifications the library consumes besides its fixed ones. Below
// that version the file is not read, and leftovers of an earlier update
// ("kvxIOADet.dat_??") are deleted instead.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Vexo::IoaController {

// One detection of the document.
struct DetectionRule {
  uint8_t action = 0xFF;  // 0xFF: the document names none
  uint8_t effectiveAction = 0;
};

class DetectionConfig {
 public:
  // Reads, deciphers and deletes "KVXIOADet.dat" and applies it: the
  // detections, their effective actions (2, notify, where the document names
  // none) and the injector configuration text. A missing or undecipherable
  // file leaves the configuration empty. Nothing is read without an install
  // folder.
  void Load();

  // The detection codes of the document's notifications, ascending.
  std::vector<uint32_t> CollectNotificationIds() const;

  const std::string& DocumentText() const { return m_document; }
  const std::string& InjectorText() const { return m_injectorText; }
  const std::map<uint32_t, DetectionRule>& Detections() const { return m_detections; }

 private:
  std::map<uint32_t, DetectionRule> m_detections;
  std::set<uint32_t> m_notificationIds;
  std::set<uint32_t> m_decorationIds;
  std::vector<std::u16string> m_injectorExclusions;
  std::string m_document;
  std::string m_injectorText;
};

// Deletes every "kvxIOADet.dat_??" file of the install folder; nothing
// without an install folder.
void DeleteLeftoverDetectionFiles();

}  // namespace Vexo::IoaController
