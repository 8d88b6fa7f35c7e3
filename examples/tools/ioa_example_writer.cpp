// Writes the inputs of the bundled IOA example (test support, not shipped):
//
//   ioa_example_writer rules DESCRIPTION.json OUTPUT.bin
//       compiles the readable rule description into the signature stream;
//   ioa_example_writer process-creation PARENT_PID PARENT_IMAGE CHILD_PID CHILD_IMAGE COMMAND_LINE
//       prints the hexadecimal "OLEvent" block of a process creation, for a
//       scenario's notification;
//   ioa_example_writer data-file KEY_HEX DOCUMENT
//       prints the document enciphered as the agent's data files are (the
//       key in hexadecimal), in hexadecimal for a scenario machine file's
//       "content_hex".
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "examples/tools/data_file_cipher.h"
#include "examples/tools/rule_description.h"
#include "host/tests/ol_event_writer.h"
#include "platform/text/text.h"

namespace {

int Usage() {
  std::cerr << "usage: ioa_example_writer rules DESCRIPTION.json OUTPUT.bin\n"
               "       ioa_example_writer process-creation PARENT_PID PARENT_IMAGE CHILD_PID CHILD_IMAGE "
               "COMMAND_LINE\n"
               "       ioa_example_writer data-file KEY_HEX DOCUMENT\n";
  return 2;
}

int WriteRules(const char* descriptionPath, const char* outputPath) {
  std::ifstream input(descriptionPath, std::ios::binary);
  if (!input) {
    std::cerr << "ioa_example_writer: cannot read " << descriptionPath << "\n";
    return 1;
  }
  std::ostringstream text;
  text << input.rdbuf();
  const std::vector<uint8_t> stream = Vexo::Examples::CompileRuleDescription(text.str());
  std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
  output.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  if (!output.flush()) {
    std::cerr << "ioa_example_writer: cannot write " << outputPath << "\n";
    return 1;
  }
  return 0;
}

int PrintDataFile(const char* keyHex, const char* documentPath) {
  std::ifstream input(documentPath, std::ios::binary);
  if (!input) {
    std::cerr << "ioa_example_writer: cannot read " << documentPath << "\n";
    return 1;
  }
  std::ostringstream text;
  text << input.rdbuf();
  std::cout << Vexo::Examples::HexText(Vexo::Examples::EncipherDataFile(text.str(), keyHex)) << "\n";
  return 0;
}

int PrintProcessCreation(char** arguments) {
  const uint64_t parentId = std::stoull(arguments[0]);
  const uint64_t childId = std::stoull(arguments[2]);
  using Vexo::Text::Utf8ToUtf16;
  std::cout << Vexo::Host::Testing::ProcessCreation(parentId, Utf8ToUtf16(arguments[1]), childId,
                                                    Utf8ToUtf16(arguments[3]), Utf8ToUtf16(arguments[4]))
                   .Hex()
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "rules" && argc == 4) return WriteRules(argv[2], argv[3]);
    if (command == "process-creation" && argc == 7) return PrintProcessCreation(argv + 2);
    if (command == "data-file" && argc == 4) return PrintDataFile(argv[2], argv[3]);
    return Usage();
  } catch (const std::exception& error) {
    std::cerr << "ioa_example_writer: " << error.what() << "\n";
    return 1;
  }
}
