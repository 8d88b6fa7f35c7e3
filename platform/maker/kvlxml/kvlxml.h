// The maker's XML library, under the names the components call, over
// libxml2: parse a document from memory, reach its root element, walk element
// children, read attributes and text. Texts are UTF-8.
//
// Documents come from outside (data files, configuration items), so parsing
// never touches the network, expands no entity and refuses a document with a
// document type declaration (the only place entities can be declared); a
// document that is not well formed is refused too.
#pragma once

// Opaque handles of a parsed document and of one of its nodes.
struct KvlXmlDoc;
struct KvlXmlNode;

// Parses size bytes; null when the text is not a well-formed document (or
// carries a document type declaration). Free the document with XML_FreeDoc.
KvlXmlDoc* XML_ParseMemory(const char* buffer, int size);

// Frees a document and every node of it; null is ignored.
void XML_FreeDoc(KvlXmlDoc* document);

// The document's root element; null for a null document.
KvlXmlNode* XML_DocGetRootElement(KvlXmlDoc* document);

// Node walking: the first child and the next sibling of any kind (elements,
// text, comments...), null at the end.
KvlXmlNode* XML_NodeFirstChild(KvlXmlNode* node);
KvlXmlNode* XML_NodeNext(KvlXmlNode* node);

// The name of an element (owned by the document); null for a node of any
// other kind, so that a text node never passes for an element.
const char* XML_NodeName(KvlXmlNode* node);

// The value of an element's attribute, or null when it has none. Free it
// with XML_Free.
char* XML_GetProp(KvlXmlNode* node, const char* name);

// The text of a node: a text or CDATA node its text, an element the text of
// all its descendants in document order. Null for a null node. Free it with
// XML_Free.
char* XML_NodeGetContent(KvlXmlNode* node);

// Compares two texts byte by byte: 0 when equal, negative or positive
// otherwise; null sorts before any text and equals null.
int XML_Strcmp(const char* a, const char* b);

// Frees a text from XML_GetProp or XML_NodeGetContent; null is ignored.
void XML_Free(void* memory);
