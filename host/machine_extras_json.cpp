/*
 * Reads a scenario machine object's optional clock start, time zone bias, System event log and
 * audit policy into MachineExtras. At the first bad member it reports a ScenarioError through
 * Fail, naming the member by its place path. UTC time text becomes a file time, which counts
 * 100-nanosecond ticks from 1601-01-01, by way of a civil day count. GUIDs are read from their
 * braced text form. Absent members leave the optional fields unset and the lists empty.
 */
#include "host/machine_extras_json.h"

#include <cstdio>

#include "host/scenario.h"
#include "host/scenario_json.h"

namespace Vexo::Host {

using namespace ScenarioJson;
using json = nlohmann::json;

namespace {

// Days from 1601-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFrom1601(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so the leap day falls at the end of the year. For example,
  // 1970-01-01 becomes year 1969, month 1, which gives yearOfEra 369, dayOfYear 306, dayOfEra
  // 135080 and daysFrom1970 0, so the result is 134774. 1601-01-01 gives 0.
  year -= month <= 2 ? 1 : 0;
  // This is floor division into 400-year eras, so negative years land in the right era too.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const int64_t daysFrom1970 = era * 146097 + dayOfEra - 719468;
  // Moves the origin of the count from 1970-01-01 to 1601-01-01, the file-time epoch.
  return daysFrom1970 + 134774;
}

Os::GUID ReadGuid(const json& value, const std::string& place) {
  const std::string text = ReadNarrowText(value, place);
  unsigned int data1 = 0, data2 = 0, data3 = 0, bytes[8] = {};
  int consumed = 0;
  // The length check and the %n count together require the exact braced form with nothing after
  // the closing brace. sscanf must also fill all 11 hex fields.
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &data1, &data2, &data3, &bytes[0],
                  &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &consumed) != 11 ||
      consumed != 38) {
    Fail(place, "must be a GUID as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  }
  Os::GUID guid{data1, static_cast<Os::WORD>(data2), static_cast<Os::WORD>(data3), {}};
  for (int index = 0; index < 8; ++index) guid.Data4[index] = static_cast<Os::BYTE>(bytes[index]);
  return guid;
}

Os::SystemLogEvent ReadEvent(const json& entry, const std::string& place) {
  // record_id, provider, event_id and time are required. qualifiers, level, text and data are
  // optional and keep the event's defaults when absent.
  RequireObject(entry, place, {"record_id", "provider", "event_id", "qualifiers", "level", "time", "text", "data"});
  Os::SystemLogEvent event;
  event.recordId = ReadUnsigned(Require(entry, "record_id", place), Member(place, "record_id"), UINT64_MAX);
  event.provider = ReadText(Require(entry, "provider", place), Member(place, "provider"));
  event.eventId =
      static_cast<uint16_t>(ReadUnsigned(Require(entry, "event_id", place), Member(place, "event_id"), 0xFFFF));
  if (const json* qualifiers = Find(entry, "qualifiers")) {
    event.qualifiers = static_cast<uint16_t>(ReadUnsigned(*qualifiers, Member(place, "qualifiers"), 0xFFFF));
  }
  if (const json* level = Find(entry, "level")) {
    event.level = static_cast<uint8_t>(ReadUnsigned(*level, Member(place, "level"), 0xFF));
  }
  event.timeCreated = ReadUtcTime(Require(entry, "time", place), Member(place, "time"));
  if (const json* text = Find(entry, "text")) event.text = ReadText(*text, Member(place, "text"));
  if (const json* data = Find(entry, "data")) {
    const std::string dataPlace = Member(place, "data");
    if (!data->is_object()) Fail(dataPlace, "must be a JSON object of named numbers");
    // Each data member becomes a (name, number) pair with a number up to UINT32_MAX.
    // nlohmann::json keeps object members sorted by key, so the pairs follow key order, not the
    // order written in the file.
    for (const auto& [name, value] : data->items()) {
      event.data.emplace_back(ReadText(json(name), dataPlace),
                              static_cast<uint32_t>(ReadUnsigned(value, Member(dataPlace, name), UINT32_MAX)));
    }
  }
  return event;
}

}  // namespace

uint64_t ReadUtcTime(const json& value, const std::string& place) {
  const std::string text = ReadNarrowText(value, place);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // The %n count must reach the end of the text, so trailing characters are rejected. Years before
  // 1601 are refused because the tick count below is unsigned and starts at 1601.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
          6 ||
      consumed != static_cast<int>(text.size()) || year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 59) {
    Fail(place, "must be a UTC time as \"YYYY-MM-DD HH:MM:SS\" from 1601 on");
  }
  const int64_t seconds = DaysFrom1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Seconds times 10,000,000 give 100-nanosecond ticks. For example, "1601-01-01 00:00:01" becomes
  // 10,000,000.
  return static_cast<uint64_t>(seconds) * 10'000'000ull;
}

MachineExtras ReadMachineExtras(const json& machine, const std::string& place) {
  MachineExtras extras;
  // A machine value that is not an object yields empty extras rather than an error.
  if (!machine.is_object()) return extras;
  if (const json* clock = Find(machine, "clock")) extras.clockFileTime = ReadUtcTime(*clock, Member(place, "clock"));
  if (const json* bias = Find(machine, "time_zone_bias")) {
    // The bias is in minutes and limited to one day either way, -1440 to 1440.
    extras.timeZoneBias = static_cast<int32_t>(ReadSigned(*bias, Member(place, "time_zone_bias"), -1440, 1440));
  }
  if (const json* log = Find(machine, "event_log")) {
    const std::string logPlace = Member(place, "event_log");
    RequireArray(*log, logPlace);
    for (size_t index = 0; index < log->size(); ++index) {
      extras.eventLog.push_back(ReadEvent((*log)[index], Element(logPlace, index)));
    }
  }
  if (const json* audit = Find(machine, "audit_policy")) {
    const std::string auditPlace = Member(place, "audit_policy");
    // Both members of audit_policy are optional.
    RequireObject(*audit, auditPlace, {"entries", "security_privilege"});
    if (const json* entries = Find(*audit, "entries")) {
      const std::string entriesPlace = Member(auditPlace, "entries");
      RequireArray(*entries, entriesPlace);
      for (size_t index = 0; index < entries->size(); ++index) {
        const std::string entryPlace = Element(entriesPlace, index);
        const json& entry = (*entries)[index];
        RequireObject(entry, entryPlace, {"subcategory", "flags"});
        // Each entry needs a braced GUID subcategory and flags from 0 to 3.
        extras.auditPolicy.entries.push_back({ReadGuid(Require(entry, "subcategory", entryPlace),
                                                       Member(entryPlace, "subcategory")),
                                              static_cast<Os::ULONG>(ReadUnsigned(Require(entry, "flags", entryPlace),
                                                                                  Member(entryPlace, "flags"), 3))});
      }
    }
    if (const json* privilege = Find(*audit, "security_privilege")) {
      // privilegeHeld changes only when security_privilege is given.
      extras.auditPolicy.privilegeHeld = ReadBool(*privilege, Member(auditPlace, "security_privilege"));
    }
  }
  return extras;
}

}  // namespace Vexo::Host
