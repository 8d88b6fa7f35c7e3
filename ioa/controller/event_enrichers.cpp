/*
 * Implements one enricher per event class; each derives, after loading, the fields the rules need
 * and the notification does not carry. Enrich hands the event to the class's Run. Run usually
 * starts with Begin, which reads the acting token and process id once, and then fills canonical
 * image and target paths through the Enrichment helpers, in place for common texts and through
 * SetValue for others. AV and WMI enrichers keep per-event fields that they answer through their
 * own GetValue and SetValue, so each event gets a new object. Every other enricher is one object
 * shared across events.
 */
#include "ioa/controller/event_enrichers.h"

#include <array>
#include <optional>

#include "controller/util/system/process_facts.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/simple_serializable.h"
#include "hostapi/url_check_service.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/event_fields.h"
#include "ioa/controller/ioa_config_manager.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/monitoring_rules.h"
#include "ioa/controller/process_history_access.h"
#include "ioa/engine/data_access.h"
#include "platform/os/security.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {

namespace {

// Field codes the enrichers read and write beyond the common ones.
enum EnrichField : uint32_t {
  kFieldDetectedMd5 = 26,
  kFieldSecondPath = 27,
  kFieldCanonicalSecondPath = 28,
  kFieldHeaderValue = 29,
  kFieldAmsiProcessPath = 53,
  kFieldCanonicalAmsiProcessPath = 54,
  kFieldWmiTimestamp = 56,
  kFieldWmiSeconds = 57,
  kFieldWmiMonitorFlag = 60,
  kFieldWmiGroupSid = 71,
  kFieldAccountName = 74,
  kFieldAccountDomain = 75,
  kFieldAccountDomainAndName = 76,
  kFieldWmiClientProcessId = 100,
  kFieldUrl = 120,
  kFieldUrlMatch = 122,
  kFieldClassification = 125,
  kFieldDetectionId = 126,
  kFieldSigner = 127,
  kFieldIsSigned = 129,
  kFieldSignTrusted = 130,
  kFieldSignIsBadDigest = 131,
  kFieldAnalysisFlags = 132,
  kFieldImageFileDll = 133,
  kFieldSignFingerprint = 134,
  kFieldSessionType = 136,
  kFieldSessionDomain = 138,
  kFieldSessionUser = 139,
  kFieldSessionInteractive = 140,
  kFieldSessionClientMachine = 141,
  kFieldSessionClientAddress = 142,
  kFieldSessionLocal = 145,
};

constexpr uint32_t kFieldRegistryValueName = 178;
constexpr uint32_t kFieldRegistryDataText = 179;
constexpr uint64_t kFileTimeSecondsTo1970 = 11644473600ull;
constexpr const char16_t* kUnknown = u"<unknown>";

// CanonicalizePath of a text the caller holds, handed to the canonizer as it
// stands, written over `out` (another string than `path`), whose storage is
// kept.
void CanonicalizeTextInto(const std::u16string& path, PathCanonizer* canonizer, uint32_t token, std::u16string& out) {
  // The acting user token is passed to the canonizer as a handle value.
  if (canonizer != nullptr) {
    const auto answer = VexoPtr<CanonizerText>::Adopt(
        canonizer->Canonicalize(path.c_str(), reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(token))));
    const char16_t* text = answer != nullptr ? answer->GetText() : nullptr;
    // A null or empty canonizer answer falls through to the plain fallbacks below.
    if (text != nullptr && text[0] != u'\0') {
      // Cleared and appended: within the kept storage a plain copy, without
      // the overlap checks of a replacement.
      out.clear();
      out.append(text, Text::UnitCount(text));
      return;
    }
  }
  // Without a canonizer text, a path beginning with two backslashes and "?" has those three units
  // replaced by "3|". For example, a path starting with those three units and then "\C:\x" becomes
  // "3|\C:\x". Any other path is copied unchanged.
  if (path.size() >= 3 && std::u16string_view(path).substr(0, 3) == u"\\\\?") {
    out.assign(u"3|");
    out.append(path, 3);
    return;
  }
  out.assign(path);
}

