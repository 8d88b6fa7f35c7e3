#include "ioa/controller/tests/controller_test_support.h"

#include "hostapi/signature_update.h"
#include "ioa/controller/guid_text.h"

namespace Vexo::IoaController::Testing {

namespace {

using Ioa::Testing::StreamWriter;

// Rule-field rows and words of the engine's stream (see its test helpers).
constexpr uint32_t kRowOperation = 0;    // computed: the operation class
constexpr uint32_t kRowCommandLine = 1;  // text, event field 10
constexpr uint32_t kParamNumber = 0;
constexpr uint32_t kParamText = 4;
constexpr uint32_t kWordEquals = 0x00;
constexpr uint32_t kWordContains = 0x03;
constexpr uint32_t kClassCreateProcess = 0;

constexpr uint32_t kItemIoaEnabled = 0x01016002;
constexpr uint32_t kItemAccountId = 0x01012001;
constexpr uint32_t kItemRuleSwitchR15 = 0x04009079;

}  // namespace

// The header is 32 bytes: type and id take four bytes each, then process id, thread id and the
// header value take eight each, in that order.
OlEventBuilder::OlEventBuilder(uint32_t operationType, uint32_t operationId, uint64_t processId, uint64_t threadId,
                               uint64_t headerValue) {
  Put(operationType, 4);
  Put(operationId, 4);
  Put(processId, 8);
  Put(threadId, 8);
  Put(headerValue, 8);
}

// Appends the low `size` bytes of the value, least significant first; for example, Put(0x0102, 4)
// appends 02 01 00 00.
void OlEventBuilder::Put(uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The item number is written as 0xF0000000 plus the number, so item 0x0E becomes 0xF000000E, and a
// zero word follows it; the length is written as given, whatever data comes after.
OlEventBuilder& OlEventBuilder::ItemHeader(uint32_t item, uint32_t length) {
  Put(length, 4);
  Put(0xF0000000u + item, 4);
  Put(0, 4);
  return *this;
}

OlEventBuilder& OlEventBuilder::Bytes(uint32_t item, const std::vector<uint8_t>& data) {
  ItemHeader(item, static_cast<uint32_t>(data.size()));
  m_bytes.insert(m_bytes.end(), data.begin(), data.end());
  return *this;
}

// Each UTF-16 unit goes low byte first, and a two-byte NUL follows, so u"ab" gives six bytes and a
// length of 6 in the item header.
OlEventBuilder& OlEventBuilder::Text(uint32_t item, std::u16string_view text) {
  std::vector<uint8_t> data;
  for (char16_t unit : text) {
    data.push_back(static_cast<uint8_t>(unit));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return Bytes(item, data);
}

OlEventBuilder& OlEventBuilder::Number16(uint32_t item, uint16_t value) {
  return Bytes(item, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

OlEventBuilder& OlEventBuilder::Number32(uint32_t item, uint32_t value) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return Bytes(item, data);
}

OlEventBuilder& OlEventBuilder::Number64(uint32_t item, uint64_t value) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return Bytes(item, data);
}

// The parent is the record's acting process, with thread id 1; the image and target paths are
// fixed, and only the child id and the command line vary.
std::vector<uint8_t> ProcessCreationRecord(uint64_t parent, uint64_t child, std::u16string_view commandLine) {
  return OlEventBuilder(kOperationTypeCreateProcess, kOperationIdProcessCreate, parent, 1)
      .Text(kItemImagePath, u"C:\\Windows\\explorer.exe")
      .Text(kItemTargetPath, u"C:\\Windows\\System32\\cmd.exe")
      .Number64(kItemTargetProcessId, child)
      .Text(kItemCommandLine, commandLine)
      .Record();
}

StreamWriter CommandLineRules(std::initializer_list<std::pair<uint8_t, std::u16string_view>> rules, uint32_t version) {
  StreamWriter stream;
  stream.VersionRecord(version);
  // Condition 1, which every rule shares, matches the operation class of a process creation.
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber,
                         StreamWriter().Varint(kClassCreateProcess));
  // Rule conditions are numbered from 2 on, so the first pair's rule reads "1&2" and the second's
  // "1&3".
  uint32_t condition = 2;
  for (const auto& [number, text] : rules) {
    stream.ConditionRecord(condition, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText,
                           StreamWriter().WString(text));
    const std::string expression = "1&" + std::to_string(condition);
    // Each rule reports with the id made from its number and outputs the command-line row.
    stream.RuleRecord(expression,
                      Ioa::Testing::WriteReportAction(MakeRuleId(number), {StreamWriter().Field(kRowCommandLine)}));
    ++condition;
  }
  stream.EndRecord();
  return stream;
}

std::u16string RuleIdText(uint8_t number) { return FormatGuidText(MakeRuleId(number)); }

// ---- the loaded library ----------------------------------------------------------------

LoadedController::LoadedController() : m_host(std::make_unique<Host::StandInHost>()) {
  // A failed load throws with the loader's error text, so no test runs against a null library.
  std::string error;
  m_library = Host::IoaControllerLibrary::Load(KVXIOAPLG_PATH, &error);
  if (m_library == nullptr) throw std::runtime_error("cannot load the library: " + error);
  StageDefaultItems();
}

// Finalises only after a successful initialise; the library is unloaded before the host it was
// given is destroyed.
LoadedController::~LoadedController() {
  if (m_initialized) PreStopAndFinalize();
  m_library.reset();
  m_host.reset();
}

IConfigurable* LoadedController::Store() const { return static_cast<IConfigTransport*>(&m_host->Config()); }

void LoadedController::StageDefaultItems() {
  m_host->Config().SetBool(0, kItemIoaEnabled, true);
  m_host->Config().SetText(0, kItemAccountId, u"account-1");
  m_host->Config().SetBool(0, kItemRuleSwitchR15, true);
}

uint32_t LoadedController::Initialize() { return Initialize(m_host->Interface()); }

// m_initialized follows the last result, so a failed initialise leaves nothing for the destructor
// to finalise.
uint32_t LoadedController::Initialize(IVexoInterface* hostInterface) {
  const uint32_t result = Exports().CtrlInitialize(hostInterface, Store());
  m_initialized = Succeeded(result);
  return result;
}

// ASSERT_EQ returns from Start on failure, so CtrlOnServiceInitEnd reaches only an initialised
// library.
void LoadedController::Start() {
  ASSERT_EQ(Initialize(), 0u);
  Exports().CtrlOnServiceInitEnd();
}

// Pre-stop goes before finalise; the flag is cleared even when finalise fails, so the destructor
// does not finalise again.
void LoadedController::PreStopAndFinalize() {
  Exports().CtrlOnServicePreStop();
  EXPECT_EQ(Exports().CtrlFinalize(), 0u);
  m_initialized = false;
}

uint32_t LoadedController::UpdateSignatures(const StreamWriter& stream, uint32_t kind) {
  // The field describes the stream's bytes in place; it is passed by address and lives only for
  // the call.
  const HostValueField data = MakeSignatureData(stream.Bytes().data(), static_cast<uint32_t>(stream.Size()));
  return Exports().CtrlUpdateSigFile(kind, &data);
}

VexoPtr<Host::NotificationObject> LoadedController::MakeNotification(uint32_t code, uint64_t eventId,
                                                                     const std::vector<uint8_t>& record) {
  VexoPtr<Host::NotificationObject> notification = Host::NotificationObject::Make(code, m_host->SharedLog());
  notification->SetEventId(eventId);
  // An empty record leaves the notification without an "OLEvent" item.
  if (!record.empty()) notification->SetBytes(u"OLEvent", record);
  // The host keeps what it delivers, to hand it out again by event id.
  m_host->Objects().Keep(eventId, notification.get());
  return notification;
}

uint32_t LoadedController::Deliver(Host::NotificationObject* notification) {
  return Exports().CtrlProcessNotification(notification);
}

}  // namespace Vexo::IoaController::Testing
