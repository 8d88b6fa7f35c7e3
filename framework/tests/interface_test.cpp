// Interface ids, the generic QueryInterface table, shared counts across
// sub-objects, in-place objects and the VexoPtr holder.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"

namespace {

// Derives from IVexoInterface, so it carries the shared count's AddRef and Release; the protected
// destructor means an object is ended by releasing it, not by deleting through this interface.
class IFirst : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{CA727B5B-0E5C-7BC9-7748-8ABB1F322703}");
  virtual int First() = 0;

 protected:
  ~IFirst() = default;
};

class ISecond : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{EF3AD221-4B05-3C1A-29EA-DB86869FFBCE}");
  virtual int Second() = 0;

 protected:
  ~ISecond() = default;
};

// Unlike IFirst and ISecond this interface does not derive from IVexoInterface, so it has no
// AddRef or Release of its own and can only be handed out as an uncounted view.
class IUncounted {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{12A41B8A-162A-184F-BE2A-14AB131B15FA}");
  virtual int Peek() = 0;

 protected:
  ~IUncounted() = default;
};

// Counts destructor runs across all objects in this file; each test that reads it sets it back to
// 0 first.
int g_destroyed = 0;

// The false in the IUncounted entry makes a query for that interface hand out a pointer without
// adding to the count, as the test checking for a count of 1 shows.
class CTwoFaced : public Vexo::VexoObject<CTwoFaced, IFirst, ISecond, IUncounted> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IFirst>, Vexo::InterfaceEntry<ISecond>,
                                            Vexo::InterfaceEntry<IUncounted, false>>;
  int First() override { return 1; }
  int Second() override { return 2; }
  int Peek() override { return 3; }

 protected:
  ~CTwoFaced() override { ++g_destroyed; }
};

TEST(InterfaceId, WordsFollowTheGuidLayout) {
  constexpr VexoIID id = Vexo::MakeIid("{CA727B5B-0E5C-7BC9-7748-8ABB1F322703}");
  EXPECT_EQ(id.word0, 0xCA727B5Bu);
  EXPECT_EQ(id.word1, 0x7BC90E5Cu);  // first 16-bit field in the low half
  EXPECT_EQ(id.word2, 0xBB8A4877u);  // bytes 77 48 8A BB read little-endian
  EXPECT_EQ(id.word3, 0x0327321Fu);  // bytes 1F 32 27 03
}