std::u16string CanonicalizeText(const std::u16string& path, PathCanonizer* canonizer, uint32_t token) {
  std::u16string canonical;
  CanonicalizeTextInto(path, canonizer, token, canonical);
  return canonical;
}

// The value goes through an in-place value object; the SetValue status is not looked at, so a code
// no level knows is silently skipped.
template <class T>
void Write(Ioa::IDataAccess& event, uint32_t code, const T& value) {
  VexoInterfaceInPlace<CSimpleSerializable<T>> holder(value);
  event.SetValue(code, holder.AsInterface());
}

// Each helper returns its fallback when no level answers the code; text falls back to an empty
// string.
std::u16string ReadText(Ioa::IDataAccess& event, uint32_t code) { return Ioa::ReadField<std::u16string>(event, code); }
uint64_t Read64(Ioa::IDataAccess& event, uint32_t code) { return Ioa::ReadField<uint64_t>(event, code, 0); }
uint32_t Read32(Ioa::IDataAccess& event, uint32_t code, uint32_t fallback = 0) {
  return Ioa::ReadField<uint32_t>(event, code, fallback);
}

// notAfter is passed on to the host lookup, and 0 is the default.
std::u16string ImagePathByPid(uint64_t processId, uint64_t notAfter = 0) {
  return Controller::GetProcessImagePathByPid(Library().host, processId, notAfter);
}

// What one Enrich call works with.
struct Enrichment {
  CEventBase& event;
  PathCanonizer* canonizer;
  uint32_t token = 0;
  uint64_t processId = 0;

  std::u16string Canonical(const std::u16string& path) const { return CanonicalizeText(path, canonizer, token); }
  // The canonical text of `path` written over the common text field `to`.
  void CanonicalInto(const std::u16string& path, uint32_t to) const {
    // WritableCommonText is non-null only for codes 6 to 13; this helper is only called with 7 and
    // 9.
    CanonicalizeTextInto(path, canonizer, token, *event.WritableCommonText(to));
  }

  // Field 7 from field 6, or from the image of the process when field 6 is
  // empty (written to field 6 too when asked). The common text fields are
  // read and written in place: no copy through value objects.
  void ProcessPath(uint64_t notAfter = 0, bool writeImage = false) {
    const std::u16string& image = *event.CommonText(kFieldImagePath);
    if (!image.empty()) {
      CanonicalInto(image, kFieldCanonicalImagePath);
      return;
    }
    // The pid lookup result is a copy, so writing field 6 with it cannot alias the text being
    // canonicalized.
    std::u16string path = ImagePathByPid(processId, notAfter);
    if (path.empty()) return;
    if (writeImage) event.SetCommonText(kFieldImagePath, path);
    CanonicalInto(path, kFieldCanonicalImagePath);
  }

  // Field 9 from field 8; an empty field 8 first takes the image of the
  // process named by the fallback field, when one is given.
  void TargetPath(std::optional<uint32_t> fallbackProcessField = std::nullopt) {
    const std::u16string& target = *event.CommonText(kFieldTargetPath);
    if (!target.empty()) {
      CanonicalInto(target, kFieldCanonicalTargetPath);
      return;
    }
    // Without a fallback field, an empty target leaves fields 8 and 9 untouched.
    if (!fallbackProcessField) return;
    std::u16string path = ImagePathByPid(Read64(event, *fallbackProcessField));
    if (path.empty()) return;
    event.SetCommonText(kFieldTargetPath, path);
    CanonicalInto(path, kFieldCanonicalTargetPath);
  }

  // Codes beyond the common texts may belong to the class or the enricher, so these values go
  // through value objects. An empty source writes nothing.
  void CanonicalOf(uint32_t from, uint32_t to) {
    const std::u16string path = ReadText(event, from);
    if (!path.empty()) Write(event, to, Canonical(path));
  }

