// CurrentContext: the controller (line), CAPI application, PLCI and NCCI
// that the request being processed works on. A handler opens a ContextFrame
// on entry, which saves the current values and may set new ones; closing the
// frame restores what was there before. Code deep in the call chain asks for
// the current application, PLCI, NCCI or B protocol instead of receiving
// them as arguments.
//
// The record is global and guarded by DriverLock. It stays consistent
// because the request handlers and the deferred calls that open frames
// exclude each other (the driver task is held, or everything runs on the
// worker). Each value is counted while it is current or saved, once for
// as long as it stays the same: a frame saving what is current and a value
// set to what the frame below saved take no reference of their own.
//
// Misuse fires an assertion: "Assertion failed in file context, line N" to
// the kernel debugger and a break; the code goes on (a getter returns null).
#pragma once
#include <cstdint>

#include "morvane/orlune/refobj.h"

namespace morvane {

struct BProtocol;
class ContextNcci;

// What the context needs of a PLCI: its line, its application and its
// B-protocol record. The PLCI classes fill them in when they bind their
// line; they are plain fields because every lookup of a PLCI reads them, and
// a call through the virtual base costs more than the read. The PLCI keeps
// the objects alive (the context counts them for itself while current).
class ContextPlci : public virtual RefObject {
 public:
  RefObject* ContextController() const { return contextController_; }
  RefObject* ContextApplication() const { return contextApplication_; }
  BProtocol* ContextBProtocol() const { return contextBProtocol_; }

 protected:
  ~ContextPlci() override = default;

  // Null for a value the PLCI does not have: setting the PLCI current then
  // leaves that value as it is.
  void SetContextLinks(RefObject* controller, RefObject* application, BProtocol* protocol) {
    contextController_ = controller;
    contextApplication_ = application;
    contextBProtocol_ = protocol;
  }

 private:
  RefObject* contextController_ = nullptr;
  RefObject* contextApplication_ = nullptr;
  BProtocol* contextBProtocol_ = nullptr;
};

// What the context needs of an NCCI: its PLCI. The NCCI classes implement it.
class ContextNcci : public virtual RefObject {
 public:
  virtual ContextPlci* ContextPLCI() = 0;

 protected:
  ~ContextNcci() override = default;
};

class ContextFrame;
void PopContext(ContextFrame* frame);

// The stack record of one level. Normally closed by its scope: a frame that
// is still open when it goes out of scope is popped then.
class ContextFrame {
 public:
  ContextFrame() = default;
  // Inline: nearly every frame is closed by its handler before it goes, and
  // then its end is a single test.
  ~ContextFrame() {
    if (open_) PopContext(this);
  }
  ContextFrame(const ContextFrame&) = delete;
  ContextFrame& operator=(const ContextFrame&) = delete;

  bool IsOpen() const { return open_; }

 private:
  friend struct ContextFrameAccess;

  // The saved values (see context.cpp for their counting). A value is saved
  // only when it first changes inside the frame (its bit in saved_): the
  // values a frame leaves alone need neither saving nor restoring.
  RefObject* controller_ = nullptr;
  RefObject* application_ = nullptr;
  ContextPlci* plci_ = nullptr;
  ContextNcci* ncci_ = nullptr;
  ContextFrame* previous_ = nullptr;
  uint8_t saved_ = 0;
  bool open_ = false;
};

// Opens a frame (saving the four current values); the other pushes then set
// one value the way the matching setter does.
void PushContext(ContextFrame* frame);
void PushContextApplication(ContextFrame* frame, RefObject* application);
void PushContextPLCI(ContextFrame* frame, ContextPlci* plci);
void PushContextNCCI(ContextFrame* frame, ContextNcci* ncci);
// Closes the frame: the values it saved become current again. The frame
// must be the innermost open one (else the assertion fires and it is closed
// anyway).
void PopContext(ContextFrame* frame);

// References that a change of the context drops while DriverLock is held;
// they are released when this record goes, so declare it before the lock
// guard. One change replaces at most four values; what finds no room (only
// closing several frames left open at once can need more) is released at
// once.
class ContextReleases {
 public:
  ContextReleases() = default;
  ~ContextReleases() {
    for (int i = 0; i < count_; ++i) items_[i]->Release();
  }
  ContextReleases(const ContextReleases&) = delete;
  ContextReleases& operator=(const ContextReleases&) = delete;

  void Add(RefObject* object) {
    if (!object) return;
    if (count_ < kCapacity)
      items_[count_++] = object;
    else
      object->Release();
  }

 private:
  static constexpr int kCapacity = 16;
  RefObject* items_[kCapacity];
  int count_ = 0;
};

// Only inside an open frame and with an object. Setting the value it has
// already changes nothing; otherwise the new object is counted and the old
// one released.
void SetContextController(RefObject* controller);
void SetContextApplication(RefObject* application);
// Also makes the PLCI's controller and application current.
void SetContextPLCI(ContextPlci* plci);
// Also makes the NCCI's PLCI (and so its controller and application) current.
void SetContextNCCI(ContextNcci* ncci);
// The same for a caller that already holds DriverLock (a lookup that finds
// the object and makes it current in one hold): the old values go to
// `releases`, which the caller lets go after the lock.
void SetContextPLCILocked(ContextPlci* plci, ContextReleases* releases);
void SetContextNCCILocked(ContextNcci* ncci, ContextReleases* releases);
// Opens a frame with the application current for a caller that holds
// DriverLock, which then makes the PLCI or NCCI it looks up current in the
// same hold (SetContextPLCILocked, SetContextNCCILocked): a request opens
// its frame and finds its object with one acquisition of the lock.
void PushContextApplicationLocked(ContextFrame* frame, RefObject* application, ContextReleases* releases);

// The current object; the assertion fires when none is set.
RefObject* GetContextApplication();
ContextPlci* GetContextPLCI();
ContextNcci* GetContextNCCI();
// The B-protocol record of the current PLCI.
BProtocol* GetContextBProtocol();

// The values as they are, null when not set, without an assertion: for code
// that works with or without them (the NCCI field is read that way).
RefObject* PeekContextController();
RefObject* PeekContextApplication();
ContextPlci* PeekContextPLCI();
ContextNcci* PeekContextNCCI();
// The B-protocol record of the current PLCI, null when no PLCI is current.
BProtocol* PeekContextBProtocol();
// The current application for a caller that holds DriverLock.
RefObject* PeekContextApplicationLocked();

}  // namespace morvane
