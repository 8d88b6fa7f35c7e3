// The XML calls as the components use them: walk element children, read
// attributes and element texts; refusal of malformed documents and of
// documents that declare entities.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/maker/kvlxml/kvlxml.h"

namespace {

// Freeing through XML_FreeDoc in the deleter releases each document even when an ASSERT returns
// early from a test.
struct DocDeleter {
  void operator()(KvlXmlDoc* document) const { XML_FreeDoc(document); }
};
using DocHolder = std::unique_ptr<KvlXmlDoc, DocDeleter>;

// The parser reads exactly text.size() bytes, so no terminator is needed; the length must fit in
// an int.
DocHolder Parse(const std::string& text) {
  return DocHolder(XML_ParseMemory(text.data(), static_cast<int>(text.size())));
}

// Takes a text from the library and frees it; "<null>" stands for null.
std::string Take(char* text) {
  // The copy must be taken before XML_Free, or value would point into freed memory.
  std::string value = text != nullptr ? text : "<null>";
  XML_Free(text);
  return value;
}

// The components' idiom: the text of an element is the content of its first
// child node.
std::string ElementText(KvlXmlNode* element) { return Take(XML_NodeGetContent(XML_NodeFirstChild(element))); }

// XML_Strcmp takes the null name of text, comment and instruction nodes as unequal to any name, so
// non-element siblings drop out without a type check. Matches stay in document order.
std::vector<KvlXmlNode*> ChildElements(KvlXmlNode* parent, const char* name) {
  std::vector<KvlXmlNode*> found;
  for (KvlXmlNode* child = XML_NodeFirstChild(parent); child != nullptr; child = XML_NodeNext(child)) {
    if (XML_Strcmp(XML_NodeName(child), name) == 0) {
      found.push_back(child);
    }
  }
  return found;
}

TEST(KvlXml, WalkSettingsDocument) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DeepHardeningConfiguration>\n"
      "  <!-- rules -->\n"
      "  <Version>12</Version>\n"
      "  <L1>a.exe|b.exe</L1>\n"
      "  <CmdRules>\n"
      "    <CmdRule name=\"powershell.exe\" op=\"7\" active=\"2\">\n"
      "      <str>-enc</str>\n"
      "      <Exclude><![CDATA[C:\\a<b>\\*]]></Exclude>\n"
      "    </CmdRule>\n"
      "    text\n"
      "    <CmdRule name=\"caf\xC3\xA9 &amp; co\" note=\"&#x4E2D;&lt;\"/>\n"
      "  </CmdRules>\n"
      "</DeepHardeningConfiguration>\n";
  // Whitespace between elements, the comment and the stray "text" are all sibling nodes that
  // ChildElements passes over.
  DocHolder document = Parse(text);
  ASSERT_NE(document, nullptr);
  KvlXmlNode* root = XML_DocGetRootElement(document.get());
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(XML_NodeName(root), "DeepHardeningConfiguration");

  const auto versions = ChildElements(root, "Version");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(ElementText(versions[0]), "12");
  EXPECT_EQ(ElementText(ChildElements(root, "L1").at(0)), "a.exe|b.exe");

  // at(0) throws when an expected element is missing, rather than reading past an empty vector.
  const auto rules = ChildElements(ChildElements(root, "CmdRules").at(0), "CmdRule");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(Take(XML_GetProp(rules[0], "name")), "powershell.exe");
  EXPECT_EQ(Take(XML_GetProp(rules[0], "op")), "7");
  EXPECT_EQ(Take(XML_GetProp(rules[0], "temp")), "<null>");
  EXPECT_EQ(ElementText(ChildElements(rules[0], "str").at(0)), "-enc");
  // CDATA content comes back as written: the "<b>" inside it is text, not an element.
  EXPECT_EQ(ElementText(ChildElements(rules[0], "Exclude").at(0)), "C:\\a<b>\\*");
  // Predefined entities and character references are decoded, texts are UTF-8.
  EXPECT_EQ(Take(XML_GetProp(rules[1], "name")), "caf\xC3\xA9 & co");
  EXPECT_EQ(Take(XML_GetProp(rules[1], "note")), "\xE4\xB8\xAD<");
  // An empty element has no first child: no text.
  EXPECT_EQ(ElementText(rules[1]), "<null>");
  // An element's own content gathers its descendants' text.
  EXPECT_EQ(Take(XML_NodeGetContent(versions[0])), "12");
}

TEST(KvlXml, OnlyElementsHaveNames) {
  // The root's children are, in order, a text, a comment, a processing instruction and the element
  // b, so only the fourth gets a name.
  DocHolder document = Parse("<a>text<!--c--><?pi x?><b/></a>");
  ASSERT_NE(document, nullptr);
  KvlXmlNode* child = XML_NodeFirstChild(XML_DocGetRootElement(document.get()));
  std::vector<std::string> names;
  for (; child != nullptr; child = XML_NodeNext(child)) {
    const char* name = XML_NodeName(child);
    names.push_back(name != nullptr ? name : "<null>");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"<null>", "<null>", "<null>", "b"}));
}