  // Field 10 from the host's process history.
  void CommandLine() {
    // Process 0 and a missing history service both leave field 10 as loaded.
    if (processId == 0) return;
    VexoPtr<ProcessHistoryService> service = AcquireProcessHistory(Library().host);
    if (service == nullptr) return;
    Write(event, kFieldCommandLine, GetProcessCommandLine(std::move(service), processId));
  }
};

// The token is read once per Run; ActingUserToken may acquire and hold process information on the
// event.
Enrichment Begin(CEventBase* event, PathCanonizer* canonizer) {
  Enrichment enrichment{*event, canonizer};
  // The common fields in place, as their field codes read them.
  enrichment.token = event->ActingUserToken();
  enrichment.processId = event->ProcessId();
  return enrichment;
}

// The base of every enricher: the two interfaces, and no fields of its own.
class EnricherBase : public Vexo::VexoObject<EnricherBase, IEnrichEvent, Ioa::IDataAccess> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IEnrichEvent>, Vexo::InterfaceEntry<Ioa::IDataAccess>>;

  // A null event is ignored, and the status is VEXO_OK in every case.
  uint32_t Enrich(HostNotification* notification, uint32_t code, CEventBase* event, PathCanonizer* canonizer) final {
    if (event == nullptr) return VEXO_OK;
    Run(notification, code, *event, canonizer);
    return VEXO_OK;
  }
  // By default the enricher knows no codes, so the event's last level answers "not cached".
  uint32_t GetValue(uint32_t, IVexoSerializable*) override { return VEXO_E_NOT_CACHED; }
  uint32_t SetValue(uint32_t, IVexoSerializable*) override { return VEXO_E_NOT_CACHED; }

 protected:
  virtual void Run(HostNotification* notification, uint32_t code, CEventBase& event, PathCanonizer* canonizer) = 0;
};

class AmsiEnricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    // The operation type is written first; row 17 is settable, so the common member changes before
    // the paths are derived.
    Write<uint32_t>(event, kFieldOperationType, kOperationTypeAmsiScanRequest);
    Enrichment e = Begin(&event, canonizer);
    e.ProcessPath();
    e.TargetPath(kFieldTargetProcessId);
    e.CanonicalOf(kFieldAmsiProcessPath, kFieldCanonicalAmsiProcessPath);
  }
};

class AntiExploitEnricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    // Unlike the AMSI enricher, this one does nothing at all without a canonizer.
    if (canonizer == nullptr) return;
    Enrichment e = Begin(&event, canonizer);
    e.ProcessPath();
    e.TargetPath(kFieldRelatedProcessId);
    e.CommandLine();
  }
};

// The steps match the anti-exploit enricher except that the command line is filled before the
// target path.
class InyectorEnricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    if (canonizer == nullptr) return;
    Enrichment e = Begin(&event, canonizer);
    e.ProcessPath();
    e.CommandLine();
    e.TargetPath(kFieldRelatedProcessId);
  }
};

class FirewallEnricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    Begin(&event, canonizer).ProcessPath();
  }
};

class UrlMd5Enricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer*) override {
    VexoPtr<UrlCheckService> service;
    if (IVexoInterface* urlCheck = Library().services.urlCheck.get()) service.QueryFrom(urlCheck);
    if (service == nullptr) return;
    const std::u16string url = ReadText(event, kFieldUrl);
    // Field 122 is written only on a match; a non-match leaves it as it was.
    if (service->CheckUrl(url.c_str())) Write(event, kFieldUrlMatch, true);
  }
};

class SessionLoginEnricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer*) override {
    // An unread session type counts as 1. Types 0 and 3 become 2 when local or 10 otherwise, but
    // only when the session is interactive. For example, type 3 that is interactive and not local
    // is written as 10.
    uint32_t logonType = Read32(event, kFieldSessionType, 1);
    if ((logonType == 0 || logonType == 3) && Ioa::ReadField<bool>(event, kFieldSessionInteractive, false)) {
      logonType = Ioa::ReadField<bool>(event, kFieldSessionLocal, false) ? 2 : 10;
      Write(event, kFieldSessionType, logonType);
    }
    Write(event, kFieldOriginMachineName, ReadText(event, kFieldSessionClientMachine));
    // With both parts empty, the user is a single backslash.
    Write(event, kFieldUser, ReadText(event, kFieldSessionDomain) + u"\\" + ReadText(event, kFieldSessionUser));
    Write(event, kFieldOriginMachineAddress, ReadText(event, kFieldSessionClientAddress));
  }
};

