/*
 * Answers two questions from fixed tables. The first is whether HKLM holds kCitrixSoftwareKey with
 * one of kCitrixSubkeys, or else kCitrixSystemKey; DecideCitrixInstalled decides this and
 * g_citrixInstalled keeps the answer. The second is whether an image file name equals one of
 * kCitrixProcessNames, case ignored. Each registry key is tried in the 64-bit view before the
 * 32-bit view.
 */
#include "controller/util/system/citrix_detection.h"

#include <string>

#include "controller/util/system/once_value.h"
#include "controller/util/text/process_locale.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

constexpr char16_t kCitrixSoftwareKey[] = u"Software\\Citrix";
constexpr char16_t kCitrixSystemKey[] = u"System\\CurrentControlSet\\Citrix";
constexpr const char16_t* kCitrixSubkeys[] = {
    u"ADConfig",
    u"Citrix CGP Server Service",
    u"Citrix Desktop Delivery Controller",
    u"DesktopServer",
    u"Desktop Delivery Controller",
    u"ICA",
    u"IMA",
    u"Install",
    u"PortICA",
    u"VirtualDesktopAgent",
};

constexpr std::u16string_view kCitrixProcessNames[] = {
    u"amservice.exe",
    u"bnabsservice.exe",
    u"bndevice.exe",
    u"bnpxe.exe",
    u"bntftp.exe",
    u"brokeragent.exe",
    u"brokerservice.exe",
    u"cdfsvc.exe",
    u"citrix.adidentity.exe",
    u"citrix.analytics.exe",
    u"citrix.configuration.exe",
    u"citrix.configurationlogging.exe",
    u"citrix.delegatedadmin.exe",
    u"citrix.deliveryservices.configurationreplicationservice.servicehost.exe",
    u"citrix.deliveryservices.credentialwallet.servicehost.exe",
    u"citrix.deliveryservices.domainservices.servicehost.exe",
    u"citrix.deliveryservices.peerresolutionservice.servicehost.exe",
    u"citrix.deliveryservices.subscriptionsstore.servicehost.exe",
    u"citrix.envtest.exe",
    u"citrix.host.exe",
    u"citrix.machinecreation.exe",
    u"citrix.storefront.exe",
    u"citrix.storefront.privilegedservice.exe",
    u"citrixcseengine.exe",
    u"cmstart.exe",
    u"cpsvc.exe",
    u"ctxbace.exe",
    u"ctxhide.exe",
    u"ctxpvd.exe",
    u"ctxpvdsvc.exe",
    u"ctxsvchost.exe",
    u"ctxtestdll.exe",
    u"ctxtestdll64.exe",
    u"ctxwmisvc.exe",
    u"ctxxmlss.exe",
    u"encsvc.exe",
    u"fbserver.exe",
    u"hcaservice.exe",
    u"imaadvancesrv.exe",
    u"imaadvancesrv64.exe",
    u"imasrv.exe",
    u"inventory.exe",
    u"mfcom.exe",
    u"mgmtdaemon.exe",
    u"notifier.exe",
    u"pvstsb.exe",
    u"pvsvmagent.exe",
    u"radehlprsvc.exe",
    u"radesvc.exe",
    u"rscorsvc.exe",
    u"scservice64.exe",
    u"semsservice.exe",
    u"soapserver.exe",
    u"streamprocess.exe",
    u"streamservice.exe",
    u"targetosoptimizer.exe",
    u"userprofilemanager.exe",
    u"wfshell.exe",
    u"xte.exe",
};
// Ties the table to its count of 59 names, so adding or removing a name fails the build until the
// count is changed.
static_assert(std::size(kCitrixProcessNames) == 59);

// Holds the decided answer. IsCitrixInstalled fills it through Get with DecideCitrixInstalled, and
// ResetCitrixInstalledForTesting clears it.
OnceValue<bool> g_citrixInstalled;

// Opens `path` under HKLM in the 64-bit view, else the 32-bit view; the
// access that opened it is kept for its subkeys.
Os::HKEY OpenInEitherView(const char16_t* path, Os::REGSAM& access) {
  for (Os::REGSAM view : {Os::KEY_WOW64_64KEY, Os::KEY_WOW64_32KEY}) {
    Os::HKEY key = nullptr;
    // On success `access` keeps the view that worked, so subkeys opened with it come from the same
    // view. When both views fail, it is left at the 32-bit view and the answer is null.
    access = Os::KEY_READ | view;
    if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, path, 0, access, &key) == Os::ERROR_SUCCESS) return key;
  }
  return nullptr;
}

bool DecideCitrixInstalled() {
  Os::REGSAM access = 0;
  if (Os::HKEY software = OpenInEitherView(kCitrixSoftwareKey, access); software != nullptr) {
    bool found = false;
    for (const char16_t* name : kCitrixSubkeys) {
      Os::HKEY subkey = nullptr;
      // Subkey names are relative to the opened key and use its access. The first subkey that
      // opens decides true, and its handle is closed at once.
      if (Os::RegOpenKeyExW(software, name, 0, access, &subkey) == Os::ERROR_SUCCESS) {
        Os::RegCloseKey(subkey);
        found = true;
        break;
      }
    }
    Os::RegCloseKey(software);
    // Once the software key exists, its subkeys alone decide: without any of them the answer is
    // false, and the system key is not tried.
    return found;
  }
  if (Os::HKEY system = OpenInEitherView(kCitrixSystemKey, access); system != nullptr) {
    Os::RegCloseKey(system);
    return true;
  }
  return false;
}

}  // namespace

bool IsCitrixInstalled() { return g_citrixInstalled.Get(DecideCitrixInstalled); }

bool IsCitrixProcessName(std::u16string_view fileName) {
  for (std::u16string_view name : kCitrixProcessNames) {
    if (ProcessLocale::CompareNoCase(name, fileName) == 0) return true;
  }
  return false;
}

// Null is tested first because building a std::u16string_view from a null pointer is undefined.
bool IsCitrixProcessName(const char16_t* fileName) {
  return fileName != nullptr && IsCitrixProcessName(std::u16string_view(fileName));
}

void ResetCitrixInstalledForTesting() { g_citrixInstalled.ResetForTesting(); }

}  // namespace Vexo::Controller
