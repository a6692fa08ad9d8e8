#include "morvane/core/context.h"

#include <utility>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/debug.h"

namespace morvane {
namespace {

// The lines the assertions report: the kernel debugger's output names them,
// and tools that watch it look for them.
enum AssertLine : int {
  kPopNotInnermost = 65,
  kSetController = 115,
  kSetApplication = 135,
  kSetPlci = 155,
  kSetNcci = 178,
  kGetApplication = 201,
  kGetPlci = 207,
  kGetNcci = 213,
  kGetBProtocol = 219,
};

void ContextAssert(AssertLine line) {
  DebugPrint("Assertion failed in file %s, line %d", "context", unsigned(line));
  platform::DbgBreakPoint();
}

struct CurrentContext {
  RefObject* controller = nullptr;
  RefObject* application = nullptr;
  ContextPlci* plci = nullptr;
  ContextNcci* ncci = nullptr;
  ContextFrame* innermost = nullptr;
};

CurrentContext g_context;  // under DriverLock

// One slot's values form a stack: what each open frame saved, outermost
// first, then the current value. A value holds a counted reference only
// where it differs from the one below it (the outermost frame's from null):
// frames close innermost first, so a value equal to the one below it lives
// as long as that one does. Opening a frame then counts nothing, and only a
// real change counts or releases. A frame that has not changed a slot holds
// nothing for it: the value below is the current one.
//
// Under DriverLock: `old` leaves the top of a slot where `below` lies under
// it.
template <typename T, typename Releases>
void DropTop(T* old, T* below, Releases* releases) {
  if (old != below) releases->Add(old);
}

// The values one close of a frame gives up (declare it before the lock
// guard). A reference that is not the object's last is dropped at once,
// under the lock: no destructor can run then, and the record need not keep
// it. Only a last one waits for the record to go, after the lock, so that
// the destructor runs without it; nearly every value a frame set is held
// elsewhere as well (a PLCI by its application, a line by its PLCIs). A
// close drops at most one value per slot, and never a null one: a slot the
// frame changed holds an object, as the setters refuse null. So it needs
// neither the null test nor the room test of ContextReleases; every close
// runs through it.
class ClosedValues {
 public:
  ClosedValues() = default;
  ~ClosedValues() {
    for (unsigned n = count_; n != 0;) values_[--n]->Release();
  }
  ClosedValues(const ClosedValues&) = delete;
  ClosedValues& operator=(const ClosedValues&) = delete;

  void Add(RefObject* object) {
    if (!object->ReleaseUnlessLast()) values_[count_++] = object;
  }

 private:
  RefObject* values_[4];
  unsigned count_ = 0;
};

// The bits of ContextFrame::saved_.
enum SavedSlot : uint8_t {
  kSavedController = 1,
  kSavedApplication = 2,
  kSavedPlci = 4,
  kSavedNcci = 8,
};

}  // namespace

// The frame's private record, for the operations on the global one.
struct ContextFrameAccess {
  // Under DriverLock. Saves nothing yet: see Replace.
  static void Open(ContextFrame* frame) {
    frame->previous_ = g_context.innermost;
    frame->saved_ = 0;
    frame->open_ = true;
    g_context.innermost = frame;
  }

  // Under DriverLock, for the innermost frame: the values it saved take the
  // place of the current ones; the others never changed inside it. Inlined:
  // every handler's frame closes through it.
  template <typename Releases>
  [[gnu::always_inline]] static void Close(ContextFrame* frame, Releases* releases) {
    if (const uint8_t saved = frame->saved_) {
      Restore(g_context.controller, frame->controller_, saved & kSavedController, releases);
      Restore(g_context.application, frame->application_, saved & kSavedApplication, releases);
      Restore(g_context.plci, frame->plci_, saved & kSavedPlci, releases);
      Restore(g_context.ncci, frame->ncci_, saved & kSavedNcci, releases);
    }
    g_context.innermost = std::exchange(frame->previous_, nullptr);
    frame->saved_ = 0;
    frame->open_ = false;
  }

  // Under DriverLock, inside an open frame: the object becomes the current
  // value.
  template <typename Releases>
  static void ReplaceController(RefObject* object, Releases* releases) {
    Replace(g_context.controller, &ContextFrame::controller_, kSavedController, object, releases);
  }
  template <typename Releases>
  static void ReplaceApplication(RefObject* object, Releases* releases) {
    Replace(g_context.application, &ContextFrame::application_, kSavedApplication, object, releases);
  }
  template <typename Releases>
  static void ReplacePlci(ContextPlci* object, Releases* releases) {
    Replace(g_context.plci, &ContextFrame::plci_, kSavedPlci, object, releases);
  }
  template <typename Releases>
  static void ReplaceNcci(ContextNcci* object, Releases* releases) {
    Replace(g_context.ncci, &ContextFrame::ncci_, kSavedNcci, object, releases);
  }