class OrlendaEnricher final : public EnricherBase {
  static bool TargetIsRegistryKey(uint32_t type) {
    constexpr std::array<uint32_t, 8> kRegistryOperations{11, 12, 13, 14, 25, 33, 68, 69};
    return std::find(kRegistryOperations.begin(), kRegistryOperations.end(), type) != kRegistryOperations.end();
  }
  static bool HasSecondPath(uint32_t type) { return type == 7 || type == 37 || type == 51 || type == 61 || type == 71; }

  // Registry operation types keep field 8 uncanonicalized. The header value bounds the pid image
  // lookup through notAfter.
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    const uint32_t type = event.OperationType();
    const uint64_t headerValue = event.HeaderValue();
    Enrichment e = Begin(&event, canonizer);
    if (!TargetIsRegistryKey(type)) e.TargetPath();
    e.ProcessPath(headerValue);
    if (HasSecondPath(type)) e.CanonicalOf(kFieldSecondPath, kFieldCanonicalSecondPath);
  }
};

class MitreEnricher final : public EnricherBase {
  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    const uint32_t type = event.OperationType();
    Enrichment e = Begin(&event, canonizer);
    // The registry type skips the target path because its target holds a key, which the exclusion
    // check below reads.
    if (type != kOperationTypeMitreRegistry) e.TargetPath();
    ProcessPath(event, e, type);
    // Registry changes no registry rule asks for, and deletions the file
    // rules exclude.
    if (type == kOperationTypeMitreRegistry &&
        IsRegistryEventExcluded(Read32(event, kFieldOperationId), ReadText(event, kFieldTargetPath),
                                ReadText(event, kFieldRegistryValueName), ReadText(event, kFieldRegistryDataText))) {
      event.SetExcluded(true);
    }
    if (type == kOperationTypeMitreNoPeDeleted && IsAgentVersionAtLeast320() &&
        IsDeletedFileExcluded(ReadText(event, kFieldTargetPath), e.processId, e.token)) {
      event.SetExcluded(true);
    }
  }

  // The image path and its canonical text; without an image this step
  // ends and the rule checks still run.
  void ProcessPath(CEventBase& event, Enrichment& e, uint32_t type) {
    // Field 6 is read through a value object; when the history finds no image, an empty field 6 is
    // still written and the step ends.
    std::u16string path = ReadText(event, kFieldImagePath);
    if (path.empty()) {
      if (e.processId == 0) return;
      path = ImageFromHistory(e.processId);
      Write(event, kFieldImagePath, path);
      if (path.empty()) return;
    }
    const std::u16string canonical = e.Canonical(path);
    Write(event, kFieldCanonicalImagePath, canonical);
    // For types 200 to 202, an image ending in "\TiWorker.exe" outside ":\WINDOWS\WinSxS" marks
    // the event excluded.
    if ((type == 200 || type == 201 || type == 202) && !ContainsNoCase(canonical, u":\\WINDOWS\\WinSxS") &&
        Controller::EndsWithNoCase(canonical, u"\\TiWorker.exe")) {
      event.SetExcluded(true);
    }
  }

  static bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
    // A window of the part's length slides over the text; an empty part matches at 0.
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
      if (Controller::EqualsNoCaseW(text.substr(at, part.size()), part)) return true;
    }
    return false;
  }

  // The image of the process through its uid in the host's history.
  static std::u16string ImageFromHistory(uint64_t processId) {
    const VexoPtr<ProcessHistoryService> service = AcquireProcessHistory(Library().host);
    if (service == nullptr) return {};
    uint64_t uid = 0;
    // The pid is narrowed to 32 bits for the lookup; when no process is found the uid stays 0 and
    // is still looked up.
    if (auto process = VexoPtr<HostProcessObject>::Adopt(service->FindProcess(static_cast<uint32_t>(processId)))) {
      uid = process->GetUid();
    }
    const auto record = VexoPtr<HostProcessObject>::Adopt(service->FindProcessByUid(uid));
    if (record == nullptr || record->GetImagePath() == nullptr) return {};
    return record->GetImagePath();
  }
};

