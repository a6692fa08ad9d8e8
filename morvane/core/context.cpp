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
// real change counts or releases.
//
// Under DriverLock: `old` leaves the top of a slot where `below` lies under
// it.
template <typename T>
void DropTop(T* old, T* below, ContextReleases* releases) {
  if (old != below) releases->Add(old);
}

// Under DriverLock. The same object again changes nothing. Inlined: every
// context change runs it for up to four slots.
template <typename T>
[[gnu::always_inline]] inline void Replace(T*& slot, T* below, T* object, ContextReleases* releases) {
  if (slot == object) return;
  if (object && object != below) object->AddRef();
  DropTop(std::exchange(slot, object), below, releases);
}

}  // namespace

// The frame's private record, for the operations on the global one.
struct ContextFrameAccess {
  // Under DriverLock.
  static void Open(ContextFrame* frame) {
    frame->controller_ = g_context.controller;
    frame->application_ = g_context.application;
    frame->plci_ = g_context.plci;
    frame->ncci_ = g_context.ncci;
    frame->previous_ = g_context.innermost;
    frame->open_ = true;
    g_context.innermost = frame;
  }

  // Under DriverLock, for the innermost frame: its saved values take the
  // place of the current ones.
  static void Close(ContextFrame* frame, ContextReleases* releases) {
    DropTop(g_context.controller, frame->controller_, releases);
    DropTop(g_context.application, frame->application_, releases);
    DropTop(g_context.plci, frame->plci_, releases);
    DropTop(g_context.ncci, frame->ncci_, releases);
    g_context.controller = std::exchange(frame->controller_, nullptr);
    g_context.application = std::exchange(frame->application_, nullptr);
    g_context.plci = std::exchange(frame->plci_, nullptr);
    g_context.ncci = std::exchange(frame->ncci_, nullptr);
    g_context.innermost = std::exchange(frame->previous_, nullptr);
    frame->open_ = false;
  }

  // Under DriverLock: the values below the current ones, those the
  // innermost frame saved (null outside every frame).
  static RefObject* BelowController() { return Saved(&ContextFrame::controller_); }
  static RefObject* BelowApplication() { return Saved(&ContextFrame::application_); }
  static ContextPlci* BelowPlci() { return Saved(&ContextFrame::plci_); }
  static ContextNcci* BelowNcci() { return Saved(&ContextFrame::ncci_); }

  static bool IsOpen(const ContextFrame* frame) { return frame->open_; }

 private:
  template <typename T>
  static T* Saved(T* ContextFrame::*value) {
    return g_context.innermost ? g_context.innermost->*value : nullptr;
  }
};

namespace {

// Under DriverLock. A PLCI with no line or application (one being torn
// down) leaves those values as they are: a value is never set to null.
void SetPlciLocked(ContextPlci* plci, ContextReleases* releases) {
  Replace(g_context.plci, ContextFrameAccess::BelowPlci(), plci, releases);
  if (RefObject* controller = plci->ContextController()) {
    Replace(g_context.controller, ContextFrameAccess::BelowController(), controller, releases);
  }
  if (RefObject* application = plci->ContextApplication()) {
    Replace(g_context.application, ContextFrameAccess::BelowApplication(), application, releases);
  }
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
  Replace(g_context.application, ContextFrameAccess::BelowApplication(), application, releases);
}

void SetPlciCheckedLocked(ContextPlci* plci, ContextReleases* releases) {
  if (!FrameOpenLocked() || !plci) return ContextAssert(kSetPlci);
  SetPlciLocked(plci, releases);
}

void SetNcciLocked(ContextNcci* ncci, ContextReleases* releases) {
  if (!FrameOpenLocked() || !ncci) return ContextAssert(kSetNcci);
  Replace(g_context.ncci, ContextFrameAccess::BelowNcci(), ncci, releases);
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
  Replace(g_context.controller, ContextFrameAccess::BelowController(), controller, &releases);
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
