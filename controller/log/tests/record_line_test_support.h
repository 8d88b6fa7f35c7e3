// A log object on the operations' staged machine for the record-line
// writers' tests, and the fields of the lines the agent's sink received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "controller/log/log_fields.h"
#include "controller/log/log_object.h"
#include "controller/log/process_record_line.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/time/version_flag_cache.h"
#include "log_test_support.h"

namespace LogTest {

// The ';'-separated fields of a received line, without its line end.
inline std::vector<std::string> FieldsOf(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// Expected fields by index; the others are not compared.
using ExpectedFields = std::map<size_t, std::string>;

inline void ExpectFields(const std::vector<std::string>& fields, const ExpectedFields& expected) {
  for (const auto& [index, text] : expected) {
    ASSERT_LT(index, fields.size());
    EXPECT_EQ(fields[index], text) << "field " << index;
  }
}

class RecordLineTestBase : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Agent::ResetAgentForTesting();
    Vexo::Controller::VersionFlagCache::ResetForTesting();
    Vexo::Controller::ResetReportSinkAgentVersionForTesting();
    store->Set<std::u16string>(0x01012019, u"03.19.00.0000");
    store->Set<std::u16string>(0x01012050, u"TAG");
    store->Set<std::u16string>(0x03078003, u"SRV");
    store->Set<std::u16string>(0x04009015, u"8.0.1");
    store->Set<uint32_t>(0x01012009, 1);
    services.configuration = store.get();
    Vexo::Controller::InstallLogObject(log.get());
  }
  void TearDown() override {
    Vexo::Controller::InstallLogObject(nullptr);
    Vexo::Controller::ResetReportSinkAgentVersionForTesting();
    Vexo::Controller::VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  std::vector<Vexo::Agent::ReceivedLine> Lines() const { return Vexo::Agent::ReceivedLines(); }
  // The fields of the only line received.
  std::vector<std::string> OnlyLine() const {
    const auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::vector<std::string>() : FieldsOf(lines[0].text);
  }

  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  std::unique_ptr<Vexo::Controller::COrlendaLog> log = Vexo::Controller::CreateLogObject(false, AgentSink());
};

}  // namespace LogTest
