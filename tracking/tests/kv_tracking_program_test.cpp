// The KVTracking program as users run it: the real executable with its
// stand-in environment, sending to a local server.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tracking/tests/local_http_server.h"

namespace Vexo::Tracking::Testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ProgramRun {
  int exitCode = -1;
  std::string trace;
};

class KvTrackingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() / ("vexo_kvtracking_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // A workstation with the agent installed and the kit's values.
  json FullEnvironment() const {
    return json{{"tracking_server", m_server.HostPort()},
                {"http_timeout_ms", 1000},
                {"machine",
                 {{"registry", json::array({
                                   // clang-format off
               {{"key", "HKLM\\SOFTWARE\\WOW6432Node\\Tarsk Software\\Setup"}, {"name", "Path"}, {"type", "sz"},
                {"value", "C:\\Program Files (x86)\\Tarsk\\Setup"}},
               {{"key", "HKLM\\SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Kestrum\\ClientSystem"},
                {"name", "InstallPath"}, {"type", "sz"}, {"value", "C:\\Kestrum"}},
               {{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"}, {"name", "ProductName"},
                {"type", "sz"}, {"value", "Windows 10 Pro"}},
                                   // clang-format on
                               })},
                  {"files", json::array({
                                {{"path", "C:\\Program Files (x86)\\Tarsk\\Setup"}, {"directory", true}},
                                {{"path", "C:\\Kestrum\\Dromvel\\DROMVEL.DAT"},
                                 {"content",
                                  "<Data><CustomerGUID>{C0FFEE00-1111}</CustomerGUID>"
                                  "<CustomerGUID>{SECOND}</CustomerGUID></Data>"}},
                                {{"path", "C:\\Program Files\\Quorvantis\\Doorline\\Resources\\BuildConfig.dat"},
                                 {"content", "{\"NAME\": \"x\", \"VERSION\" : \"2.10.3\"}"}},
                            })}}},
                {"variables", {{"ProgramW6432", "C:\\Program Files"}}},
                {"kit",
                 {{"properties",
                   // clang-format off
           {{"0x4009701", "11111111-2222-3333-4444-555555555555"},
            {"0x4009028", 42},
            {"0x4009015", "8.1.0"},
            {"0x400902A", 7},
            {"0x400905B", 3},
            {"0x4009703", 10},
            {"0x4009704", 0},
            {"0x4009705", 19045},
            {"0x4009706", 1},
                    // clang-format on
                    {"0x4009067", "device-1"}}}}}};
  }

  ProgramRun Run(const json& environment, const std::string& arguments) {
    const fs::path file = m_folder / "environment.json";
    std::ofstream(file) << environment.dump();
    const fs::path traceFile = m_folder / "trace.txt";
    const std::string command = "VEXO_TRACE=5 VEXO_TRACE_FILE='" + traceFile.string() +
                                "' VEXO_TRACKING_ENVIRONMENT='" + file.string() + "' '" + VEXO_KVTRACKING_PATH + "' " +
                                arguments;
    const int status = std::system(command.c_str());
    ProgramRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream trace(traceFile);
    std::stringstream content;
    content << trace.rdbuf();
    run.trace = content.str();
    return run;
  }

  static std::map<std::string, std::string> QueryOf(const std::string& target, std::vector<std::string>* order) {
    std::map<std::string, std::string> values;
    const size_t mark = target.find('?');
    std::stringstream pieces(mark == std::string::npos ? "" : target.substr(mark + 1));
    std::string piece;
    while (std::getline(pieces, piece, '&')) {
      const size_t equals = piece.find('=');
      values[piece.substr(0, equals)] = piece.substr(equals + 1);
      if (order != nullptr) {
        order->push_back(piece.substr(0, equals));
      }
    }
    return values;
  }

  LocalHttpServer m_server;
  fs::path m_folder;
};

TEST_F(KvTrackingProgramTest, SendsTheTrackingRequestWithItsExactQueryAndUserAgent) {
  const ProgramRun run = Run(FullEnvironment(), "first \"last argument\"");
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  ASSERT_TRUE(request.target.starts_with("/track/f2703/details.html?")) << request.target;
  std::vector<std::string> order;
  std::map<std::string, std::string> query = QueryOf(request.target, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"OS64Bit", "OSHomeEdition", "OSName", "OSVersion", "OS_Build", "PV", "_ei",
                                             "_es", "_et", "_lt", "ctri", "di", "duk", "o", "r"}));
  EXPECT_EQ(query["OS64Bit"], "1");
  EXPECT_EQ(query["OSHomeEdition"], "0");
  EXPECT_EQ(query["OSName"], "Windows_10_Pro");
  EXPECT_EQ(query["OSVersion"], "10.0.19045.1");
  EXPECT_EQ(query["OS_Build"], "19045");
  EXPECT_EQ(query["PV"], "f210726");
  EXPECT_TRUE(std::regex_match(query["_ei"],
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(query["_es"], "1");
  EXPECT_EQ(query["_et"], "1");
  EXPECT_TRUE(std::regex_match(query["_lt"], std::regex("[0-9]{14}")));
  EXPECT_EQ(query["ctri"], "C0FFEE00-1111");
  EXPECT_EQ(query["di"], "device-1");
  EXPECT_EQ(query["duk"], "2103");
  EXPECT_EQ(query["o"], "P");
  EXPECT_EQ(query["r"], "last%20argument");
  EXPECT_EQ(request.Header("User-Agent"), "SPID=3;V=8.1.0;SVTID=7;CID=42;MUID=11111111-2222-3333-4444-555555555555");
  // Only what the HTTP layer itself adds.
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(name == "Host" || name == "User-Agent") << name << ": " << value;
  }
  EXPECT_EQ(request.Header("Host"), m_server.HostPort());
}