// The antivirus detection: the analysis attributes of the detected file.
class AvEnricher final : public EnricherBase {
 public:
  // Each known code copies the value kept by the last Run; other codes fall through as "not
  // cached".
  uint32_t GetValue(uint32_t code, IVexoSerializable* value) override {
    switch (code) {
      case kFieldClassification:
        CopyFieldTo<uint32_t>(m_classification, value);
        return VEXO_OK;
      case kFieldDetectionId:
        CopyFieldTo(m_detectionId, value);
        return VEXO_OK;
      case kFieldSigner:
        CopyFieldTo(m_signer, value);
        return VEXO_OK;
      case kFieldIsSigned:
        CopyFieldTo(m_certified, value);
        return VEXO_OK;
      case kFieldSignTrusted:
        CopyFieldTo(m_certifiedByMaker, value);
        return VEXO_OK;
      case kFieldSignIsBadDigest:
        CopyFieldTo(m_badDigest, value);
        return VEXO_OK;
      case kFieldAnalysisFlags:
        CopyFieldTo(m_analysisFlags, value);
        return VEXO_OK;
      case kFieldImageFileDll:
        CopyFieldTo(m_imageFileDll, value);
        return VEXO_OK;
      case kFieldSignFingerprint:
        CopyFieldTo(m_signatureHash, value);
        return VEXO_OK;
      default:
        return VEXO_E_NOT_CACHED;
    }
  }

 private:
  void Run(HostNotification* notification, uint32_t code, CEventBase& event, PathCanonizer* canonizer) override {
    const uint32_t type = event.OperationType();
    Enrichment e = Begin(&event, canonizer);
    e.TargetPath();
    e.ProcessPath();
    // Every open-process event is excluded unless its target ends in "\lsass.exe".
    if (type == kOperationTypeOpenProcess &&
        !Controller::EndsWithNoCase(ReadText(event, kFieldTargetPath), u"\\lsass.exe")) {
      event.SetExcluded(true);
    }
    // Analysis results are read only for the antivirus event codes and only with a notification;
    // field 26 gets the MD5 as 32 lowercase hex units.
    if ((code == 0x200001 || code == 0x200002) && notification != nullptr) {
      LoadAnalysisResult(notification);
      Write(event, kFieldDetectedMd5, HexText(m_md5.data(), m_md5.size(), 16, true));
    }
  }

  // A failed read or a size other than sizeof(T) yields no value.
  template <class T>
  static std::optional<T> Fixed(HostNotification* notification, const char16_t* name) {
    T value{};
    uint32_t size = sizeof(T);
    if (Failed(notification->GetFixedValue(name, &value, &size)) || size != sizeof(T)) return std::nullopt;
    return value;
  }

  // The field is freed after each successful GetValue, even when its type differs. A text size
  // counts units and is doubled to bytes.
  static std::optional<std::vector<uint8_t>> Block(HostNotification* notification, const char16_t* name,
                                                   uint32_t type) {
    HostValueField field{kHostValueUnset, 0, nullptr};
    if (Failed(notification->GetValue(name, &field))) return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes;
    if (field.type == type && field.data != nullptr) {
      const auto* data = static_cast<const uint8_t*>(field.data);
      const size_t size = type == kHostValueText ? size_t{field.size} * 2 : field.size;
      bytes.emplace(data, data + size);
    }
    notification->FreeValue(&field);
    return bytes;
  }

