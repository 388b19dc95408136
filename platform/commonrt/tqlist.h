// The shared runtime's doubly linked list.
//
// A TQList is a head, a tail and a count; its elements (TQListEl and classes
// derived from it) carry their own previous and next links, so linking and
// unlinking never allocate.  Callers may link and unlink elements themselves
// through the public fields, or use the helpers below, which keep the three
// fields consistent.  The list never owns its elements: destroying a list
// leaves the elements still linked to it alone (DeleteAll deletes them).
// A list is not locked; its owner guards it.
#pragma once

#include "tqtypes.h"

class TQ_EXPORT TQListEl {
 public:
  TQListEl() = default;
  virtual ~TQListEl();

  TQListEl(const TQListEl&) = delete;
  TQListEl& operator=(const TQListEl&) = delete;

  TQListEl* prev = nullptr;
  TQListEl* next = nullptr;
};

class TQ_EXPORT TQList {
 public:
  TQList() = default;
  virtual ~TQList();

  TQList(const TQList&) = delete;
  TQList& operator=(const TQList&) = delete;

  // Link an unlinked element at the head or at the tail.
  void AddHead(TQListEl* el);
  void AddTail(TQListEl* el);
  // Link an unlinked element just before or just after one in the list (a
  // null position means the tail for InsertBefore and the head for
  // InsertAfter).
  void InsertBefore(TQListEl* position, TQListEl* el);
  void InsertAfter(TQListEl* position, TQListEl* el);
  // Unlink an element of this list; its links are cleared.
  void Remove(TQListEl* el);
  // Unlink and return the head or the tail; null when the list is empty.
  TQListEl* RemoveHead();
  TQListEl* RemoveTail();
  // Unlink and delete every element.
  void DeleteAll();

  TQListEl* head = nullptr;
  TQListEl* tail = nullptr;
  TQULONG count = 0;
};