TEST(QueryInterface, FollowsTheRulesInOrder) {
  auto* object = new CTwoFaced();
  // Differs from IFirst's id only in the lowest bit of the last word, so a match would mean that
  // word was left out of the comparison.
  const VexoIID unknownLastWord = {IFirst::kIid.word0, IFirst::kIid.word1, IFirst::kIid.word2, IFirst::kIid.word3 ^ 1};
  // A recognisable value that shows whether a failed query wrote to the out slot.
  void* out = reinterpret_cast<void*>(0x1234);

  // Unknown id: 0x80000103 and out untouched, with or without an out slot.
  EXPECT_EQ(object->QueryInterface(unknownLastWord, &out), VEXO_E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(object->QueryInterface(unknownLastWord, nullptr), VEXO_E_NOINTERFACE);
  // Known id with no out slot.
  EXPECT_EQ(object->QueryInterface(ISecond::kIid, nullptr), VEXO_E_INVALIDARG);
  // Neither failed query added a count: only the creation's 1 remains.
  EXPECT_EQ(object->RefCountForTesting(), 1u);

  // Known id on a null object: out nulled, 0x8000010D.
  EXPECT_EQ(Vexo::QueryInterfaceOf<CTwoFaced>(nullptr, ISecond::kIid, &out), VEXO_E_NULL_OBJECT);
  // Unlike the unknown-id case, the null-object case clears the out slot.
  EXPECT_EQ(out, nullptr);
  // Without an out slot the invalid-argument code comes first, even for a null object.
  EXPECT_EQ(Vexo::QueryInterfaceOf<CTwoFaced>(nullptr, ISecond::kIid, nullptr), VEXO_E_INVALIDARG);

  object->Release();
}

TEST(QueryInterface, SubObjectsShareOneCount) {
  g_destroyed = 0;
  auto* object = new CTwoFaced();
  ISecond* second = nullptr;
  ASSERT_EQ(object->QueryInterface(ISecond::kIid, reinterpret_cast<void**>(&second)), VEXO_OK);
  EXPECT_EQ(second->Second(), 2);
  EXPECT_EQ(object->RefCountForTesting(), 2u);
  EXPECT_EQ(second->Release(), 1u);

  IUncounted* view = nullptr;
  ASSERT_EQ(object->QueryInterface(IUncounted::kIid, reinterpret_cast<void**>(&view)), VEXO_OK);
  EXPECT_EQ(view->Peek(), 3);
  EXPECT_EQ(object->RefCountForTesting(), 1u);  // uncounted view

  // Releasing the last count through the second sub-object destroys the whole object.
  ASSERT_EQ(object->QueryInterface(ISecond::kIid, reinterpret_cast<void**>(&second)), VEXO_OK);
  // Drops the creation's count; the count taken by the query still keeps the object alive.
  object->Release();
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

// Declared ahead so the kCountOnOwnLine specialization can name it before VexoObject<CBusy, ...>
// is instantiated, since an explicit specialization must come before its first use.
class CBusy;

}  // namespace

template <>
inline constexpr bool Vexo::kCountOnOwnLine<CBusy> = true;

namespace {

// An object many threads count at once: its count sits on a line of its own.
class CBusy : public Vexo::VexoObject<CBusy, IFirst, ISecond> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IFirst>, Vexo::InterfaceEntry<ISecond>>;
  int First() override { return m_read; }
  int Second() override { return m_read + 1; }
  // Dividing an address by 64 gives the index of its 64-byte block, so equal results mean two
  // fields share a cache line.
  uintptr_t CountLine() const { return reinterpret_cast<uintptr_t>(&m_refCount) / 64; }
  uintptr_t ReadLine() const { return reinterpret_cast<uintptr_t>(&m_read) / 64; }
  uintptr_t HeadLine() const { return reinterpret_cast<uintptr_t>(this) / 64; }

 protected:
  ~CBusy() override { ++g_destroyed; }

 private:
  int m_read = 5;
};

TEST(QueryInterface, ACountOnItsOwnLineSharesNoLineAndCountsAsAnyOther) {
  g_destroyed = 0;
  auto* object = new CBusy();
  EXPECT_NE(object->CountLine(), object->ReadLine());
  EXPECT_NE(object->CountLine(), object->HeadLine());
  // The whole object starts on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % 64, 0u);

  ISecond* second = nullptr;
  ASSERT_EQ(object->QueryInterface(ISecond::kIid, reinterpret_cast<void**>(&second)), VEXO_OK);
  // m_read is 5, so Second answers 6.
  EXPECT_EQ(second->Second(), 6);
  EXPECT_EQ(object->RefCountForTesting(), 2u);
  object->Release();
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

class CLocal : public Vexo::VexoObject<CLocal, IFirst> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IFirst>>;
  int First() override { return 7; }

 protected:
  ~CLocal() override { ++g_destroyed; }
};

TEST(InterfaceInPlace, SurvivesPairsAndDiesWithItsScope) {
  g_destroyed = 0;
  {
    // Lives in this scope rather than on the heap, starting with a count of 1 that no Release here
    // removes.
    VexoInterfaceInPlace<CLocal, IFirst> local;
    IFirst* handed = local.AsInterface();
    handed->AddRef();
    EXPECT_EQ(handed->Release(), 1u);
    {
      VexoPtr<IFirst> held(handed);  // a callee holding it for a while
      EXPECT_EQ(held->First(), 7);
    }
    EXPECT_EQ(g_destroyed, 0);
    // The AddRef and Release pair and the VexoPtr's hold balanced out, leaving the starting count;
    // the object ends with the scope, not by a count reaching 0.
    EXPECT_EQ(local.RefCountForTesting(), 1u);
  }
  EXPECT_EQ(g_destroyed, 1);
}

TEST(VexoPtr, CountsCopiesMovesAndQueries) {
  g_destroyed = 0;
  {
    // Adopt takes over the creation's count without adding one, so the holders' releases at scope
    // end bring it to 0.
    auto first = VexoPtr<IFirst>::Adopt(new CTwoFaced());
    VexoPtr<IFirst> copy = first;
    VexoPtr<IFirst> moved = std::move(copy);
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from pointer is empty
    VexoPtr<ISecond> second;
    EXPECT_EQ(second.QueryFrom(first.get()), VEXO_OK);
    EXPECT_EQ(second->Second(), 2);
    // A null source fails and leaves the holder empty.
    EXPECT_EQ(second.QueryFrom(static_cast<IFirst*>(nullptr)), VEXO_E_NULL_OBJECT);
    EXPECT_FALSE(second);

    IFirst* raw = nullptr;
    EXPECT_EQ(first->QueryInterface(IFirst::kIid, reinterpret_cast<void**>(&raw)), VEXO_OK);
    // The query added a count; adopting it lets this holder release it, which is why exactly one
    // destruction is seen after the scope.
    auto adopted = VexoPtr<IFirst>::Adopt(raw);
    EXPECT_EQ(adopted, first);
  }
  EXPECT_EQ(g_destroyed, 1);
}

// Any value whose 32-bit sign bit is clear counts as success, so 1 and 0x7FFFFFFF succeed as well
// as 0.
TEST(ResultCodes, SuccessIsNotNegative) {
  EXPECT_TRUE(Vexo::Succeeded(0));
  EXPECT_TRUE(Vexo::Succeeded(1));
  EXPECT_TRUE(Vexo::Succeeded(0x7FFFFFFF));
  EXPECT_TRUE(Vexo::Failed(VEXO_E_FAIL));
  EXPECT_TRUE(Vexo::Failed(VEXO_E_NOT_CACHED));
}

}  // namespace