TEST_F(KvTrackingProgramTest, EncodesOnlyWhatWouldSplitTheQueryOrBreakTheRequestLine) {
  json environment = FullEnvironment();
  environment["variables"]["Skirra_SiteId"] = "site&x=1#2 long+50%";
  const ProgramRun run = Run(environment, "'a&b=c#d \xC3\xA9/~_.-:;(x86)'");
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::string> query = QueryOf(requests[0].target, nullptr);
  EXPECT_EQ(query["r"], "a%26b%3Dc%23d%20%C3%A9/~_.-:;(x86)");
  EXPECT_EQ(query["ctri"], "site%26x%3D1%232%20long%2B50%25");
  EXPECT_EQ(query["o"], "A");
  EXPECT_EQ(query.count("x"), 0u);
}

// Files that never close what they open: the program still sends, with the
// defaults for what it could not find.
TEST_F(KvTrackingProgramTest, LargeUnclosedFactFilesGiveTheDefaults) {
  json environment = FullEnvironment();
  for (json& file : environment["machine"]["files"]) {
    const std::string path = file["path"];
    if (path.ends_with("DROMVEL.DAT")) {
      file["content"] = "<CustomerGUID>{" + std::string(60000, 'C');
    } else if (path.ends_with("BuildConfig.dat")) {
      file["content"] = "{\"VERSION\": \"" + std::string(100000, '1');
    }
  }
  const ProgramRun run = Run(environment, "x");
  EXPECT_EQ(run.exitCode, 0) << run.trace;
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::string> query = QueryOf(requests[0].target, nullptr);
  EXPECT_EQ(query["ctri"], "Unknown");
  EXPECT_EQ(query["duk"], "NA");
}

