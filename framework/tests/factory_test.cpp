// The class factory: hashing of type-name texts, replacement on equal hashes,
// and the framework's 23 registered value forms.
#include <gtest/gtest.h>

#include <string>

#include "framework/vexo_factory.h"
#include "framework/vexo_serializable.h"

namespace {

IVexoSerializable* FirstCreator() { return nullptr; }
IVexoSerializable* SecondCreator() { return nullptr; }

TEST(FactoryHash, IsDjb2OverUtf16Units) {
  EXPECT_EQ(CVexoFactory::HashTypeName(nullptr), 5381u);
  EXPECT_EQ(CVexoFactory::HashTypeName(u""), 5381u);
  EXPECT_EQ(CVexoFactory::HashTypeName(u"a"), 5381u * 33 + 'a');
  EXPECT_EQ(CVexoFactory::HashTypeName(u"\u00e9"), 5381u * 33 + 0xE9);
  // Wraps in 32 bits rather than growing.
  uint32_t expected = 5381;
  for (char16_t unit : std::u16string(u"class CVexoSerializableMap *")) expected = expected * 33 + unit;
  EXPECT_EQ(CVexoFactory::HashTypeName(u"class CVexoSerializableMap *"), expected);
}

TEST(Factory, EqualHashReplacesTheEarlierCreator) {
  // "Ez" and "FY" hash alike (69 x 33 + 122 == 70 x 33 + 89), and so does
  // any text that differs from another only by one of them for the other.
  const char16_t* first = u"class CEzValue *";
  const char16_t* second = u"class CFYValue *";
  ASSERT_EQ(CVexoFactory::HashTypeName(first), CVexoFactory::HashTypeName(second));

  CVexoFactory factory;
  EXPECT_EQ(factory.Register(first, &FirstCreator), &FirstCreator);
  EXPECT_EQ(factory.Lookup(second), &FirstCreator);  // only hashes are compared
  EXPECT_EQ(factory.Register(second, &SecondCreator), &SecondCreator);
  EXPECT_EQ(factory.Lookup(first), &SecondCreator);
  EXPECT_EQ(factory.Lookup(second), &SecondCreator);
  EXPECT_EQ(factory.Lookup(u"class CUnknown *"), nullptr);
}

TEST(Factory, NullTextLooksForTheEmptyHash) {
  CVexoFactory factory;
  EXPECT_EQ(factory.Lookup(nullptr), nullptr);
  factory.Register(u"", &FirstCreator);
  EXPECT_EQ(factory.Lookup(nullptr), &FirstCreator);
}

// The type-name texts as they travel on the wire, in registration order.
constexpr const char16_t* kRegisteredTypeNames[] = {
    u"class CSimpleSerializable<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > > *",
    u"class CSimpleSerializable<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > > *",
    u"class CSimpleSerializableList<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > > *",
    u"class CSimpleSerializableList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > > *",
    u"class CVexoSerializableList *",
    u"class CVexoSerializableMap *",
    u"class CBasicSerializable *",
    u"class CSimpleSerializable<unsigned long> *",
    u"class CSimpleSerializable<bool> *",
    u"class CSimpleSerializable<int> *",
    u"class CSimpleSerializable<double> *",
    u"class CSimpleSerializable<unsigned char> *",
    u"class CSimpleSerializable<uint16_t> *",
    u"class CSimpleSerializable<unsigned __int64> *",
    u"class CSimpleSerializable<__int64> *",
    u"class CSimpleSerializableList<bool> *",
    u"class CSimpleSerializableList<int> *",
    u"class CSimpleSerializableList<unsigned long> *",
    u"class CSimpleSerializableList<double> *",
    u"class CSimpleSerializableList<unsigned char> *",
    u"class CSimpleSerializableList<unsigned __int64> *",
    u"class CSimpleSerializableList<__int64> *",
    u"class CInfoDiscardFilterList *",
};

TEST(Factory, EveryFrameworkFormIsRegisteredUnderItsOwnText) {
  CVexoFactory& factory = CVexoFactory::Instance();
  for (const char16_t* name : kRegisteredTypeNames) {
    const std::u16string text = name;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    VexoCreator creator = factory.Lookup(name);
    ASSERT_NE(creator, nullptr);
    IVexoSerializable* made = creator();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::u16string(made->GetTypeName()), text);
    // Made with one count: the creator's reference is the last one.
    made->AddRef();
    EXPECT_EQ(made->Release(), 1u);
    EXPECT_EQ(made->Release(), 0u);
  }
}

TEST(Factory, InstanceIsOneFactory) { EXPECT_EQ(&CVexoFactory::Instance(), &CVexoFactory::Instance()); }

}  // namespace
