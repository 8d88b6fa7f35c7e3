// Helpers of the IOA controller's tests: behaviour records written field by
// field, signature streams of small rule sets, and the library loaded
// through the host's loader with a stand-in host around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_ptr.h"
#include "host/deliverable_loader.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "ioa/engine/tests/stream_writer.h"

namespace Vexo::IoaController::Testing {

// Notification codes and operations the tests use.
inline constexpr uint32_t kBehaviourNotification = 0x200014;

// Item numbers of the behaviour record.
inline constexpr uint32_t kItemImagePath = 0x00;
inline constexpr uint32_t kItemTargetPath = 0x03;
inline constexpr uint32_t kItemTargetProcessId = 0x04;
inline constexpr uint32_t kItemCommandLine = 0x0E;

// Writes an "OLEvent" record: the header, then items {length, 0xF0000000 +
// number, 0, data}.
class OlEventBuilder {
 public:
  OlEventBuilder(uint32_t operationType, uint32_t operationId, uint64_t processId, uint64_t threadId = 0,
                 uint64_t headerValue = 0);

  OlEventBuilder& Text(uint32_t item, std::u16string_view text);  // with its NUL
  OlEventBuilder& Number16(uint32_t item, uint16_t value);
  OlEventBuilder& Number32(uint32_t item, uint32_t value);
  OlEventBuilder& Number64(uint32_t item, uint64_t value);
  OlEventBuilder& Bytes(uint32_t item, const std::vector<uint8_t>& data);
  // An item header announcing `length` bytes, whatever follows.
  OlEventBuilder& ItemHeader(uint32_t item, uint32_t length);

  const std::vector<uint8_t>& Record() const { return m_bytes; }

 private:
  void Put(uint64_t value, size_t size);

  std::vector<uint8_t> m_bytes;
};

// A process creation by `parent` of `child` with a command line.
std::vector<uint8_t> ProcessCreationRecord(uint64_t parent, uint64_t child, std::u16string_view commandLine);

// A rule id whose first byte is `number` (the engine test writer's form).
using Ioa::Testing::MakeRuleId;

// A rule stream of `version`: one rule per (rule number, text), reporting a
// process creation whose command line contains the text, with the command
// line as an output.
Ioa::Testing::StreamWriter CommandLineRules(std::initializer_list<std::pair<uint8_t, std::u16string_view>> rules,
                                            uint32_t version);

// The library opened by file name with a stand-in host; the host's items
// make it enabled unless a test changes them before Initialize. A test that
// initialised it and did not finalise it gets both done at the end.
class LoadedController {
 public:
  LoadedController();
  ~LoadedController();

  const Host::IoaControllerExports& Exports() const { return m_library->Exports(); }
  Host::StandInHost& Host() { return *m_host; }
  IConfigurable* Store() const;

  // Items 0x01016002 (true) and 0x01012001 (an account id), and the rule
  // switch of agents below 03.20.00.0000 (0x04009079, true) so that report
  // rules of either rule type report.
  void StageDefaultItems();
  // CtrlInitialize with the stand-in's host interface, or another one.
  uint32_t Initialize();
  uint32_t Initialize(IVexoInterface* hostInterface);
  // Initialize and CtrlOnServiceInitEnd.
  void Start();
  void PreStopAndFinalize();
  // The test finalised the library itself.
  void Finalized() { m_initialized = false; }

  // CtrlUpdateSigFile with the stream's bytes described as the host does.
  uint32_t UpdateSignatures(const Ioa::Testing::StreamWriter& stream, uint32_t kind = 2020);

  // A notification of `code` with `eventId` and, when given, the record.
  VexoPtr<Host::NotificationObject> MakeNotification(uint32_t code, uint64_t eventId,
                                                     const std::vector<uint8_t>& record = {});
  uint32_t Deliver(Host::NotificationObject* notification);

 private:
  std::unique_ptr<Host::StandInHost> m_host;
  std::unique_ptr<Host::IoaControllerLibrary> m_library;
  bool m_initialized = false;
};

// The text of an id whose first byte is `number`.
std::u16string RuleIdText(uint8_t number);

}  // namespace Vexo::IoaController::Testing
