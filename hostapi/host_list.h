// The host's list protocol: a host list hands out an iterator, the iterator
// walks the elements, and both are released when done. The elements are
// pointers into the list (for a path list: NUL-terminated UTF-16 texts),
// valid while the list is held. Neither object is reference-counted.
#pragma once

class IHostListIterator {
 public:
  // The current element.
  virtual const void* Current() = 0;
  virtual void Advance() = 0;
  // True once the walk has passed the last element.
  virtual bool AtEnd() = 0;
  // Frees the iterator.
  virtual void Release() = 0;

 protected:
  ~IHostListIterator() = default;
};

class IHostList {
 public:
  // Frees the list; its elements go with it.
  virtual void Release() = 0;
  // A new iterator at the first element.
  virtual IHostListIterator* CreateIterator() = 0;

 protected:
  ~IHostList() = default;
};
