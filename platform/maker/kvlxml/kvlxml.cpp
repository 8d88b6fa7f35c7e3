#include "platform/maker/kvlxml/kvlxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>

namespace {

// The handles are libxml2's own objects under opaque names.
xmlDocPtr ToDoc(KvlXmlDoc* document) { return reinterpret_cast<xmlDocPtr>(document); }

xmlNodePtr ToNode(KvlXmlNode* node) { return reinterpret_cast<xmlNodePtr>(node); }

KvlXmlNode* FromNode(xmlNodePtr node) { return reinterpret_cast<KvlXmlNode*>(node); }

const xmlChar* AsXmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// No network, no entity substitution (XML_PARSE_NOENT is not set), no
// external DTD, no messages on stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Set in the parser context by RefuseDocumentType.
char g_refusedMarker = 0;

// Called at "<!DOCTYPE": stops the parser before any declaration is read.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  parser->_private = &g_refusedMarker;
  xmlStopParser(parser);
}

void InitializeOnce() {
  // libxml2 must be initialised once before parsers run on several threads.
  static const bool initialized = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialized;
}

}  // namespace

KvlXmlDoc* XML_ParseMemory(const char* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return nullptr;
  }
  InitializeOnce();
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) {
    return nullptr;
  }
  parser->sax->internalSubset = RefuseDocumentType;
  // Parse errors are answered by a null document; nothing is reported. (The
  // generic lambda fits the handler type of every libxml2 version.)
  parser->sax->serror = [](void*, auto) {};
  xmlDocPtr document = xmlCtxtReadMemory(parser, buffer, size, nullptr, nullptr, kParseOptions);
  const bool refused = parser->_private == &g_refusedMarker || !parser->wellFormed;
  xmlFreeParserCtxt(parser);
  if (document != nullptr && (refused || xmlDocGetRootElement(document) == nullptr)) {
    xmlFreeDoc(document);
    document = nullptr;
  }
  return reinterpret_cast<KvlXmlDoc*>(document);
}

void XML_FreeDoc(KvlXmlDoc* document) {
  if (document != nullptr) {
    xmlFreeDoc(ToDoc(document));
  }
}

KvlXmlNode* XML_DocGetRootElement(KvlXmlDoc* document) {
  return document != nullptr ? FromNode(xmlDocGetRootElement(ToDoc(document))) : nullptr;
}

KvlXmlNode* XML_NodeFirstChild(KvlXmlNode* node) {
  return node != nullptr ? FromNode(ToNode(node)->children) : nullptr;
}

KvlXmlNode* XML_NodeNext(KvlXmlNode* node) { return node != nullptr ? FromNode(ToNode(node)->next) : nullptr; }

const char* XML_NodeName(KvlXmlNode* node) {
  if (node == nullptr || ToNode(node)->type != XML_ELEMENT_NODE) {
    return nullptr;
  }
  return reinterpret_cast<const char*>(ToNode(node)->name);
}

char* XML_GetProp(KvlXmlNode* node, const char* name) {
  if (node == nullptr || name == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<char*>(xmlGetProp(ToNode(node), AsXmlText(name)));
}

char* XML_NodeGetContent(KvlXmlNode* node) {
  if (node == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<char*>(xmlNodeGetContent(ToNode(node)));
}

int XML_Strcmp(const char* a, const char* b) { return xmlStrcmp(AsXmlText(a), AsXmlText(b)); }

void XML_Free(void* memory) {
  if (memory != nullptr) {
    xmlFree(memory);
  }
}
