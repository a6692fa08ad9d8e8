// CircularList: the intrusive doubly linked list of the runtime. A lone node,
// or an empty list head, points to itself in both directions. Used as a queue:
// members are added after the head (newest) and taken from the head's
// previous side (oldest). Every operation runs under DriverLock.
#pragma once

namespace morvane {

struct CircularList {
  CircularList* next;
  CircularList* prev;

  // constexpr so that global list heads are set up before any constructor
  // of the driver runs.
  constexpr CircularList() : next(this), prev(this) {}
  CircularList(const CircularList&) = delete;
  CircularList& operator=(const CircularList&) = delete;

  void Init() { next = prev = this; }
  bool IsLinked() const { return next != this; }
  bool IsEmpty() const { return next == this; }

  // Links an unlinked node directly after this head (the newest member).
  void InsertAfter(CircularList* node) {
    if (node->IsLinked()) return;
    node->next = next;
    node->prev = this;
    next->prev = node;
    next = node;
  }
  // InsertAfter for a node just made and never linked: its own links are
  // written, not read (a queue that makes its nodes for each insertion pays
  // no test that cannot fail).
  void InsertNewAfter(CircularList* node) {
    node->next = next;
    node->prev = this;
    next->prev = node;
    next = node;
  }
  // Links an unlinked node directly before this head (the next one taken).
  void InsertBefore(CircularList* node) {
    if (node->IsLinked()) return;
    node->prev = prev;
    node->next = this;
    prev->next = node;
    prev = node;
  }
  // The member PopFirst would take, or null.
  CircularList* First() const { return IsEmpty() ? nullptr : prev; }
  static void Unlink(CircularList* node) {
    if (!node->IsLinked()) return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->Init();
  }
  // This head takes over all members of source in their order; source
  // becomes empty. The destination is normally empty; should it hold members
  // already, they stay older than the ones taken over (taken first), rather
  // than being cut loose with pointers into this list.
  void Splice(CircularList* source) {
    if (source == this || source->IsEmpty()) return;
    CircularList* sourceNewest = source->next;
    CircularList* sourceOldest = source->prev;
    CircularList* ownNewest = next;  // this head itself when empty
    sourceOldest->next = ownNewest;
    ownNewest->prev = sourceOldest;
    next = sourceNewest;
    sourceNewest->prev = this;
    source->Init();
  }
  CircularList* PopFirst() {
    CircularList* node = First();
    if (node) Unlink(node);
    return node;
  }
  // PopFirst for a member that is freed (or made anew) before anything links
  // it again: its own links are left as they were instead of being reset.
  CircularList* TakeFirst() {
    if (IsEmpty()) return nullptr;
    CircularList* node = prev;
    prev = node->prev;
    prev->next = this;
    return node;
  }
};

}  // namespace morvane
