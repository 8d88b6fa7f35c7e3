// CEventWMI: the event of the system-activity sensor's twelve notifications:
// WMI activity (process creation through WMI, the WMI event sensor, the WMI
// monitor), account activity (user creation, group membership change,
// password reset attempt, account change, logon attempt, logon with special
// privileges), service installation, scheduled tasks and filtering platform
// filter operations. Each notification fills only its own fields, read as
// the tables of the source file list them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"

namespace Vexo::IoaController {

class CEventWMI final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;

  // How one named value is read.
  enum class ReadKind {
    Text,         // a text value; the field keeps its value without one
    TextUnknown,  // the same, then "<unknown>" when the field is empty
    Flag,         // one byte, read directly
    Direct32,     // 4 bytes, read directly
    Direct64,     // 8 bytes, read directly
    Zero32,       // 4 bytes, 0 when missing
  };
  using Member =
      std::variant<uint64_t CEventWMI::*, uint32_t CEventWMI::*, bool CEventWMI::*, std::u16string CEventWMI::*>;
  struct ValueRead {
    ReadKind kind;
    const char16_t* name;
    Member member;
  };

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventWMI(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventWMI() override = default;

  void Apply(HostNotification* notification, std::span<const ValueRead> reads);
  void LoadEventSensor(HostNotification* notification);

  struct NotificationRow {
    uint32_t code;
    uint32_t operationType;
    std::span<const ValueRead> reads;
  };
  static const ValueRead kEventSensorCommon[];
  static const ValueRead kProcessCreation[];
  static const ValueRead kUserCreation[];
  static const ValueRead kGroupModification[];
  static const ValueRead kPasswordReset[];
  static const ValueRead kServiceInstallation[];
  static const ValueRead kAccountChange[];
  static const ValueRead kWmiMonitor[];
  static const ValueRead kLoginAttempt[];
  static const ValueRead kScheduledTask[];
  static const ValueRead kSpecialPrivileges[];
  static const ValueRead kFilterOperation[];
  static const NotificationRow kNotifications[];
  struct ClassFields;  // its field rows (event_fields.h), defined in event_wmi.cpp

  bool m_operationKind = false;         // 55 ("WMIOpType")
  uint64_t m_timestamp = 0;             // 56
  bool m_isLocal = false;               // 60
  std::u16string m_name;                // 61
  std::u16string m_fileName;            // 62
  std::u16string m_consumerName;        // 63
  std::u16string m_query;               // 64
  std::u16string m_filterName;          // 65
  std::u16string m_sid;                 // 66 ("UserSID")
  std::u16string m_userName;            // 67 ("UserName")
  std::u16string m_userDomain;          // 68 ("UserDomain")
  std::u16string m_status;              // 69
  std::u16string m_domainAndName;       // 70
  std::u16string m_groupSid;            // 71
  std::u16string m_groupName;           // 72
  bool m_groupIsLocal = false;          // 77
  uint64_t m_logonId = 0;               // 78
  std::u16string m_targetSid;           // 79
  std::u16string m_targetName;          // 80
  std::u16string m_targetDomain;        // 81
  std::u16string m_serviceName;         // 82
  std::u16string m_serviceCommandLine;  // 83 ("SvcCommandLine")
  std::u16string m_serviceAccount;      // 84 ("SvcAccount")
  uint32_t m_serviceType = 0;           // 85
  uint32_t m_serviceStart = 0;          // 86
  std::u16string m_clientAddress;       // 87
  bool m_logonIsLocal = false;          // 88
  std::u16string m_samAccountName;      // 89
  std::u16string m_displayName;         // 90
  std::u16string m_principalName;       // 91
  std::u16string m_homeDirectory;       // 92
  std::u16string m_homeDrive;           // 93
  std::u16string m_scriptPath;          // 94
  std::u16string m_profilePath;         // 95
  uint32_t m_primaryGroupId = 0;        // 96
  uint32_t m_oldAccountControl = 0;     // 97
  uint32_t m_newAccountControl = 0;     // 98
  std::u16string m_operation;           // 99
  uint64_t m_clientProcessId = 0;       // 100
  std::u16string m_remoteMachine;       // 101
  std::u16string m_logonUser;           // 102
  std::u16string m_logonDomain;         // 103
  std::u16string m_remoteUser;          // 104
  std::u16string m_remoteDomain;        // 105
  std::u16string m_logonProcess;        // 106 ("LogonProcess")
  uint64_t m_logonProcessId = 0;        // 107
  std::u16string m_guid;                // 108
  std::u16string m_guidAgain;           // 109
  std::u16string m_remotePort;          // 110
  uint32_t m_logonType = 0;             // 111
  std::u16string m_authType;            // 112 ("LogonAuth")
  std::u16string m_logonPort;           // 113
  std::u16string m_taskName;            // 114
  std::u16string m_taskContent;         // 115 ("TaskContent")
  std::u16string m_machineName;         // 116
  uint32_t m_taskOperation = 0;         // 117 ("TaskOp")
  std::u16string m_privileges;          // 118 ("PrivList")
  uint32_t m_filterProcessId = 0;       // 184
  uint32_t m_filterOperation = 0;       // 185
  std::u16string m_filterUser;          // 186
  std::u16string m_filterObjectName;    // 187
};

}  // namespace Vexo::IoaController
