/*
 * Tests the trace layer. It checks how each kind of TraceArg value is shown, how "{}" places are
 * filled, and how VEXO_TRACE setting text is parsed. It also checks a provider's starting state
 * from the environment, filtering by flag and level, a record's contents and line form, and
 * tracing from several threads. CapturedTrace installs a sink that copies every record, and
 * ScopedEnvironment sets the variable before a provider is constructed, because the provider reads
 * it only then.
 */
#include "platform/os/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/trace_arg.h"

namespace Vexo::Os {
namespace {

// Collects what providers send while it lives, then puts back the sink that
// was in place.
class CapturedTrace {
 public:
  // The sink captures this, so the object must stay where it is until the destructor puts the
  // previous sink back. Send builds each record from a local string, so the module and text are
  // copied into owned strings before the call returns.
  CapturedTrace() {
    m_previous = SetTraceSink([this](const TraceRecord& record) {
      m_records.push_back({std::string(record.module), record.number, record.flag, record.level,
                           std::string(record.text)});
    });
  }
  ~CapturedTrace() { SetTraceSink(std::move(m_previous)); }

  struct Record {
    std::string module;
    uint32_t number;
    uint32_t flag;
    uint32_t level;
    std::string text;
  };
  const std::vector<Record>& Records() const { return m_records; }

 private:
  TraceSink m_previous;
  std::vector<Record> m_records;  // written under the trace sink's lock
};

// Sets or clears an environment variable for a scope.
class ScopedEnvironment {
 public:
  // The old value is copied first, because setenv may overwrite the string that getenv returned. A
  // null value unsets the variable instead.
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
      m_old = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }

