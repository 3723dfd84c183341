#pragma once

// gRPC creates a reactor on one of its threads and calls it back on others,
// ordering the two inside its core, which Debian builds without
// ThreadSanitizer. These mark that hand-off for it: HandOff once the reactor is
// built and wherever a thread is done with it before gRPC calls it again,
// TakeOver first thing in each callback gRPC makes. They touch no memory, and
// in other builds they are nothing.

namespace tfplugin {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void HandOff(void* reactor) { __tsan_release(reactor); }
inline void TakeOver(void* reactor) { __tsan_acquire(reactor); }
#else
inline void HandOff(void*) {}
inline void TakeOver(void*) {}
#endif

}  // namespace tfplugin