  // Bytes beyond the available count are written as zeros, so the result always has 2 * count
  // units.
  static std::u16string HexText(const uint8_t* bytes, size_t available, size_t count, bool lower) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* digits = lower ? kLower : kUpper;
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t byte = i < available ? bytes[i] : 0;
      text.push_back(static_cast<char16_t>(digits[byte >> 4]));
      text.push_back(static_cast<char16_t>(digits[byte & 0xF]));
    }
    return text;
  }

  static uint8_t Classify(uint32_t mwClass, uint32_t mwType) {
    switch (mwClass) {
      case 20:
        return 3;
      case 100:
        return 2;
      case 200:
        return 6;
      case 30:
        switch (mwType) {
          case 0:
          case 31:
          case 35:
            return 1;
          case 32:
            return 5;
          case 33:
            return 7;
          case 34:
            return 8;
          default:
            return 0;
        }
      default:
        return 0;
    }
  }

  void LoadAnalysisResult(HostNotification* n) {
    // MWClass counts only when the final technology value is present; otherwise the class is 0.
    const std::optional<uint32_t> finalTech = Fixed<uint32_t>(n, u"ANALYSIS_RESULT_FINALTECH");
    uint32_t mwClass = 0;
    if (finalTech) mwClass = Fixed<uint32_t>(n, u"MWClass").value_or(0);
    m_detectionId = Fixed<uint32_t>(n, u"DetectionID").value_or(0);
    const uint32_t mwType = Fixed<uint32_t>(n, u"MWType").value_or(0);
    m_classification = Classify(mwClass, mwType);

    // presence and second record which values the notification carried, one bit per value, for the
    // low and high words. A flag bit below is set only when its value was present and passed its
    // test.
    uint32_t presence = 0;
    uint32_t second = 0;
    const std::optional<uint32_t> recommended = Fixed<uint32_t>(n, u"ANALYSIS_RESULT_RECOMMENDED");
    if (recommended) {
      // A recommended value marks bits 0x40 and 0x200 as present; they are tested against it
      // below.
      presence = 0x240;
      const uint32_t tech = finalTech.value_or(0);
      if ((tech == 0x3077000 || tech == 0x3078000 || tech == 0x307F000 || tech == 0x3081000) && *recommended == 9) {
        second |= 0x10;
      }
    }
    const auto u32 = [&](const char16_t* name, uint32_t bit) {
      const std::optional<uint32_t> value = Fixed<uint32_t>(n, name);
      if (value) presence |= bit;
      return value.value_or(0);
    };
    const auto flag = [&](const char16_t* name, uint32_t& mask, uint32_t bit) {
      const std::optional<uint8_t> value = Fixed<uint8_t>(n, name);
      if (value) mask |= bit;
      return value.value_or(0) != 0;
    };
    const uint32_t subsystem = u32(u"SAMPLE_NOTIFICATION_PESUBSYSTEM", 0x2);
    const uint32_t resourcesDll = u32(u"SAMPLE_NOTIFICATION_PEISRESOURCESDLL", 0x8);
    const bool netNative = flag(u"SAMPLE_NOTIFICATION_PEISNETNATIVE", presence, 0x80000);
    const bool serializer = flag(u"ISSERIALIZER", presence, 0x100000);
    const bool discard = flag(u"DetEvenDiscard", presence, 0x80);
    const uint32_t cloudInfo = u32(u"CloudExtendedInfo", 0x20);
    const uint32_t sfxType = u32(u"SFXType", 0x1);
    const bool macros = flag(u"HasMacros", presence, 0x2000000);
    const bool arm = flag(u"SAMPLE_NOTIFICATION_PEARM", presence, 0x8000000);
    const bool packer = flag(u"IsExePacker", second, 0x8);
    m_imageFileDll = flag(u"PEImageFileDll", second, 0x80);

    if (auto signer = Block(n, u"Publisher", kHostValueText)) {
      // The byte count halved gives units, and the text is cut at its first NUL.
      m_signer.assign(reinterpret_cast<const char16_t*>(signer->data()), signer->size() / 2);
      if (const size_t end = m_signer.find(u'\0'); end != std::u16string::npos) m_signer.resize(end);
    }
    m_certified = Fixed<uint8_t>(n, u"ANALYSIS_RESULT_CERTIFIED").value_or(0) != 0;
    m_badDigest = Fixed<uint8_t>(n, u"SignBadDigest").value_or(0) != 0;
    m_certifiedByMaker = Fixed<uint8_t>(n, u"ANALYSIS_RESULT_CERTIFIED_BY_TARSK").value_or(0) != 0;
    // The signature hash is kept only with at least 16 bytes, as 32 uppercase hex units; a shorter
    // or missing block leaves the earlier value.
    if (auto hash = Block(n, u"SignatureHash", kHostValueBytes); hash && hash->size() >= 16) {
      m_signatureHash = HexText(hash->data(), hash->size(), 16, false);
    }
    if (auto md5 = Block(n, u"Md5", kHostValueBytes); md5 && md5->size() >= 16) {
      std::copy_n(md5->begin(), 16, m_md5.begin());
    }

    uint32_t low = 0;
    const uint32_t rec = recommended.value_or(0);
    if ((presence & 0x40) && rec == 2) low |= 0x40;
    if ((presence & 0x200) && (rec == 1 || rec == 5)) low |= 0x200;
    if ((presence & 0x2) && subsystem == 2) low |= 0x2;
    if ((presence & 0x8) && resourcesDll == 1) low |= 0x8;
    if ((presence & 0x100000) && serializer) low |= 0x100000;
    if ((presence & 0x80000) && netNative) low |= 0x80000;
    if ((presence & 0x80) && discard) low |= 0x80;
    if ((presence & 0x20) && (cloudInfo & 0x100)) low |= 0x20;
    if ((presence & 0x1) && sfxType != 0) low |= 0x1;
    if ((presence & 0x2000000) && macros) low |= 0x2000000;
    if ((presence & 0x8000000) && arm) low |= 0x8000000;
    // In the high word, second bit 0x10 maps to 0x4; for example, "PEImageFileDll" present and
    // non-zero sets second 0x80 and high 0x80, which is bit 39 of the result.
    uint32_t high = 0;
    if ((second & 0x8) && packer) high |= 0x8;
    if (second & 0x10) high |= 0x4;
    if ((second & 0x80) && m_imageFileDll) high |= 0x80;
    m_analysisFlags = (uint64_t{high} << 32) | low;
  }

  uint8_t m_classification = 0;
  uint32_t m_detectionId = 0;
  std::u16string m_signer;
  bool m_certified = false;
  bool m_certifiedByMaker = false;
  bool m_badDigest = false;
  uint64_t m_analysisFlags = 0;
  bool m_imageFileDll = false;
  std::u16string m_signatureHash;
  std::array<uint8_t, 16> m_md5{};
};

