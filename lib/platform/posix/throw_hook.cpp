#include <dlfcn.h>
#include <execinfo.h>

#include "platform/throw_record.h"

// Defined beside the hook, so that a program that asks for the record also
// links the hook that fills it.
updater::platform::ThrowRecord& updater::platform::lastThrowRecord() {
  thread_local ThrowRecord record;
  return record;
}

// Every C++ throw of the process passes here first, also those inside the
// shared C++ runtime, whose calls go through the symbol table: the frames are
// recorded, then the runtime's own __cxa_throw carries on. This file
// includes nothing that declares __cxa_throw with other parameter types.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  updater::platform::ThrowRecord& record = updater::platform::lastThrowRecord();
  record.object = object;
  const int count = ::backtrace(record.frames, updater::platform::ThrowRecord::kMaxFrames);
  // Frame 0 is this function: keep the thrower and its callers.
  record.count = count > 1 ? count - 1 : 0;
  for (int i = 0; i < record.count; ++i) record.frames[i] = record.frames[i + 1];
  next(object, type, destroy);
  __builtin_unreachable();
}
