/*
 * Wraps the maker's XML library. XmlDocument owns one parsed document and frees it when destroyed.
 * The free functions read names, attributes and texts from its nodes; each copies the library's
 * string into a std::string and then releases the library's copy.
 */
#include "controller/rules/xml_reading.h"

#include <cstdlib>
#include <cstring>

namespace Vexo::Controller {

XmlDocument::XmlDocument(std::string_view text) {
  // An empty text is never parsed, so m_document stays null, Parsed() answers false and Root()
  // answers null.
  if (!text.empty()) m_document = XML_ParseMemory(text.data(), static_cast<int>(text.size()));
}

XmlDocument::~XmlDocument() { XML_FreeDoc(m_document); }

KvlXmlNode* XmlDocument::Root() const { return m_document == nullptr ? nullptr : XML_DocGetRootElement(m_document); }

bool IsElementNamed(KvlXmlNode* node, const char* name) {
  const char* own = XML_NodeName(node);
  return own != nullptr && std::strcmp(own, name) == 0;
}

bool XmlHasAttribute(KvlXmlNode* node, const char* name) {
  // The property is fetched only to learn whether it exists, so the pointer is compared with null
  // after its release and is not read.
  char* value = XML_GetProp(node, name);
  XML_Free(value);
  return value != nullptr;
}

std::string XmlAttribute(KvlXmlNode* node, const char* name) {
  char* value = XML_GetProp(node, name);
  std::string text = value == nullptr ? std::string() : std::string(value);
  XML_Free(value);
  return text;
}

std::string ElementText(KvlXmlNode* element) {
  // Only the first child is read. If an element's text is split over several child nodes, only the
  // first part comes back.
  KvlXmlNode* first = XML_NodeFirstChild(element);
  if (first == nullptr) return {};
  char* content = XML_NodeGetContent(first);
  std::string text = content == nullptr ? std::string() : std::string(content);
  XML_Free(content);
  return text;
}

int32_t ElementInteger(KvlXmlNode* element) {
  // strtol stops at the first non-digit: "42abc" gives 42, and "abc" or an empty text gives 0. The
  // long result is then narrowed to int32_t.
  return static_cast<int32_t>(std::strtol(ElementText(element).c_str(), nullptr, 10));
}

}  // namespace Vexo::Controller