TEST(KvlXml, DeclaredEncodingIsConvertedToUtf8) {
  // The declared Latin-1 is converted, so each single input byte comes back as two UTF-8 bytes.
  DocHolder document = Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xE9\">\xE0</a>");
  ASSERT_NE(document, nullptr);
  KvlXmlNode* root = XML_DocGetRootElement(document.get());
  EXPECT_EQ(Take(XML_GetProp(root, "v")), "\xC3\xA9");
  EXPECT_EQ(ElementText(root), "\xC3\xA0");
}

// Four bytes cover exactly "<a/>"; the full length adds text after the root, which is not well
// formed, and three bytes leave the tag unclosed.
TEST(KvlXml, OnlyTheGivenBytesAreParsed) {
  const std::string text = "<a/>trailing garbage";
  EXPECT_NE(XML_DocGetRootElement(DocHolder(XML_ParseMemory(text.data(), 4)).get()), nullptr);
  EXPECT_EQ(DocHolder(XML_ParseMemory(text.data(), static_cast<int>(text.size()))), nullptr);
  EXPECT_EQ(DocHolder(XML_ParseMemory(text.data(), 3)), nullptr);
}

TEST(KvlXml, MalformedDocumentsAreRefused) {
  // The cases are: empty, blank, no element, an unclosed element, a mismatched end tag, two roots,
  // a repeated attribute, an undeclared entity, an unterminated reference, misnested elements, a
  // declaration with no element, and bytes that are not UTF-8.
  const char* const cases[] = {
      "",
      "   ",
      "plain text",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "<a x='1' x='2'/>",
      "<a>&undeclared;</a>",
      "<a>&amp</a>",
      "<a><b></a></b>",
      "<?xml version=\"1.0\"?>",
      "<a>\xFF\xFE</a>",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text), nullptr);
  }
  // A null buffer and a size of zero or less are refused before any parser is made.
  EXPECT_EQ(XML_ParseMemory(nullptr, 4), nullptr);
  EXPECT_EQ(XML_ParseMemory("<a/>", -1), nullptr);
  EXPECT_EQ(XML_ParseMemory("<a/>", 0), nullptr);
}

// Every case opens with a document type declaration and must come back null. They declare nothing,
// an internal entity, an external file entity, an external DTD, or five entity levels of ten
// references each, where l5 would expand to 100000 copies of "ha".
TEST(KvlXml, DocumentTypeDeclarationsAreRefused) {
  const char* const cases[] = {
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///nonexistent/secret.txt\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>",
      "<!DOCTYPE a [<!ENTITY l0 \"ha\"><!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
      "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
      "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
      "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
      "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">]><a v=\"&l5;\">&l5;</a>",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text), nullptr);
  }
}

TEST(KvlXml, NullArgumentsAreHarmless) {
  EXPECT_EQ(XML_DocGetRootElement(nullptr), nullptr);
  EXPECT_EQ(XML_NodeFirstChild(nullptr), nullptr);
  EXPECT_EQ(XML_NodeNext(nullptr), nullptr);
  EXPECT_EQ(XML_NodeName(nullptr), nullptr);
  EXPECT_EQ(XML_NodeGetContent(nullptr), nullptr);
  EXPECT_EQ(XML_GetProp(nullptr, "a"), nullptr);
  DocHolder document = Parse("<a b=\"1\"/>");
  ASSERT_NE(document, nullptr);
  // A null attribute name on a valid element also answers null.
  EXPECT_EQ(XML_GetProp(XML_DocGetRootElement(document.get()), nullptr), nullptr);
  XML_Free(nullptr);
  XML_FreeDoc(nullptr);
}

// Bytes are compared as they are, so case matters, a prefix sorts first, and null sorts before any
// text.
TEST(KvlXml, StrcmpComparesBytes) {
  EXPECT_EQ(XML_Strcmp("Det", "Det"), 0);
  EXPECT_NE(XML_Strcmp("Det", "det"), 0);
  EXPECT_LT(XML_Strcmp("Det", "Dets"), 0);
  EXPECT_GT(XML_Strcmp("b", "a"), 0);
  EXPECT_EQ(XML_Strcmp(nullptr, nullptr), 0);
  EXPECT_LT(XML_Strcmp(nullptr, "a"), 0);
  EXPECT_GT(XML_Strcmp("a", nullptr), 0);
}

// Four threads parse 200 times each; every thread counts into its own slot, so no counter is
// shared, and each slot must reach 200.
TEST(KvlXml, ParsesOnSeveralThreadsAtOnce) {
  const std::string text = "<Root><Det ID=\"40\" Action=\"Block\"/></Root>";
  std::vector<std::thread> threads;
  std::vector<int> results(4, 0);
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        DocHolder document = Parse(text);
        KvlXmlNode* det = XML_NodeFirstChild(XML_DocGetRootElement(document.get()));
        results[t] += Take(XML_GetProp(det, "ID")) == "40" ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(results, std::vector<int>(4, 200));
}

}  // namespace
