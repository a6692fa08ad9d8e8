// RefObject: the reference-counted base of the driver's objects. Most classes
// derive from it virtually, so that an object reached through any of its
// interfaces has one count. The count starts at 0: whoever stores the new
// object first adds the first reference, and the last Release deletes it
// through the virtual (deleting) destructor, which returns the memory to the
// heap it came from.
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

#include "morvane/orlune/allocate.h"
#include "platform/single_thread.h"

namespace morvane {

class RefObject : public HeapObject {
 public:
  // The most-derived class names the object (for traces and the live-target
  // list). With virtual inheritance only the most-derived constructor's
  // initialiser reaches this base, so intermediate classes that want a name
  // of their own set it with SetObjectName in their constructor body.
  explicit RefObject(const char* name = nullptr) : name_(name) {}
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;

  // Interlocked (plain while the process has one thread, see
  // platform/single_thread.h); both return the new count. While the debug flag is set every
  // AddRef is traced, to find who keeps an object alive. Release deletes the
  // object when the count reaches 0.
  int32_t AddRef() {
    const int32_t count = platform::StepCount(count_, 1, std::memory_order_relaxed);
    if (debug_) [[unlikely]]
      TraceAddRef(count);
    return count;
  }
  int32_t Release() {
    // Release ordering so that every write of every holder is visible to the
    // thread that runs the destructor.
    const int32_t count = platform::StepCount(count_, -1, std::memory_order_acq_rel);
    if (count == 0) delete this;
    return count;
  }

  // Drops a reference unless it is the caller's last: then it returns false
  // and the count stays, so that the caller can release it where the
  // destructor may run. Read and drop are one step (a compare-exchange loop):
  // a release on another thread in between cannot leave the caller with the
  // last reference after all.
  bool ReleaseUnlessLast() {
    if (platform::ProcessIsSingleThreaded()) {
      const int32_t count = count_.load(std::memory_order_relaxed);
      if (count <= 1) return false;
      count_.store(count - 1, std::memory_order_relaxed);
      return true;
    }
    int32_t count = count_.load(std::memory_order_relaxed);
    do {
      if (count <= 1) return false;
      // Release ordering, as Release: this holder's writes reach the thread
      // that later drops the last reference and runs the destructor.
    } while (!count_.compare_exchange_weak(count, count - 1, std::memory_order_release, std::memory_order_relaxed));
    return true;
  }

  int32_t RefCount() const { return count_.load(std::memory_order_relaxed); }
  const char* ObjectName() const { return name_; }
  void SetObjectName(const char* name) { name_ = name; }
  bool Debug() const { return debug_ != 0; }
  void SetDebug(bool on) { debug_ = on ? 1 : 0; }

 protected:
  // Only Release (or the owner of an object that was never counted) deletes.
  virtual ~RefObject() = default;

 private:
  // Inline: objects are counted thousands of times per call; only the
  // debug trace is out of line.
  void TraceAddRef(int32_t count) const;

  std::atomic<int32_t> count_{0};
  const char* name_;
  uint8_t debug_ = 0;
};

// A counted reference to T (RefObject or anything with AddRef/Release).
// Assigning takes the new reference before dropping the old one, so that
// assigning an object to itself, or to a pointer that the old object owns,
// never destroys it on the way.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  RefPtr(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.get()) {}
  ~RefPtr() {
    if (object_) object_->Release();
  }

  RefPtr& operator=(const RefPtr& other) {
    Assign(other.object_);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  RefPtr& operator=(T* object) {
    Assign(object);
    return *this;
  }

  // New reference first, then the old one released.
  void Assign(T* object) { Assign(object_, object); }

  // The same rule for a raw member that holds a counted reference.
  static void Assign(T*& slot, T* object) {
    if (object) object->AddRef();
    T* old = slot;
    slot = object;
    if (old) old->Release();
  }

  void Reset() { Assign(nullptr); }
  // Hands the reference over to the caller, who must release it.
  T* Detach() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.object_ == b.object_; }
  friend bool operator==(const RefPtr& a, const T* b) { return a.object_ == b; }

 private:
  T* object_ = nullptr;
};

}  // namespace morvane
