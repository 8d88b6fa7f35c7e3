/*
 * Turns a scenario's JSON text into a Scenario value. ParseScenario checks the top-level members,
 * then reads the machine, config items, deliverables, evidence and file analyses, path canonizer
 * entries, installer packages, steps and folder listings. Each reader is handed a place string,
 * built with Member and Element, that names where in the document it is reading. Every error
 * therefore points to a spot such as a step's member. Fail ends parsing, and the readers below
 * rely on it not returning. Byte sources are resolved against the base folder that
 * LoadScenarioFile derives from the file's path.
 */
#include "host/scenario.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "host/folder_listing.h"
#include "host/machine_from_json.h"
#include "host/scenario_json.h"
#include "platform/text/text.h"

namespace Vexo::Host {

namespace {

using namespace ScenarioJson;
using nlohmann::json;

// Pairs a name used in JSON with an enum value, so LookupType can map names onto several enums.
template <class T>
struct NamedType {
  std::string_view name;
  T type;
};

constexpr NamedType<ConfigValueType> kConfigTypes[] = {
    {"bool", ConfigValueType::Bool},     {"uint", ConfigValueType::UInt}, {"int64", ConfigValueType::Int64},
    {"uint64", ConfigValueType::UInt64}, {"text", ConfigValueType::Text}, {"text_list", ConfigValueType::TextList},
};

constexpr NamedType<NotificationValueType> kValueTypes[] = {
    // clang-format off
    {"u8", NotificationValueType::U8},     {"u16", NotificationValueType::U16},   {"u32", NotificationValueType::U32},
    {"u64", NotificationValueType::U64},   {"bool", NotificationValueType::Bool}, {"text", NotificationValueType::Text},
    {"bytes", NotificationValueType::Bytes}, {"i32_list", NotificationValueType::I32List},
    // clang-format on
};

// Scans the table in order and collects the names it has passed for the error text. For example,
// "float" against kConfigTypes fails with "\"float\" is none of bool, uint, int64, uint64, text,
// text_list".
template <class T, size_t N>
T LookupType(const NamedType<T> (&table)[N], const json& value, const std::string& place) {
  const std::string name = ReadNarrowText(value, place);
  std::string known;
  for (const NamedType<T>& row : table) {
    if (row.name == name) return row.type;
    known += known.empty() ? "" : ", ";
    known += row.name;
  }
  // There is no return after this, so Fail must never return.
  Fail(place, "\"" + name + "\" is none of " + known);
}

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

ConfigItem ReadConfigItem(const json& entry, const std::string& place) {
  // RequireObject is given every member the entry may hold. Item, type and value are then required
  // through Require, and scope is optional.
  RequireObject(entry, place, {"scope", "item", "type", "value"});
  ConfigItem item;
  if (const json* scope = Find(entry, "scope")) {
    // With no scope, the ConfigItem's default scope stays.
    item.scope = static_cast<int32_t>(ReadSigned(*scope, Member(place, "scope"), std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
  }
  item.item = static_cast<uint32_t>(ReadUnsigned(Require(entry, "item", place), Member(place, "item"), kMaxU32));
  ConfigValue& value = item.value;
  value.type = LookupType(kConfigTypes, Require(entry, "type", place), Member(place, "type"));
  const json& given = Require(entry, "value", place);
  const std::string valuePlace = Member(place, "value");
  // Every numeric type shares value.number, and the type chosen sets the range. Int64 keeps its
  // bit pattern, so -1 is stored as UINT64_MAX.
  switch (value.type) {
    case ConfigValueType::Bool:
      value.boolean = ReadBool(given, valuePlace);
      break;
    case ConfigValueType::UInt:
      value.number = ReadUnsigned(given, valuePlace, kMaxU32);
      break;
    case ConfigValueType::UInt64:
      value.number = ReadUnsigned(given, valuePlace, UINT64_MAX);
      break;
    case ConfigValueType::Int64:
      value.number = static_cast<uint64_t>(ReadSigned(given, valuePlace, std::numeric_limits<int64_t>::min(),
                                                      std::numeric_limits<int64_t>::max()));
      break;
    case ConfigValueType::Text:
      value.text = ReadText(given, valuePlace);
      break;
    case ConfigValueType::TextList:
      value.texts = ReadTextList(given, valuePlace);
      break;
  }
  return item;
}

NotificationValue ReadNotificationValue(const std::string& name, const json& entry, const std::string& place,
                                        const std::filesystem::path& baseFolder) {
  if (!entry.is_object()) Fail(place, "must be a JSON object such as {\"type\": \"u32\", \"value\": 1}");
  NotificationValue value;
  value.name = Text::Utf8ToUtf16(name);
  value.type = LookupType(kValueTypes, Require(entry, "type", place), Member(place, "type"));
  // ReadByteSource reads Bytes entries and is told that "type" is also allowed. This is why the
  // type-and-value member check below is skipped for them.
  if (value.type == NotificationValueType::Bytes) {
    value.bytes = ReadByteSource(entry, place, baseFolder, {"type"});
    return value;
  }
  RequireObject(entry, place, {"type", "value"});
  const json& given = Require(entry, "value", place);
  const std::string valuePlace = Member(place, "value");
  switch (value.type) {
    case NotificationValueType::U8:
      value.number = ReadUnsigned(given, valuePlace, 0xFF);
      break;
    case NotificationValueType::U16:
      value.number = ReadUnsigned(given, valuePlace, 0xFFFF);
      break;
    case NotificationValueType::U32:
      value.number = ReadUnsigned(given, valuePlace, kMaxU32);
      break;
    case NotificationValueType::U64:
      value.number = ReadUnsigned(given, valuePlace, UINT64_MAX);
      break;
    case NotificationValueType::Bool:
      value.number = ReadBool(given, valuePlace) ? 1 : 0;
      break;
    case NotificationValueType::Text:
      value.text = ReadText(given, valuePlace);
      break;
    case NotificationValueType::Bytes:
      // Never reached, because Bytes returned above. It keeps the switch covering every type.
      break;
    case NotificationValueType::I32List:
      if (!given.is_array()) Fail(valuePlace, "must be a JSON array of numbers");
      for (size_t index = 0; index < given.size(); ++index) {
        // Each element's place carries its index, for example value[2], so a range error names the
        // element.
        const std::string numberPlace = valuePlace + "[" + std::to_string(index) + "]";
        value.numbers.push_back(static_cast<int32_t>(ReadSigned(
            given[index], numberPlace, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
      }
      break;
  }
  return value;
}

// {"kind": 2, "subject": "C:\\...", "values": {"MWClass": {"type": "u32", "value": 30}}}
FileAnalysisAnswer ReadFileAnalysis(const json& entry, const std::string& place,
                                    const std::filesystem::path& baseFolder) {
  RequireObject(entry, place, {"kind", "subject", "values"});
  FileAnalysisAnswer answer;
  answer.kind = static_cast<uint32_t>(ReadUnsigned(Require(entry, "kind", place), Member(place, "kind"), kMaxU32));
  if (const json* subject = Find(entry, "subject")) answer.subject = ReadText(*subject, Member(place, "subject"));
  if (const json* values = Find(entry, "values")) {
    const std::string valuesPlace = Member(place, "values");
    if (!values->is_object()) Fail(valuesPlace, "must be a JSON object of named values");
    // nlohmann::json keeps object members sorted by name, so values are pushed in name order, not
    // document order. For example, {"z":…, "a":…} yields a before z.
    for (const auto& [name, value] : values->items()) {
      if (name.empty()) Fail(valuesPlace, "a value needs a name");
      answer.values.push_back(ReadNotificationValue(name, value, Member(valuesPlace, name), baseFolder));
      // The list value is read in full first, so a malformed list reports its own error before
      // this one.
      if (answer.values.back().type == NotificationValueType::I32List) {
        Fail(Member(valuesPlace, name), "an analysis answer holds no lists");
      }
    }
  }
  return answer;
}

// {"path": "C:\\Windows\\explorer.exe", "canonical": "3|WINDOWS|\\explorer.exe"}
CanonicalPathAnswer ReadCanonicalPath(const json& entry, const std::string& place) {
  RequireObject(entry, place, {"path", "canonical"});
  CanonicalPathAnswer answer;
  answer.path = ReadText(Require(entry, "path", place), Member(place, "path"));
  answer.canonical = ReadText(Require(entry, "canonical", place), Member(place, "canonical"));
  // Both texts are read before either emptiness check, so a type error in canonical is reported
  // before an empty path.
  if (answer.path.empty()) Fail(Member(place, "path"), "must not be empty");
  if (answer.canonical.empty()) Fail(Member(place, "canonical"), "must not be empty");
  return answer;
}

SignatureStep ReadSignatures(const json& body, const std::string& place, const std::filesystem::path& baseFolder) {
  SignatureStep step;
  step.stream = ReadByteSource(body, place, baseFolder, {"kind"});
  // The byte source is read before kind, so its errors come first. Kind is required.
  step.kind = static_cast<uint32_t>(ReadUnsigned(Require(body, "kind", place), Member(place, "kind"), kMaxU32));
  return step;
}

NotificationStep ReadNotification(const json& body, const std::string& place, const std::filesystem::path& baseFolder,
                                  size_t stepNumber) {
  RequireObject(body, place, {"code", "event_id", "values"});
  NotificationStep step;
  step.code = static_cast<uint32_t>(ReadUnsigned(Require(body, "code", place), Member(place, "code"), kMaxU32));
  // With no event_id, the step number is used, which counts from 1. The third step gets event id
  // 3.
  step.eventId = stepNumber;
  if (const json* eventId = Find(body, "event_id")) {
    step.eventId = ReadUnsigned(*eventId, Member(place, "event_id"), UINT64_MAX);
  }
  if (const json* values = Find(body, "values")) {
    const std::string valuesPlace = Member(place, "values");
    if (!values->is_object()) Fail(valuesPlace, "must be a JSON object of named values");
    for (const auto& [name, entry] : values->items()) {
      if (name.empty()) Fail(valuesPlace, "a value needs a name");
      step.values.push_back(ReadNotificationValue(name, entry, Member(valuesPlace, name), baseFolder));
    }
  }
  return step;
}

// StepKindName indexes this table by the action's variant index, so this order must match the
// order of ScenarioStep's action alternatives.
constexpr std::string_view kStepKinds[] = {"signatures",  "notification", "config_change", "advance_ms", "report",
                                           "alert_reply", "restart",      "file_use",      "decorate"};

constexpr std::string_view kReportExports[] = {"OLCtrlReport555", "OLCtrlReport556", "OLCtrlReport1100"};

// {"export": "OLCtrlReport556", "uid": 41, "a": "text", "n": 1}
ReportStep ReadReport(const json& body, const std::string& place) {
  RequireObject(body, place, {"export", "a", "b", "c", "d", "n", "uid"});
  ReportStep step;
  const std::string exportPlace = Member(place, "export");
  step.exportName = ReadNarrowText(Require(body, "export", place), exportPlace);
  // Only these three export names are accepted, compared exactly.
  if (std::find(std::begin(kReportExports), std::end(kReportExports), step.exportName) == std::end(kReportExports)) {
    Fail(exportPlace, "must be OLCtrlReport555, OLCtrlReport556 or OLCtrlReport1100");
  }
  // Each optional text is read through a pointer to its field, so a, b, c and d share one loop.
  for (const auto& [name, text] :
       {std::pair{"a", &step.a}, std::pair{"b", &step.b}, std::pair{"c", &step.c}, std::pair{"d", &step.d}}) {
    if (const json* value = Find(body, name)) *text = ReadText(*value, Member(place, name));
  }
  if (const json* n = Find(body, "n")) step.n = static_cast<uint32_t>(ReadUnsigned(*n, Member(place, "n"), UINT32_MAX));
  // n is cut to 32 bits, while uid keeps the full 64-bit range.
  if (const json* uid = Find(body, "uid")) step.uid = ReadUnsigned(*uid, Member(place, "uid"), UINT64_MAX);
  return step;
}

// {"code": "0x01012001", "values": {"Response": {"type": "u32", "value": 4}}}
// {"process": 3100, "path": "C:\\...", "md5": "0123...ef"}
FileUseStep ReadFileUse(const json& body, const std::string& place) {
  RequireObject(body, place, {"process", "path", "md5"});
  FileUseStep step;
  // process is required and must fit in 32 bits. path is required too.
  step.processId =
      static_cast<uint32_t>(ReadUnsigned(Require(body, "process", place), Member(place, "process"), kMaxU32));
  step.path = ReadText(Require(body, "path", place), Member(place, "path"));
  if (const json* md5 = Find(body, "md5")) {
    const std::string md5Place = Member(place, "md5");
    const std::vector<uint8_t> bytes = ParseHex(ReadNarrowText(*md5, md5Place), md5Place);
    // The parsed bytes must fill step.md5 exactly. md5Known records that an md5 was given, so an
    // absent md5 is not mistaken for an all-zero one.
    if (bytes.size() != step.md5.size()) Fail(md5Place, "must be 32 hexadecimal digits");
    std::copy(bytes.begin(), bytes.end(), step.md5.begin());
    step.md5Known = true;
  }
  return step;
}

// {"code": "0x1103003A", "event_id": 7, "values": {...}, "first": "text",
// "second": "text", "flag": true}: the event's notification as in a
// notification step, with the two texts and the flag.
DecorateStep ReadDecorate(const json& body, const std::string& place, const std::filesystem::path& baseFolder,
                          size_t stepNumber) {
  RequireObject(body, place, {"code", "event_id", "values", "first", "second", "flag"});
  DecorateStep step;
  json event = body;
  // The copy drops the decorate-only members, so ReadNotification's member check sees only code,
  // event_id and values while keeping the same place.
  for (const char* own : {"first", "second", "flag"}) event.erase(own);
  step.event = ReadNotification(event, place, baseFolder, stepNumber);
  if (const json* first = Find(body, "first")) step.first = ReadText(*first, Member(place, "first"));
  if (const json* second = Find(body, "second")) step.second = ReadText(*second, Member(place, "second"));
  // Each of first, second and flag is optional and keeps the DecorateStep default when absent.
  if (const json* flag = Find(body, "flag")) step.flag = ReadBool(*flag, Member(place, "flag"));
  return step;
}

AlertReplyStep ReadAlertReply(const json& body, const std::string& place, const std::filesystem::path& baseFolder) {
  RequireObject(body, place, {"code", "values"});
  AlertReplyStep step;
  step.code = static_cast<uint32_t>(ReadUnsigned(Require(body, "code", place), Member(place, "code"), kMaxU32));
  if (const json* values = Find(body, "values")) {
    const std::string valuesPlace = Member(place, "values");
    if (!values->is_object()) Fail(valuesPlace, "must be a JSON object of named values");
    for (const auto& [name, entry] : values->items()) {
      // Same value reading as a notification step. An alert reply has no event id, and only code
      // is required.
      if (name.empty()) Fail(valuesPlace, "a value needs a name");
      step.values.push_back(ReadNotificationValue(name, entry, Member(valuesPlace, name), baseFolder));
    }
  }
  return step;
}

ScenarioStep ReadStep(const json& entry, size_t stepNumber, const std::filesystem::path& baseFolder) {
  const std::string number = "step " + std::to_string(stepNumber);
  if (!entry.is_object()) {
    Fail(number,
         "must be a JSON object with one of signatures, notification, config_change, advance_ms, report, alert_reply, "
         "restart, file_use, decorate");
  }

  std::string_view kind;
  for (std::string_view candidate : kStepKinds) {
    // Every kind is checked, so exactly one must appear. For example, an entry with both restart
    // and report fails with "has both \"report\" and \"restart\"", because report comes first in
    // kStepKinds.
    if (Find(entry, candidate) == nullptr) continue;
    if (!kind.empty()) Fail(number, "has both \"" + std::string(kind) + "\" and \"" + std::string(candidate) + "\"");
    kind = candidate;
  }
  if (kind.empty()) {
    Fail(number,
         "has none of signatures, notification, config_change, advance_ms, report, alert_reply, restart, "
         "file_use, decorate");
  }
  const std::string place = number + " (" + std::string(kind) + ")";
  // Besides its kind, a step may hold only an optional note.
  RequireObject(entry, place, {kind, "note"});

  ScenarioStep step;
  if (const json* note = Find(entry, "note")) step.note = ReadNarrowText(*note, Member(place, "note"));
  const json& body = entry.at(kind);
  if (kind == "signatures") {
    step.action = ReadSignatures(body, place, baseFolder);
  } else if (kind == "notification") {
    step.action = ReadNotification(body, place, baseFolder, stepNumber);
  } else if (kind == "config_change") {
    step.action = ConfigChangeStep{ReadConfigItem(body, place)};
  } else if (kind == "advance_ms") {
    // An advance_ms body is a bare number of at most UINT32_MAX.
    step.action = AdvanceStep{ReadUnsigned(body, place, UINT32_MAX)};
  } else if (kind == "report") {
    step.action = ReadReport(body, place);
  } else if (kind == "alert_reply") {
    step.action = ReadAlertReply(body, place, baseFolder);
  } else if (kind == "restart") {
    // A restart must be written as true. false is rejected rather than ignored.
    if (!ReadBool(body, place)) Fail(place, "must be true");
    step.action = RestartStep{};
  } else if (kind == "file_use") {
    step.action = ReadFileUse(body, place);
  } else {
    // Decorate is the only kind left once all the others are ruled out.
    step.action = ReadDecorate(body, place, baseFolder, stepNumber);
  }
  return step;
}

constexpr NamedType<EvidenceAnalysisScript::Timing> kAnswerTimings[] = {
    {"at_once", EvidenceAnalysisScript::Timing::AtOnce},
    {"late", EvidenceAnalysisScript::Timing::Late},
    {"never", EvidenceAnalysisScript::Timing::Never},
};

// {"subject": "...", "answer": "late", "after_ms": 1500, "results": [{"verdicts":
// [{"action": 6, "result": 1}], "analysed_item": true}], "ended": true,
// "refuse_start": false}
std::pair<std::u16string, EvidenceAnalysisScript> ReadEvidenceAnalysis(const json& entry, const std::string& place) {
  RequireObject(entry, place, {"subject", "answer", "after_ms", "results", "ended", "refuse_start"});
  std::pair<std::u16string, EvidenceAnalysisScript> scripted;
  EvidenceAnalysisScript& script = scripted.second;
  if (const json* subject = Find(entry, "subject")) scripted.first = ReadText(*subject, Member(place, "subject"));
  if (const json* answer = Find(entry, "answer")) {
    script.timing = LookupType(kAnswerTimings, *answer, Member(place, "answer"));
  }
  if (const json* after = Find(entry, "after_ms")) {
    // This is checked after answer is read, so member order in the JSON does not matter. With no
    // answer, after_ms passes only if the default timing is Late.
    if (script.timing != EvidenceAnalysisScript::Timing::Late) Fail(Member(place, "after_ms"), "only with \"late\"");
    script.lateMs =
        static_cast<uint32_t>(ReadUnsigned(*after, Member(place, "after_ms"), std::numeric_limits<uint32_t>::max()));
  }
  if (const json* results = Find(entry, "results")) {
    const std::string resultsPlace = Member(place, "results");
    RequireArray(*results, resultsPlace);
    for (size_t index = 0; index < results->size(); ++index) {
      const std::string resultPlace = Element(resultsPlace, index);
      const json& result = (*results)[index];
      RequireObject(result, resultPlace, {"verdicts", "analysed_item"});
      EvidenceResultScript scriptedResult;
      if (const json* item = Find(result, "analysed_item")) {
        scriptedResult.analysedItem = ReadBool(*item, Member(resultPlace, "analysed_item"));
      }
      if (const json* verdicts = Find(result, "verdicts")) {
        const std::string verdictsPlace = Member(resultPlace, "verdicts");
        RequireArray(*verdicts, verdictsPlace);
        for (size_t v = 0; v < verdicts->size(); ++v) {
          const std::string verdictPlace = Element(verdictsPlace, v);
          const json& verdict = (*verdicts)[v];
          // Each verdict needs an action, and its result is optional.
          RequireObject(verdict, verdictPlace, {"action", "result"});
          ScriptedVerdict scriptedVerdict;
          scriptedVerdict.action = static_cast<uint32_t>(ReadUnsigned(Require(verdict, "action", verdictPlace),
                                                                      Member(verdictPlace, "action"), UINT32_MAX));
          if (const json* value = Find(verdict, "result")) {
            scriptedVerdict.result =
                static_cast<uint32_t>(ReadUnsigned(*value, Member(verdictPlace, "result"), UINT32_MAX));
          }
          scriptedResult.verdicts.push_back(scriptedVerdict);
        }
      }
      // Results keep their array order, and each result keeps its verdicts in order.
      script.results.push_back(std::move(scriptedResult));
    }
  }
  if (const json* ended = Find(entry, "ended")) script.reportEnded = ReadBool(*ended, Member(place, "ended"));
  if (const json* refuse = Find(entry, "refuse_start")) {
    script.refuseStart = ReadBool(*refuse, Member(place, "refuse_start"));
  }
  return scripted;
}

}  // namespace

// Relies on kStepKinds matching the order of the action variant's alternatives.
std::string_view StepKindName(const ScenarioStep& step) { return kStepKinds[step.action.index()]; }

Scenario ParseScenario(std::string_view jsonText, const std::filesystem::path& baseFolder) {
  const json document = ParseDocument(jsonText);
  RequireObject(document, "scenario",
                {"description", "machine", "config", "deliverables", "file_analyses", "evidence_analyses",
                 "path_canonizer", "installer_packages", "steps", "list_folders"});

  Scenario scenario;
  // The description is read only to check that it is text. Its value is discarded.
  if (const json* description = Find(document, "description")) ReadNarrowText(*description, "description");
  if (const json* machine = Find(document, "machine")) {
    scenario.machineExtras = ReadMachineExtras(*machine, "machine");
    // Extras are read from the machine object. A copy without the extra members is then passed to
    // MachineFromJson, so it sees only the model. A non-object is passed on unchanged, and
    // MachineFromJson reports it.
    json model = *machine;
    if (model.is_object()) {
      for (const char* extra : kMachineExtraMembers) model.erase(extra);
    }
    scenario.machine = MachineFromJson(model, "machine");
  }

  if (const json* config = Find(document, "config")) {
    RequireArray(*config, "config");
    for (size_t index = 0; index < config->size(); ++index) {
      scenario.config.push_back(ReadConfigItem((*config)[index], Element("config", index)));
    }
  }

  if (const json* deliverables = Find(document, "deliverables")) {
    RequireArray(*deliverables, "deliverables");
    for (size_t index = 0; index < deliverables->size(); ++index) {
      const std::string place = Element("deliverables", index);
      std::string name = ReadNarrowText((*deliverables)[index], place);
      // Only the controller names and plugin names are accepted.
      if (name != kIoaControllerName && name != kOlControllerName && !IsPluginName(name)) {
        Fail(place, "\"" + name +
                        "\" is not a deliverable the host drives (known: KVXIOAPLG, KVXOLCtrl, KVANModOL, QVHSPlug)");
      }
      // Compares with each earlier name, so a repeat fails at its second position.
      for (const std::string& earlier : scenario.deliverables) {
        if (earlier == name) Fail(place, "\"" + name + "\" is named twice");
      }
      scenario.deliverables.push_back(std::move(name));
    }
  } else {
    // With no deliverables member, only the IOA controller is driven. An empty array drives none.
    scenario.deliverables.emplace_back(kIoaControllerName);
  }

  if (const json* analyses = Find(document, "evidence_analyses")) {
    RequireArray(*analyses, "evidence_analyses");
    for (size_t index = 0; index < analyses->size(); ++index) {
      scenario.evidenceAnalyses.push_back(ReadEvidenceAnalysis((*analyses)[index],
                                                               Element("evidence_analyses", index)));
    }
  }

  if (const json* analyses = Find(document, "file_analyses")) {
    RequireArray(*analyses, "file_analyses");
    for (size_t index = 0; index < analyses->size(); ++index) {
      scenario.fileAnalyses.push_back(ReadFileAnalysis((*analyses)[index], Element("file_analyses", index),
                                                       baseFolder));
    }
  }

  if (const json* paths = Find(document, "path_canonizer")) {
    RequireArray(*paths, "path_canonizer");
    for (size_t index = 0; index < paths->size(); ++index) {
      scenario.canonicalPaths.push_back(ReadCanonicalPath((*paths)[index], Element("path_canonizer", index)));
    }
  }

  if (const json* packages = Find(document, "installer_packages")) {
    RequireArray(*packages, "installer_packages");
    for (size_t index = 0; index < packages->size(); ++index) {
      scenario.installerPackages.push_back(ReadText((*packages)[index], Element("installer_packages", index)));
    }
  }

  // steps is required and must be an array. Steps are numbered from 1 for places and default event
  // ids.
  const json& steps = RequireArray(Require(document, "steps", "scenario"), "steps");
  for (size_t index = 0; index < steps.size(); ++index) {
    scenario.steps.push_back(ReadStep(steps[index], index + 1, baseFolder));
  }
  if (const json* folders = Find(document, "list_folders")) scenario.listFolders = ReadListFolders(*folders);
  return scenario;
}

Scenario LoadScenarioFile(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadRegularFile(path, "scenario");
  // The text views the file's bytes without copying. bytes outlives ParseScenario, which returns a
  // Scenario built from its own copies.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Byte sources are resolved against the file's folder. A bare name such as "scen.json" uses ".",
  // and "cases/a.json" uses "cases".
  return ParseScenario(text, path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

}  // namespace Vexo::Host
