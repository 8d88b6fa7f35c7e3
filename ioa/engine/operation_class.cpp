#include "ioa/engine/operation_class.h"

#include <array>
#include <cstddef>

namespace Vexo::Ioa {

namespace {

struct OperationClassRow {
  int32_t operationClass;
  uint32_t operationType;
};

// Class 9 is not used.
constexpr OperationClassRow kOperationClasses[] = {
    // clang-format off
    {0, 0},      // CREATEPROCESS
    {1, 3},      // LIBRARYLOADED
    {1, 203},    // MITRE_LOAD_IMAGE
    {2, 201},    // MITRE_CREATE_FILE
    {2, 202},    // MITRE_MODIFY_FILE
    {3, 64},     // OPEN_ON_ACCESS_FILE
    {4, 9},      // CMPCREATED
    {5, 17},     // CREATEREMOTETHREAD
    {6, 62},     // WMI_USER_CREATIONS
    {7, 4},      // SERVICEINSTALLED
    {7, 22},     // CREATESERVICEDRV
    {7, 78},     // WMI_SERVICE_INSTALLATION
    {8, 59},     // SESSION_LOGINS
    {10, 24},    // SOCKET_USED
    {10, 209},   // MITRE_AT_NETWORK
    {11, 200},   // MITRE_READ_COMPLETE
    {12, 1},     // PECREATED
    {12, 2},     // PEMODIFIED
    {13, 36},    // NOPECREATED
    {14, 72},    // AMSI_SCAN_REQUEST
    {14, 206},   // MITRE_AMSI
    {15, 204},   // MITRE_EXPLOIT
    {16, 33},    // REGISTRY_MONITORED
    {16, 68},    // CREATEKEY_IN_AUTORUN_KEY
    {16, 69},    // MODIFYVALUE_IN_AUTORUN_KEY
    {16, 205},   // MITRE_REGISTRY
    {17, 27},    // EXPLOIT_VBS
    {17, 28},    // EXPLOIT_PYT
    {17, 29},    // EXPLOIT_RUB
    {17, 30},    // EXPLOIT_SNIFFER
    {17, 31},    // EXPLOIT_WSASTARTUP
    {17, 32},    // EXPLOIT_INTERNETREADFILE
    {17, 34},    // EXPLOIT_CMD
    {17, 43},    // EXPLOIT_HEUHOOK
    {18, 207},   // MITRE_LOAD_DRIVER
    {19, 41},    // CONNECTION_TRAFFIC
    {20, 55},    // WMI_COMMAND_LINE_EVENT
    {20, 56},    // WMI_ACTIVE_SCRIPT_EVENT
    {20, 57},    // WMI_STD_PERSISTENCE_SUBSCRIPTION
    {21, 63},    // WMI_USER_GROUP_MODIFICATION
    {22, 77},    // WMI_USER_PASSWORD_RESET_ATTEMPT
    {23, 82},    // WMI_MONITOR
    {24, 85},    // WMI_SCHESDULER_TASKS
    {25, 86},    // WMI_LOGIN_SPECIAL_PRIVILEGES
    {26, 6},     // PEDELETED
    {27, 61},    // OPENPROCESS
    {28, 58},    // DEVICE_CONTROL
    {29, 16},    // PE_URLDOWNLOADTOFILE
    {30, 88},    // WMI_WINDOWS_FILTER_OPERATION
    {31, 53},    // DPIF_MATCH
    {32, 208},   // MITRE_NOPE_DELETED
    {33, 210},   // MITRE_DIR_DELETED
    {34, 211},   //
    {35, 8},     // DIRCREATED
    {999, 38},   // ENDPROCESS
    {999, 46},   // ON_CREATE_PROCESS
    // clang-format on
};

constexpr uint32_t kHighestListedType = 211;

// The table spread over every type up to the highest listed one.
constexpr auto kClassByType = [] {
  std::array<int16_t, kHighestListedType + 1> classes{};
  classes.fill(static_cast<int16_t>(kClassNone));
  for (const OperationClassRow& row : kOperationClasses) {
    classes[row.operationType] = static_cast<int16_t>(row.operationClass);
  }
  return classes;
}();

}  // namespace

int32_t GetOperationClass(uint32_t operationType) {
  return operationType <= kHighestListedType ? kClassByType[operationType] : kClassNone;
}

}  // namespace Vexo::Ioa
