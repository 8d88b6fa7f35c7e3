// The event filter table: its XML form, the lookup by line kind and subtype,
// the suffix match by field without regard to case, the client id, and a
// Ban dropping a line on the road.
#include <gtest/gtest.h>

#include "controller/log/event_filter.h"
#include "controller/log/log_line.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

constexpr char kFilters[] = R"(<?xml version="1.0"?>
<EventFilters>
  <Event><Type>1</Type><Action>Ban</Action></Event>
  <Version>1</Version>
  <Event>
    <Type>1</Type><Subtype>5</Subtype>
    <List><Item><Pos>3</Pos><Value>NOTEPAD.EXE</Value></Item></List>
    <Action>Filter</Action><ClientId>0</ClientId><MaxEvents>7</MaxEvents>
  </Event>
  <Event>
    <Type>1</Type><Subtype>5</Subtype>
    <List><Item><Pos>3</Pos><Value>.exe</Value></Item></List>
    <Action>Ban</Action><ClientId>CUSTOMER-1</ClientId>
  </Event>
  <Event>
    <Type>22</Type><Subtype>5</Subtype>
    <List><Item><Pos>2</Pos><Value></Value></Item></List>
    <Action>WMIQueryGroup</Action>
  </Event>
  <Event><Type>40</Type><Action>Ban</Action></Event>
</EventFilters>)";

TEST(EventFilterTable, MatchesByKindSubtypeFieldSuffixAndClient) {
  const auto table = EventFilterTable::FromText(kFilters);
  EXPECT_EQ(table->Version(), 1);
  EXPECT_EQ(table->FilterCount(), 4u);  // the Event before the Version is rejected
  struct Case {
    const char* line;
    const char16_t* account;
    int32_t action;
  } cases[] = {
      // clang-format off
      {"1;5;x;C:\\Windows\\notepad.exe;y", u"CUSTOMER-1", 2},   // first applying filter in file order
      {"1;5;x;C:\\Windows\\calc.exe;y", u"CUSTOMER-1", 1},      // the second, for this customer
      {"1;5;x;C:\\Windows\\calc.exe;y", u"CUSTOMER-2", 0},      // another customer's filter never applies
      {"1;6;x;C:\\Windows\\notepad.exe;y", u"CUSTOMER-1", 0},   // other subtype
      {"1;5;x", u"CUSTOMER-1", 0},                              // position beyond the line
      {"22;5;anything", u"CUSTOMER-1", 3},                      // kind 22 is looked up under (22, 0); an empty value matches
      {"22;9;anything", u"CUSTOMER-1", 3},
      {"40;a;b", u"CUSTOMER-1", 0},                             // a filter without items never applies
      {"1;5;x;C:\\Windows\\notepad.exe;y", u"", 0},             // no account id yet
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(table->MatchEventFilter(c.line, c.account), c.action) << c.line;
  int32_t maxEvents = 0;
  table->MatchEventFilter("1;5;x;notepad.exe", u"CUSTOMER-1", &maxEvents);
  EXPECT_EQ(maxEvents, 7);
  EXPECT_EQ(EventFilterTable::FromText("not xml")->FilterCount(), 0u);
}

class EventFilterRoadTest : public LogTestBase {};

TEST_F(EventFilterRoadTest, BanDropsTheLineAndFilterWritesIt) {
  store->Set<std::u16string>(0x01012001, u"CUSTOMER-1");
  UseEventFilterTable(*log, EventFilterTable::FromText(kFilters));
  std::string banned = "1;5;x;C:\\Windows\\calc.exe;y";
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, banned, false, kFilterNotAsked, 3));
  std::string filtered = "1;5;x;C:\\Windows\\notepad.exe;y";
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, filtered, false, kFilterNotAsked, 3));  // too short: kind 60
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.starts_with("60;"));
}

}  // namespace
}  // namespace LogTest
