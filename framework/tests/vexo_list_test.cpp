// The in-place list: in-place node and iterator first, heap ones after, and
// the linking operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "framework/config_result.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_list.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_serializable.h"

namespace {

using IntList = Vexo::ListInPlace<int>;
using Iterator = IList<int>::IListIterator;

// Walks from head to tail and then gives the iterator back, so the list's iterator slot is free
// again when this returns.
std::vector<int> Forward(IList<int>& list) {
  std::vector<int> values;
  Iterator* it = list.FromHead();
  for (; !it->IsEnd(); it->Next()) values.push_back(*it->Value());
  ReleaseListIterator(&it);
  return values;
}

// Walks from the tail with Prev, so reading both directions checks the back links as well as the
// forward ones.
std::vector<int> Backward(IList<int>& list) {
  std::vector<int> values;
  Iterator* it = list.FromTail();
  for (; !it->IsEnd(); it->Prev()) values.push_back(*it->Value());
  ReleaseListIterator(&it);
  return values;
}

// The list holds one node slot inside itself. The first push takes it, the second goes to the
// heap, and Clear frees the slot so that a later push, even PushFront, uses it again.
TEST(VexoListTest, FirstNodeIsInPlaceAndFreeAgainAfterClear) {
  IntList list;
  const int one = 1, two = 2;
  Vexo::Node<int>* first = list.PushBack(&one);
  EXPECT_TRUE(list.IsInPlace(first));
  Vexo::Node<int>* second = list.PushBack(&two);
  EXPECT_FALSE(list.IsInPlace(second));
  EXPECT_EQ(list.GetCount(), 2u);

  list.Clear();
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.Front(), nullptr);
  EXPECT_TRUE(list.IsInPlace(list.PushFront(&two)));
}

// One iterator slot lives inside the list. While FromHead's iterator holds it, FromTail and Clone
// come from the heap. Releasing all three frees the slot for the next FromHead.
TEST(VexoListTest, SecondIteratorComesFromTheHeap) {
  IntList list;
  const int value = 7;
  list.PushBack(&value);
  Iterator* first = list.FromHead();
  Iterator* second = list.FromTail();
  EXPECT_TRUE(list.IsInPlace(first));
  EXPECT_FALSE(list.IsInPlace(second));
  Iterator* clone = first->Clone();
  EXPECT_FALSE(list.IsInPlace(clone));
  EXPECT_EQ(*clone->Value(), 7);
  for (Iterator* it : {first, second, clone}) it->Release();

  Iterator* again = list.FromHead();
  EXPECT_TRUE(list.IsInPlace(again));
  ReleaseListIterator(&again);
  // ReleaseListIterator nulls the holder, which is why the next call finds it empty.
  EXPECT_EQ(again, nullptr);
  ReleaseListIterator(&again);  // an empty holder is left alone
}

// On an empty list the iterator starts at the end, Value and Next answer null, and popping either
// end leaves the count at 0.
TEST(VexoListTest, EmptyListIteratesNothing) {
  IntList list;
  Iterator* it = list.FromHead();
  EXPECT_TRUE(it->IsEnd());
  EXPECT_EQ(it->Value(), nullptr);
  EXPECT_EQ(it->Next(), nullptr);
  ReleaseListIterator(&it);
  list.PopBack();  // nothing to remove
  list.PopFront();
  EXPECT_EQ(list.Back(), nullptr);
  EXPECT_EQ(list.GetCount(), 0u);
}

TEST(VexoListTest, EraseOfTheOnlyNodeEmptiesTheList) {
  IntList list;
  const int value = 3;
  list.PushBack(&value);
  Iterator* position = list.FromHead();
  // Erase answers a new iterator at the node after the erased one, here already the end, and takes
  // position back itself.
  Iterator* next = list.Erase(position);
  EXPECT_TRUE(next->IsEnd());
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.Front(), nullptr);
  EXPECT_EQ(list.Back(), nullptr);
  EXPECT_EQ(Forward(list), std::vector<int>{});
  ReleaseListIterator(&next);
  // Node and position were given back: both in-place slots are free.
  EXPECT_TRUE(list.IsInPlace(list.PushBack(&value)));
  Iterator* it = list.FromHead();
  EXPECT_TRUE(list.IsInPlace(it));
  ReleaseListIterator(&it);
}

