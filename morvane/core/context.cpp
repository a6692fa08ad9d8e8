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
template <typename T>
void DropTop(T* old, T* below, ContextReleases* releases) {
  if (old != below) releases->Add(old);
}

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
  [[gnu::always_inline]] static void Close(ContextFrame* frame, ContextReleases* releases) {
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
  static void ReplaceController(RefObject* object, ContextReleases* releases) {
    Replace(g_context.controller, &ContextFrame::controller_, kSavedController, object, releases);
  }
  static void ReplaceApplication(RefObject* object, ContextReleases* releases) {
    Replace(g_context.application, &ContextFrame::application_, kSavedApplication, object, releases);
  }
  static void ReplacePlci(ContextPlci* object, ContextReleases* releases) {
    Replace(g_context.plci, &ContextFrame::plci_, kSavedPlci, object, releases);
  }
  static void ReplaceNcci(ContextNcci* object, ContextReleases* releases) {
    Replace(g_context.ncci, &ContextFrame::ncci_, kSavedNcci, object, releases);
  }

  static bool IsOpen(const ContextFrame* frame) { return frame->open_; }

 private:
  // The same object again changes nothing. The first change of a slot in
  // the innermost frame saves the value there, which keeps its reference as
  // the value below; a later change replaces a value of the frame's own.
  // Inlined: every context change runs it for up to four slots.
  template <typename T>
  [[gnu::always_inline]] static void Replace(T*& slot, T* ContextFrame::*savedValue, SavedSlot bit, T* object,
                                             ContextReleases* releases) {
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

  template <typename T>
  static void Restore(T*& slot, T*& savedValue, bool wasSaved, ContextReleases* releases) {
    if (!wasSaved) return;
    DropTop(slot, savedValue, releases);
    slot = std::exchange(savedValue, nullptr);
  }
};

namespace {

// Under DriverLock. A PLCI with no line or application (one being torn
// down) leaves those values as they are: a value is never set to null.
void SetPlciLocked(ContextPlci* plci, ContextReleases* releases) {
  ContextFrameAccess::ReplacePlci(plci, releases);
  if (RefObject* controller = plci->ContextController()) ContextFrameAccess::ReplaceController(controller, releases);
  if (RefObject* application = plci->ContextApplication()) ContextFrameAccess::ReplaceApplication(application, releases);
}

bool FrameOpenLocked() { return g_context.innermost != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Frames

ContextFrame::~ContextFrame() {
  if (open_) PopContext(this);
}

namespace {

// Under DriverLock.
void PushLocked(ContextFrame* frame) {
  // Open already: pushing it again would make it its own predecessor.
  if (ContextFrameAccess::IsOpen(frame)) return;
  ContextFrameAccess::Open(frame);
}

void SetApplicationLocked(RefObject* application, ContextReleases* releases) {
  if (!FrameOpenLocked() || !application) return ContextAssert(kSetApplication);
  ContextFrameAccess::ReplaceApplication(application, releases);
}

void SetPlciCheckedLocked(ContextPlci* plci, ContextReleases* releases) {
  if (!FrameOpenLocked() || !plci) return ContextAssert(kSetPlci);
  SetPlciLocked(plci, releases);
}

void SetNcciLocked(ContextNcci* ncci, ContextReleases* releases) {
  if (!FrameOpenLocked() || !ncci) return ContextAssert(kSetNcci);
  ContextFrameAccess::ReplaceNcci(ncci, releases);
  if (ContextPlci* plci = ncci->ContextPLCI()) SetPlciLocked(plci, releases);
}

}  // namespace

void PushContext(ContextFrame* frame) {
  if (!frame) return;
  DriverLockGuard lock;
  PushLocked(frame);
}

// Opening a frame and setting its first value is one hold of DriverLock.
void PushContextApplication(ContextFrame* frame, RefObject* application) {
  ContextReleases releases;
  DriverLockGuard lock;
  if (frame) PushLocked(frame);
  SetApplicationLocked(application, &releases);
}

void PushContextPLCI(ContextFrame* frame, ContextPlci* plci) {
  ContextReleases releases;
  DriverLockGuard lock;
  if (frame) PushLocked(frame);
  SetPlciCheckedLocked(plci, &releases);
}

void PushContextNCCI(ContextFrame* frame, ContextNcci* ncci) {
  ContextReleases releases;
  DriverLockGuard lock;
  if (frame) PushLocked(frame);
  SetNcciLocked(ncci, &releases);
}

void PopContext(ContextFrame* frame) {
  if (!frame) return;
  ContextReleases releases;
  DriverLockGuard lock;
  if (!ContextFrameAccess::IsOpen(frame)) {
    ContextAssert(kPopNotInnermost);
    return;
  }
  if (g_context.innermost != frame) {
    ContextAssert(kPopNotInnermost);
    // Frames opened inside this one and left open are closed first, so
    // that none of them can later restore values from a frame that is gone.
    while (g_context.innermost && g_context.innermost != frame) {
      ContextFrameAccess::Close(g_context.innermost, &releases);
    }
  }
  ContextFrameAccess::Close(frame, &releases);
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