TEST_F(KvTrackingProgramTest, ExitCodesFollowTheSetupAndNotTheServer) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::vector<ScriptedAnswer> answers;
    int exitCode;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"server error", [](json&) {}, {ScriptedAnswer::Status(500)}, 0, 1},
      {"closed connection", [](json&) {}, {ScriptedAnswer{ScriptedAnswer::Kind::Close}}, 0, 1},
      {"slow server", [](json& e) { e["http_timeout_ms"] = 300; }, {ScriptedAnswer{ScriptedAnswer::Kind::Stall}}, 0, 1},
      {"no OS version",
       [](json& e) {
         e["missing_functions"] = json::array({{{"module", "kernel32"}, {"name", "GetVersionExW"}}});
       },
       {},
       1,
       0},
      {"no setup folder", [](json& e) { e["machine"]["registry"].erase(0); }, {}, 2, 0},
      {"COM security refused",
       [](json& e) {
         e["com_failures"] = {{"CoInitializeSecurity", "0x80010119"}};
       },
       {},
       2,
       0},
      {"kit without a context",
       [](json& e) {
         e["kit"]["failures"] = {{"get_default_context", "0x80004005"}};
       },
       {},
       2,
       0},
      {"kit not installed", [](json& e) { e.erase("kit"); }, {}, 2, 0},
  };
  size_t seen = 0;
  for (const Case& item : cases) {
    json environment = FullEnvironment();
    item.change(environment);
    m_server.Script(item.answers);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = Run(environment, "x");
    EXPECT_EQ(run.exitCode, item.exitCode) << item.name << "\n" << run.trace;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << item.name;
    seen += item.requests;
    EXPECT_EQ(m_server.Requests().size(), seen) << item.name;
  }
}

TEST_F(KvTrackingProgramTest, AKitErrorIsTracedAndNothingIsSent) {
  json environment = FullEnvironment();
  environment["kit"]["failures"] = {{"create_communication", "0x8007000E"}};
  const ProgramRun run = Run(environment, "x");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.trace.find("ERROR creating communication object. Return code 8007000E"), std::string::npos)
      << run.trace;
  EXPECT_TRUE(m_server.Requests().empty());
}

TEST_F(KvTrackingProgramTest, SendsThroughTheKitsProxyWithoutTracingItsPassword) {
  LocalHttpServer proxy;
  json environment = FullEnvironment();
  environment["tracking_server"] = "tracking.invalid";
  environment["kit"]["properties"]["0x4009014"] = proxy.HostPort();
  environment["kit"]["properties"]["0x4009012"] = "proxyuser";
  environment["kit"]["properties"]["0x4009013"] = "S3cr3t-Proxy-Pass";
  const ProgramRun run = Run(environment, "x");
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<RecordedRequest> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].target.starts_with("http://tracking.invalid:80/track/f2703/details.html?"))
      << requests[0].target;
  // Basic proxy credentials: "proxyuser:S3cr3t-Proxy-Pass".
  EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic cHJveHl1c2VyOlMzY3IzdC1Qcm94eS1QYXNz");
  EXPECT_NE(run.trace.find("CEventTrackingRequest::Send entry"), std::string::npos);
  EXPECT_EQ(run.trace.find("S3cr3t"), std::string::npos);
  EXPECT_EQ(run.trace.find("cHJveHl1c2Vy"), std::string::npos);
  EXPECT_EQ(run.trace.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(KvTrackingProgramTest, MissingFactsFallBackToTheirDefaults) {
  json environment = FullEnvironment();
  environment["machine"]["files"] =
      json::array({{{"path", "C:\\Program Files (x86)\\Tarsk\\Setup"}, {"directory", true}}});
  environment["kit"]["properties"].erase("0x4009703");
  environment["kit"]["properties"].erase("0x4009701");
  environment["variables"]["Skirra_SiteId"] = "fifteen_chars15";
  const ProgramRun run = Run(environment, "");
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::string> query = QueryOf(requests[0].target, nullptr);
  EXPECT_EQ(query["ctri"], "Unknown");
  EXPECT_EQ(query["OSVersion"], "NA");
  EXPECT_EQ(query.count("di"), 0u);
  EXPECT_EQ(query["duk"], "NA");
  EXPECT_EQ(query["o"], "P");
  EXPECT_FALSE(query["r"].empty());  // the program's own path
  EXPECT_EQ(requests[0].Header("User-Agent"),
            "SPID=3;V=8.1.0;SVTID=7;CID=42;MUID=00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace Vexo::Tracking::Testing