// WMI and sensor events: the time in seconds and the account of a group
// modification, kept here.
class WmiEnricher final : public EnricherBase {
 public:
  uint32_t GetValue(uint32_t code, IVexoSerializable* value) override {
    // The comma operator copies first and then returns VEXO_OK.
    if (code == kFieldWmiSeconds) return CopyFieldTo(m_seconds, value), VEXO_OK;
    if (std::u16string* text = Text(code)) return CopyFieldTo(*text, value), VEXO_OK;
    return VEXO_E_NOT_CACHED;
  }
  uint32_t SetValue(uint32_t code, IVexoSerializable* value) override {
    if (code == kFieldWmiSeconds) return TakeFieldFrom(m_seconds, value), VEXO_OK;
    if (std::u16string* text = Text(code)) return TakeFieldFrom(*text, value), VEXO_OK;
    return VEXO_E_NOT_CACHED;
  }

 private:
  std::u16string* Text(uint32_t code) {
    switch (code) {
      case kFieldAccountName:
        return &m_name;
      case kFieldAccountDomain:
        return &m_domain;
      case kFieldAccountDomainAndName:
        return &m_domainAndName;
      default:
        return nullptr;
    }
  }

  void Run(HostNotification*, uint32_t, CEventBase& event, PathCanonizer* canonizer) override {
    const uint32_t type = event.OperationType();
    Enrichment e = Begin(&event, canonizer);
    // The timestamp counts 100 ns units, so dividing by 10,000,000 gives seconds, and the offset
    // is then subtracted. For example, 116444736010000000 gives 11644473601 seconds, then 1; any
    // value at or below the offset gives 0.
    const uint64_t fileTime = Read64(event, kFieldWmiTimestamp);
    const uint64_t seconds = fileTime / 10000000;
    m_seconds = seconds > kFileTimeSecondsTo1970 ? seconds - kFileTimeSecondsTo1970 : 0;
    e.TargetPath();
    e.ProcessPath(0, true);
    if (type == kOperationTypeWmiUserGroupModification) {
      ResolveAccount(ReadText(event, kFieldWmiGroupSid));
    } else if (type == kOperationTypeWmiMonitor && Ioa::ReadField<bool>(event, kFieldWmiMonitorFlag, true)) {
      const uint64_t client = Read64(event, kFieldWmiClientProcessId);
      const std::u16string image = ImagePathByPid(client);
      Write(event, kFieldCanonicalTargetPath, image);
      Write(event, kFieldTargetPath, image);
      Write(event, kFieldTargetProcessId, client);
    }
  }