// Pushing 1, 2 and 3 at the back, 0 at the front, then 4 at the back gives the order 0 to 4.
TEST(VexoListTest, PushPopAndEraseKeepBothDirectionsLinked) {
  IntList list;
  const int values[] = {0, 1, 2, 3, 4};
  list.PushBack(&values[1]);
  list.PushBack(&values[2]);
  list.PushBack(&values[3]);
  list.PushFront(&values[0]);
  list.PushBack(&values[4]);
  EXPECT_EQ(Forward(list), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Backward(list), (std::vector<int>{4, 3, 2, 1, 0}));

  // Two steps from the head land on the third node, which holds 2.
  Iterator* it = list.FromHead();
  it->Next();
  it->Next();
  Iterator* next = list.Erase(it);  // removes 2
  EXPECT_EQ(*next->Value(), 3);
  ReleaseListIterator(&next);
  EXPECT_EQ(Forward(list), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(Backward(list), (std::vector<int>{4, 3, 1, 0}));

  it = list.FromTail();
  // Nothing follows the tail, so the answered iterator is already at the end.
  next = list.Erase(it);  // removes the tail
  EXPECT_TRUE(next->IsEnd());
  ReleaseListIterator(&next);
  // After PopFront the list is {1, 3}; the PopBack below leaves {1}.
  list.PopFront();
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(*list.Front(), 1);
  EXPECT_EQ(*list.Back(), 3);
  list.PopBack();
  EXPECT_EQ(Backward(list), (std::vector<int>{1}));
  EXPECT_EQ(list.GetCount(), 1u);
}

TEST(VexoListTest, QueryInterfaceFailsForEveryId) {
  IntList list;
  // A pointer to itself is a non-null marker; if it changed, a failed query would have written the
  // out slot.
  void* sentinel = &sentinel;
  void* out = sentinel;
  for (const VexoIID& id : {IVexoSerializable::kIid, IVexoSerializableList::kIid, VexoIID{}}) {
    EXPECT_EQ(list.QueryInterface(id, &out), VEXO_E_FAIL);
    EXPECT_EQ(list.QueryInterface(id, nullptr), VEXO_E_FAIL);
  }
  EXPECT_EQ(out, sentinel);
}

TEST(VexoListTest, ReferenceCounting) {
  IntList inPlace;  // callees may take and give back references
  // The count goes to 2, and two Releases bring it back through 1 to 0.
  inPlace.AddRef();
  EXPECT_EQ(inPlace.Release(), 1u);
  EXPECT_EQ(inPlace.Release(), 0u);  // its scope, not Release, destroys it

  auto* onHeap = new Vexo::ListBase<int>();
  const int value = 1;
  onHeap->PushBack(&value);
  onHeap->PushBack(&value);
  // The list starts with a count of 1, so one Release takes it to 0.
  EXPECT_EQ(onHeap->Release(), 0u);  // deletes the list and its heap node
}

// A host-side result as the configuration store makes it: it holds a count on
// its value and gives it up when released.
class CTestConfigResult final : public IConfigResult {
 public:
  // Wrapping and then detaching leaves m_value with a count of its own, which the destructor takes
  // back with Adopt and lets go.
  CTestConfigResult(IVexoSerializable* value, int32_t status) {
    m_value = VexoPtr<IVexoSerializable>(value).Detach();
    m_status = status;
  }

  void AddRef() override { ++m_refCount; }
  // The count starts at 1, so the creator's single Release deletes the result.
  uint32_t Release() override {
    const uint32_t count = --m_refCount;
    if (count == 0) delete this;
    return count;
  }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }

 private:
  // The destructor is private, so only Release can destroy a result.
  ~CTestConfigResult() { VexoPtr<IVexoSerializable>::Adopt(m_value); }

  std::atomic<uint32_t> m_refCount{1};
};

TEST(VexoListTest, OneConfigResultNeedsNoHeapNodeOrIterator) {
  Vexo::ListInPlace<IConfigResult*> results;
  {
    // The store's side: one answer.
    auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(12));
    // The result takes its own count on the value. The value's holder goes out of scope at the end
    // of this block, so the result's count is the only one left.
    IConfigResult* result = new CTestConfigResult(value.get(), 0);
    EXPECT_TRUE(results.IsInPlace(results.PushBack(&result)));
  }
  // The reader's side.
  IList<IConfigResult*>::IListIterator* it = results.FromHead();
  EXPECT_TRUE(results.IsInPlace(it));
  ASSERT_FALSE(it->IsEnd());
  IConfigResult* first = *it->Value();
  EXPECT_EQ(first->m_status, 0);
  EXPECT_EQ(static_cast<CSimpleSerializable<uint32_t>*>(first->m_value)->GetValue(), 12u);
  // Each Release takes a result's count from 1 to 0, which deletes it and gives back its count on
  // the value.
  for (; !it->IsEnd(); it->Next()) (*it->Value())->Release();
  ReleaseListIterator(&it);
}

}  // namespace