 private:
  // Keeps the caller's pointer, not a copy, so the name must outlive the object; the tests pass
  // literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

// Wraps the initializer list in a span. The list lives until the end of the full expression, which
// covers the whole formatting call.
std::string Format(std::string_view format, std::initializer_list<TraceArg> args) {
  return FormatTraceMessage(format, std::span<const TraceArg>(args.begin(), args.size()));
}

// Hex pads to at least eight digits (0x1F shows as 0x0000001F) but shows wider values in full.
// Wide text comes out as UTF-8, with a lone surrogate replaced. A null text pointer shows as NULL,
// empty text shows as <NULL>, and a null void pointer shows as 0x followed by two zeros per byte.
TEST(TraceArgTest, EachKindOfValueShowsItself) {
  const char* nullText = nullptr;
  const char16_t* nullWide = nullptr;
  const std::string empty;
  const std::u16string emptyWide;
  const int object = 0;
  struct Case {
    std::string shown;
    std::string expected;
  };
  const Case cases[] = {
      {Format("{}", {-42}), "-42"},
      {Format("{}", {uint64_t{18'446'744'073'709'551'615u}}), "18446744073709551615"},
      {Format("{}", {int8_t{-128}}), "-128"},
      {Format("{}", {Hex(0x80000109)}), "0x80000109"},
      {Format("{}", {Hex(0x1F)}), "0x0000001F"},
      {Format("{}", {Hex(0x123456789A)}), "0x123456789A"},
      {Format("{}", {"plain"}), "plain"},
      {Format("{}", {std::string("owned")}), "owned"},
      {Format("{}", {u"C:\\Users\\J\u00f6rg \U0001F600"}), "C:\\Users\\J\xc3\xb6rg \xf0\x9f\x98\x80"},
      {Format("{}", {std::u16string_view(u"a\xD800z", 3)}), "a\xef\xbf\xbdz"},  // lone surrogate
      {Format("{}", {nullText}), "NULL"},
      {Format("{}", {nullWide}), "NULL"},
      {Format("{}", {nullptr}), "NULL"},
      {Format("{}", {""}), "<NULL>"},
      {Format("{}", {empty}), "<NULL>"},
      {Format("{}", {u""}), "<NULL>"},
      {Format("{}", {emptyWide}), "<NULL>"},
      {Format("{}", {static_cast<const void*>(nullptr)}), "0x" + std::string(2 * sizeof(void*), '0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, c.expected);
  }
  // A real pointer's value differs from run to run, so only its form is checked: 2 + 2 * 8 = 18
  // characters on a 64-bit build.
  const std::string pointer = Format("{}", {&object});
  EXPECT_EQ(pointer.size(), 2 + 2 * sizeof(void*));
  EXPECT_EQ(pointer.substr(0, 2), "0x");
}

// Places are taken from left to right. A place with no argument left stays "{}", arguments past
// the last place are dropped, and a lone "{" is copied as text.
TEST(TraceArgTest, PlacesAreFilledInOrder) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  const Case cases[] = {
      // clang-format off
      {Format("no places", {}), "no places"},
      {Format("{} of {} ({})", {1, 2, "x"}), "1 of 2 (x)"},
      {Format("{}{}", {"a", "b"}), "ab"},
      {Format("{} and {}", {7}), "7 and {}"},      // a place without an argument
      {Format("only {}", {1, 2, 3}), "only 1"},    // arguments left over
      {Format("{", {1}), "{"},
      {Format("", {}), ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, c.expected);
  }
}

// The level is one to three decimal digits, at most 255, with no sign or space. An optional colon
// adds hex flags: one to eight digits in either case, with an optional 0x. Without a colon, all
// flags are on. "4:0x" fails because the prefix is stripped only when a digit follows it, so the
// 'x' is read as a digit.
TEST(TraceSettingTest, ParsesLevelAndFlags) {
  struct Case {
    const char* text;
    std::optional<TraceSetting> expected;
  };
  const Case cases[] = {
      {"4", TraceSetting{4, kTraceAllFlags}},
      {"5:3", TraceSetting{5, 0x3}},
      {"2:0x1F", TraceSetting{2, 0x1F}},
      {"3:FFFFFFFF", TraceSetting{3, 0xFFFFFFFF}},
      {"0", TraceSetting{0, kTraceAllFlags}},
      {"255:a", TraceSetting{255, 0xA}},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"-1", std::nullopt},
      {" 4", std::nullopt},
      {"256", std::nullopt},
      {"4:", std::nullopt},
      {"4:0x", std::nullopt},
      {"4:zz", std::nullopt},
      {"4:123456789", std::nullopt},
      {"4:1:2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTraceSetting(c.text), c.expected) << '"' << c.text << '"';
  }
}

// An unset or malformed value leaves the provider off, even for errors. "3:0x2" admits warnings
// and errors on flag 0x2, but not information, and no level on flag 0x1.
TEST(TraceProviderTest, EnvironmentDecidesTheStartingState) {
  {
    ScopedEnvironment unset("VEXO_TRACE", nullptr);
    TraceProvider provider("Module");
    EXPECT_FALSE(provider.IsEnabled(kTraceAllFlags, kTraceLevelError));
  }
  {
    ScopedEnvironment malformed("VEXO_TRACE", "verbose");
    TraceProvider provider("Module");
    EXPECT_FALSE(provider.IsEnabled(kTraceAllFlags, kTraceLevelError));
  }
  {
    ScopedEnvironment set("VEXO_TRACE", "3:0x2");
    TraceProvider provider("Module");
    EXPECT_TRUE(provider.IsEnabled(0x2, kTraceLevelWarning));
    EXPECT_TRUE(provider.IsEnabled(0x2, kTraceLevelError));
    EXPECT_FALSE(provider.IsEnabled(0x2, kTraceLevelInformation));
    EXPECT_FALSE(provider.IsEnabled(0x1, kTraceLevelError));
  }
}

// A message is sent when its flag is among the enabled flags and its level is no higher than the
// enabled level. An enabled level of 0 sends nothing.
TEST(TraceProviderTest, SendsOnlyForAnEnabledFlagAtOrBelowTheLevel) {
  struct Case {
    uint32_t enabledLevel;
    uint32_t enabledFlags;
    uint32_t flag;
    uint32_t level;
    bool sent;
  };
  const Case cases[] = {
      {kTraceLevelInformation, 0x1, 0x1, kTraceLevelInformation, true},
      {kTraceLevelInformation, 0x1, 0x1, kTraceLevelError, true},
      {kTraceLevelInformation, 0x1, 0x1, kTraceLevelVerbose, false},
      {kTraceLevelVerbose, 0x6, 0x4, kTraceLevelVerbose, true},
      {kTraceLevelVerbose, 0x6, 0x1, kTraceLevelError, false},
      {kTraceLevelVerbose, kTraceAllFlags, 0x80000000, kTraceLevelVerbose, true},
      {kTraceLevelError, kTraceAllFlags, 0x1, kTraceLevelWarning, false},
      {0, kTraceAllFlags, 0x1, kTraceLevelError, false},
  };
  for (const Case& c : cases) {
    // A fresh capture and provider for each row keep counts from carrying over. Enable replaces
    // whatever VEXO_TRACE gave the provider.
    CapturedTrace trace;
    TraceProvider provider("Module");
    provider.Enable(c.enabledLevel, c.enabledFlags);
    provider.Message(c.flag, c.level, 7, "message");
    EXPECT_EQ(trace.Records().size(), c.sent ? 1u : 0u)
        << "enabled " << c.enabledLevel << "/" << c.enabledFlags << ", message " << c.level << "/" << c.flag;
  }
}

TEST(TraceProviderTest, MessageCarriesItsNumberAndText) {
  CapturedTrace trace;
  TraceProvider provider("Watcher");
  provider.Enable(kTraceLevelVerbose, kTraceAllFlags);
  const char16_t* noPath = nullptr;
  // The null wide path shows as NULL and the empty wide text as <NULL>. After Disable, even an
  // error is not sent.
  provider.Message(0x4, kTraceLevelWarning, 42, "open {} failed: {} (user {})", noPath, Hex(0x80000105), u"");
  provider.Disable();
  provider.Message(0x4, kTraceLevelError, 43, "not sent");

  ASSERT_EQ(trace.Records().size(), 1u);
  const CapturedTrace::Record& record = trace.Records()[0];
  EXPECT_EQ(record.module, "Watcher");
  EXPECT_EQ(record.number, 42u);
  EXPECT_EQ(record.flag, 0x4u);
  EXPECT_EQ(record.level, kTraceLevelWarning);
  EXPECT_EQ(record.text, "open NULL failed: 0x80000105 (user <NULL>)");
  // A line is the module, "#" and the number, the level's letter, a colon, and the text.
  EXPECT_EQ(FormatTraceLine({record.module, record.number, record.flag, record.level, record.text}),
            "Watcher #42 W: open NULL failed: 0x80000105 (user <NULL>)");
}

// Threads trace while another turns the provider on and off; the sink sees
// whole messages one at a time.
TEST(TraceProviderTest, ThreadsTraceSafely) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  CapturedTrace trace;
  TraceProvider provider("Busy");
  provider.Enable(kTraceLevelVerbose, kTraceAllFlags);
  std::atomic<bool> stop{false};
  // The toggler keeps turning the provider off and on, so some messages may be dropped. That is
  // why the count below is only an upper bound.
  std::thread toggler([&] {
    while (!stop.load()) {
      provider.Disable();
      provider.Enable(kTraceLevelVerbose, kTraceAllFlags);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        provider.Message(0x1, kTraceLevelInformation, 1, "thread {} message {}", t, i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Set only after every worker has joined, so the toggler runs for the whole time they are
  // sending.
  stop = true;
  toggler.join();
  EXPECT_LE(trace.Records().size(), size_t{kThreads} * kMessages);
  for (const CapturedTrace::Record& record : trace.Records()) {
    // Each record must begin with "thread " and still contain " message ", so no text was cut or
    // mixed with another.
    EXPECT_EQ(record.text.rfind("thread ", 0), 0u);
    EXPECT_NE(record.text.find(" message "), std::string::npos);
  }
}

}  // namespace
}  // namespace Vexo::Os
