// Small readers over the maker's XML library for the settings documents:
// an owned document, element names compared exactly, attributes and element
// texts as std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/maker/kvlxml/kvlxml.h"

namespace Vexo::Controller {

class XmlDocument {
 public:
  explicit XmlDocument(std::string_view text);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  bool Parsed() const { return m_document != nullptr; }
  KvlXmlNode* Root() const;

 private:
  KvlXmlDoc* m_document = nullptr;
};

bool IsElementNamed(KvlXmlNode* node, const char* name);
bool XmlHasAttribute(KvlXmlNode* node, const char* name);
// The attribute's value; empty when absent.
std::string XmlAttribute(KvlXmlNode* node, const char* name);
// The text of an element: the content of its first child node; empty when
// it has none.
std::string ElementText(KvlXmlNode* element);
// An element text read by plain decimal conversion (0 without digits).
int32_t ElementInteger(KvlXmlNode* element);

}  // namespace Vexo::Controller