  // The "<unknown>" texts stay when conversion or lookup fails. Names are read into 100-unit
  // buffers, and the converted SID is freed after the lookup.
  void ResolveAccount(const std::u16string& sidText) {
    m_name = kUnknown;
    m_domain = kUnknown;
    m_domainAndName = std::u16string(kUnknown) + u"\\" + kUnknown;
    Os::PSID sid = nullptr;
    if (!Os::ConvertStringSidToSidW(sidText.c_str(), &sid)) return;
    char16_t name[100] = {};
    char16_t domain[100] = {};
    Os::DWORD nameLength = 100;
    Os::DWORD domainLength = 100;
    Os::SID_NAME_USE use{};
    if (Os::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
      m_name = name;
      m_domain = domain;
      m_domainAndName = m_domain + u"\\" + m_name;
    }
    Os::LocalFree(sid);
  }

  uint64_t m_seconds = 0;
  std::u16string m_name;
  std::u16string m_domain;
  std::u16string m_domainAndName;
};

// Each call makes a new object with its single reference adopted.
template <class Enricher>
VexoPtr<IEnrichEvent> Make() {
  return VexoPtr<IEnrichEvent>::Adopt(new Enricher());
}

// An enricher that keeps no fields of its own serves every event of its
// class, on any thread: one object, made on first use.
template <class Enricher>
VexoPtr<IEnrichEvent> Shared() {
  // A function-local static is initialised once even with concurrent first calls, and it keeps its
  // reference for the life of the program.
  static const VexoPtr<IEnrichEvent> shared = Make<Enricher>();
  return shared;
}

}  // namespace

// The view is copied into a string so that the canonizer receives a NUL-terminated text.
std::u16string CanonicalizePath(std::u16string_view path, PathCanonizer* canonizer, uint32_t token) {
  return CanonicalizeText(std::u16string(path), canonizer, token);
}

// AV and WMI enrichers keep fields per event, so each call makes one; a class not listed gets null
// and therefore no enricher level.
VexoPtr<IEnrichEvent> MakeEnricher(EventClass eventClass) {
  switch (eventClass) {
    case EventClass::Amsi:
      return Shared<AmsiEnricher>();
    case EventClass::AntiExploit:
      return Shared<AntiExploitEnricher>();
    case EventClass::Inyector:
      return Shared<InyectorEnricher>();
    case EventClass::AV:
      return Make<AvEnricher>();
    case EventClass::Firewall:
      return Shared<FirewallEnricher>();
    case EventClass::SessionLogin:
      return Shared<SessionLoginEnricher>();
    case EventClass::UrlMD5:
      return Shared<UrlMd5Enricher>();
    case EventClass::Orlenda:
      return Shared<OrlendaEnricher>();
    case EventClass::Mitre:
      return Shared<MitreEnricher>();
    case EventClass::WMI:
      return Make<WmiEnricher>();
  }
  return nullptr;
}

}  // namespace Vexo::IoaController
