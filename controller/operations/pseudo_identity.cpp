// The identity a reporting act gives its operation: pseudo paths with
// substitute hash texts, and the packet detection's swap of the process side
// into the object side.
#include <algorithm>

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"

namespace Vexo::Controller {
namespace {

void PseudoStoreMd5Digits(std::u16string_view text, std::array<char16_t, 32>& digits) {
  if (text.size() != digits.size()) {
    digits.fill(u'0');
    return;
  }
  std::copy(text.begin(), text.end(), digits.begin());
}

}  // namespace

void COperationInfoBase::SetObjectHashTexts(std::u16string_view md5, std::u16string_view blake2s,
                                            std::u16string_view sha256) {
  PseudoStoreMd5Digits(md5, m_objectMd5Text);
  m_objectMd5TextMade = 1;
  m_objectBlake2sText = blake2s;
  m_objectSha256Text = sha256;
}

void COperationInfoBase::SetObjectMd5Text(std::u16string_view md5) {
  PseudoStoreMd5Digits(md5, m_objectMd5Text);
  m_objectMd5TextMade = 1;
}

void COperationInfoBase::SetProcessMd5Text(std::u16string_view md5) {
  PseudoStoreMd5Digits(md5, m_processMd5Text);
  m_processMd5TextMade = 1;
}

void COperationInfoBase::MoveProcessSideToObject() {
  if (m_processRecord == nullptr) return;
  if (m_objectRecord != nullptr) {
    TheOperationServices().ReleaseFileRecord(m_objectRecord,
                                             m_writeBackObjectRecord != 0 ? kRecordModified : kRecordUnchanged);
  }
  // The object MD5 text is the process image's (made now, before the
  // process side is emptied).
  const std::u16string processMd5(GetProcessMd5Text());
  m_objectRecord = m_processRecord;
  m_objectRecordFound = m_processRecordFound;
  m_writeBackObjectRecord = m_writeBackProcessRecord;
  PseudoStoreMd5Digits(processMd5, m_objectMd5Text);
  m_objectMd5TextMade = 1;
  m_objectBlake2sText = std::move(m_kindText1);
  m_objectSha256Text = std::move(m_kindText2);
  m_pathHash = m_secondPathHash;
  m_pathHashComputed = m_secondPathHashComputed;

  m_processRecord = nullptr;
  m_processRecordFound = 0;
  m_writeBackProcessRecord = 1;
  m_processMd5TextMade = 0;
  m_kindText1.clear();
  m_kindText2.clear();
  m_secondPathHashComputed = 0;
}

}  // namespace Vexo::Controller