  static bool IsOpen(const ContextFrame* frame) { return frame->open_; }

 private:
  // The same object again changes nothing. The first change of a slot in
  // the innermost frame saves the value there, which keeps its reference as
  // the value below; a later change replaces a value of the frame's own.
  // Inlined: every context change runs it for up to four slots.
  template <typename T, typename Releases>
  [[gnu::always_inline]] static void Replace(T*& slot, T* ContextFrame::*savedValue, SavedSlot bit, T* object,
                                             Releases* releases) {
    if (slot == object) return;
    ContextFrame* frame = g_context.innermost;
    if (!(frame->saved_ & bit)) {
      frame->saved_ = static_cast<uint8_t>(frame->saved_ | bit);
      frame->*savedValue = slot;
      if (object) object->AddRef();
      slot = object;
      return;
    }
    T* below = frame->*savedValue;
    if (object && object != below) object->AddRef();
    DropTop(std::exchange(slot, object), below, releases);
  }

  // The saved value stays behind in the frame: without its bit in saved_
  // nobody reads it.
  template <typename T, typename Releases>
  static void Restore(T*& slot, T* savedValue, bool wasSaved, Releases* releases) {
    if (!wasSaved) return;
    DropTop(slot, savedValue, releases);
    slot = savedValue;
  }
};

namespace {

// Under DriverLock. A PLCI with no line or application (one being torn
// down) leaves those values as they are: a value is never set to null.
template <typename Releases>
void SetPlciLocked(ContextPlci* plci, Releases* releases) {
  ContextFrameAccess::ReplacePlci(plci, releases);
  if (RefObject* controller = plci->ContextController()) ContextFrameAccess::ReplaceController(controller, releases);
  if (RefObject* application = plci->ContextApplication()) ContextFrameAccess::ReplaceApplication(application, releases);
}

bool FrameOpenLocked() { return g_context.innermost != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Frames

namespace {

// Under DriverLock.
void PushLocked(ContextFrame* frame) {
  // Open already: pushing it again would make it its own predecessor.
  if (ContextFrameAccess::IsOpen(frame)) return;
  ContextFrameAccess::Open(frame);
}

template <typename Releases>
void SetApplicationLocked(RefObject* application, Releases* releases) {
  if (!FrameOpenLocked() || !application) return ContextAssert(kSetApplication);
  ContextFrameAccess::ReplaceApplication(application, releases);
}

template <typename Releases>
void SetPlciCheckedLocked(ContextPlci* plci, Releases* releases) {
  if (!FrameOpenLocked() || !plci) return ContextAssert(kSetPlci);
  SetPlciLocked(plci, releases);
}

template <typename Releases>
void SetNcciLocked(ContextNcci* ncci, Releases* releases) {
  if (!FrameOpenLocked() || !ncci) return ContextAssert(kSetNcci);
  ContextFrameAccess::ReplaceNcci(ncci, releases);
  if (ContextPlci* plci = ncci->ContextPLCI()) SetPlciLocked(plci, releases);
}

// What a frame opened in the same hold drops: nothing. Each slot changes at
// most once in it (the PLCI, its line and its application, and the NCCI,
// are four slots), and the first change of a slot in a frame saves the old
// value instead of dropping it. Should that ever change, a dropped value is
// still released, only while the lock is held.
struct FreshFrameDrops {
  static void Add(RefObject* object) { object->Release(); }
};

// Opening a frame and setting its first value is one hold of DriverLock.
// The usual frame is opened afresh and drops nothing, so it needs no
// collector of releases; a frame that is open already (or none) may replace
// values of its own and takes the general path in a hold of its own.
template <typename Set>
void PushAndSet(ContextFrame* frame, Set set) {
  if (frame) {
    DriverLockGuard lock;
    if (!ContextFrameAccess::IsOpen(frame)) {
      ContextFrameAccess::Open(frame);
      FreshFrameDrops drops;
      set(&drops);
      return;
    }
  }
  ContextReleases releases;
  DriverLockGuard lock;
  if (frame) PushLocked(frame);
  set(&releases);
}

}  // namespace

void PushContext(ContextFrame* frame) {
  if (!frame) return;
  DriverLockGuard lock;
  PushLocked(frame);
}

void PushContextApplication(ContextFrame* frame, RefObject* application) {
  PushAndSet(frame, [application](auto* releases) { SetApplicationLocked(application, releases); });
}

void PushContextPLCI(ContextFrame* frame, ContextPlci* plci) {
  PushAndSet(frame, [plci](auto* releases) { SetPlciCheckedLocked(plci, releases); });
}

void PushContextNCCI(ContextFrame* frame, ContextNcci* ncci) {
  PushAndSet(frame, [ncci](auto* releases) { SetNcciLocked(ncci, releases); });
}

void PushContextApplicationLocked(ContextFrame* frame, RefObject* application, ContextReleases* releases) {
  if (frame) PushLocked(frame);
  SetApplicationLocked(application, releases);
}

namespace {

// The close of a frame that is not the innermost one: a misuse, reported.
// Out of line, so that the usual close carries nothing for it.
[[gnu::cold, gnu::noinline]] void PopOutOfOrder(ContextFrame* frame) {
  ContextReleases innerReleases;
  ClosedValues closed;
  DriverLockGuard lock;
  ContextAssert(kPopNotInnermost);
  if (!ContextFrameAccess::IsOpen(frame)) return;
  // Frames opened inside this one and left open are closed first, so that
  // none of them can later restore values from a frame that is gone.
  while (g_context.innermost && g_context.innermost != frame) {
    ContextFrameAccess::Close(g_context.innermost, &innerReleases);
  }
  ContextFrameAccess::Close(frame, &closed);
}

}  // namespace

void PopContext(ContextFrame* frame) {
  if (!frame) return;
  {
    ClosedValues closed;
    DriverLockGuard lock;
    // The innermost frame is open: opening makes a frame the innermost one
    // and closing ends both.
    if (g_context.innermost == frame) [[likely]] {
      ContextFrameAccess::Close(frame, &closed);
      return;
    }
  }
  PopOutOfOrder(frame);
}

// ---------------------------------------------------------------------------
// Setters

void SetContextController(RefObject* controller) {
  ContextReleases releases;
  DriverLockGuard lock;
  if (!FrameOpenLocked() || !controller) return ContextAssert(kSetController);
  ContextFrameAccess::ReplaceController(controller, &releases);
}

void SetContextApplication(RefObject* application) {
  ContextReleases releases;
  DriverLockGuard lock;
  SetApplicationLocked(application, &releases);
}

void SetContextPLCI(ContextPlci* plci) {
  ContextReleases releases;
  DriverLockGuard lock;
  SetPlciCheckedLocked(plci, &releases);
}

void SetContextNCCI(ContextNcci* ncci) {
  ContextReleases releases;
  DriverLockGuard lock;
  SetNcciLocked(ncci, &releases);
}

void SetContextPLCILocked(ContextPlci* plci, ContextReleases* releases) { SetPlciCheckedLocked(plci, releases); }

void SetContextNCCILocked(ContextNcci* ncci, ContextReleases* releases) { SetNcciLocked(ncci, releases); }

// ---------------------------------------------------------------------------
// Getters

RefObject* GetContextApplication() {
  RefObject* application = PeekContextApplication();
  if (!application) ContextAssert(kGetApplication);
  return application;
}

ContextPlci* GetContextPLCI() {
  ContextPlci* plci = PeekContextPLCI();
  if (!plci) ContextAssert(kGetPlci);
  return plci;
}

ContextNcci* GetContextNCCI() {
  ContextNcci* ncci = PeekContextNCCI();
  if (!ncci) ContextAssert(kGetNcci);
  return ncci;
}

BProtocol* GetContextBProtocol() {
  ContextPlci* plci = PeekContextPLCI();
  if (!plci) {
    ContextAssert(kGetBProtocol);
    return nullptr;
  }
  return plci->ContextBProtocol();
}

RefObject* PeekContextController() {
  DriverLockGuard lock;
  return g_context.controller;
}

RefObject* PeekContextApplication() {
  DriverLockGuard lock;
  return g_context.application;
}

RefObject* PeekContextApplicationLocked() { return g_context.application; }

ContextPlci* PeekContextPLCI() {
  DriverLockGuard lock;
  return g_context.plci;
}

ContextNcci* PeekContextNCCI() {
  DriverLockGuard lock;
  return g_context.ncci;
}

BProtocol* PeekContextBProtocol() {
  DriverLockGuard lock;
  return g_context.plci ? g_context.plci->ContextBProtocol() : nullptr;
}

}  // namespace morvane
