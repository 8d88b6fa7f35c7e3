// Fixture texts of the detection-settings tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace RulesTest {

inline std::string ReadFixture(const char* name) {
  std::ifstream file(std::string(RULES_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace RulesTest
