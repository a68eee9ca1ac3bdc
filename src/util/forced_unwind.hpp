#pragma once
// A thread ended by pthread_exit or by cancellation unwinds its stack with an
// exception of type abi::__forced_unwind, and glibc aborts the process
// ("FATAL: exception not rethrown") when a handler swallows it. Hosts do end
// threads this way: Python ends any thread that asks for its lock while the
// interpreter finalises, and the library's threads do that whenever they run
// a host callback (a pending call's continuation, a driver, an RPC handler).
// So every catch-all that host code may unwind into passes it on first, and
// the thread ends as its host asked:
//
//   try { ... } catch (...) {
//     util::pass_forced_unwind();
//     ...
//   }
//
// The function around such a handler must not be noexcept: a forced unwind
// leaving a noexcept function ends the process just the same.
#include <cxxabi.h>

namespace teleop::util {

// Rethrows the exception being handled when it is a forced unwind; returns
// for any other. Its handler gets no object (the unwind is not a C++
// exception), hence no null check of the reference it binds.
__attribute__((no_sanitize("null"))) inline void pass_forced_unwind() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace teleop::util
