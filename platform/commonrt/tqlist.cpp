/*
 * Splices caller-supplied elements into and out of a doubly linked chain; inserts at either end go
 * through AddHead and AddTail, and the calls that take elements out all go through Remove.
 */
#include "tqlist.h"

TQListEl::~TQListEl() = default;

TQList::~TQList() = default;

void TQList::AddHead(TQListEl* el) {
  el->prev = nullptr;
  el->next = head;
  if (head != nullptr) {
    head->prev = el;
  } else {
    tail = el;
  }
  head = el;
  ++count;
}

void TQList::AddTail(TQListEl* el) {
  el->next = nullptr;
  el->prev = tail;
  if (tail != nullptr) {
    tail->next = el;
  } else {
    head = el;
  }
  tail = el;
  ++count;
}

void TQList::InsertBefore(TQListEl* position, TQListEl* el) {
  if (position == nullptr) {
    AddTail(el);
    return;
  }
  if (position == head) {
    AddHead(el);
    return;
  }
  el->prev = position->prev;
  el->next = position;
  // The head case has already gone to AddHead, so position->prev is not null here in a consistent
  // list.
  position->prev->next = el;
  position->prev = el;
  ++count;
}

void TQList::InsertAfter(TQListEl* position, TQListEl* el) {
  if (position == nullptr) {
    AddHead(el);
    return;
  }
  if (position == tail) {
    AddTail(el);
    return;
  }
  el->next = position->next;
  el->prev = position;
  position->next->prev = el;
  position->next = el;
  ++count;
}

void TQList::Remove(TQListEl* el) {
  if (el->prev != nullptr) {
    el->prev->next = el->next;
  } else {
    head = el->next;
  }
  if (el->next != nullptr) {
    el->next->prev = el->prev;
  } else {
    tail = el->prev;
  }
  // Cleared last, because the steps above still read both links.
  el->prev = nullptr;
  el->next = nullptr;
  --count;
}

TQListEl* TQList::RemoveHead() {
  TQListEl* el = head;
  if (el != nullptr) Remove(el);
  return el;
}

TQListEl* TQList::RemoveTail() {
  TQListEl* el = tail;
  if (el != nullptr) Remove(el);
  return el;
}

// Each element is unlinked before its delete, so its destructor runs with cleared links.
void TQList::DeleteAll() {
  while (TQListEl* el = RemoveHead()) delete el;
}
