#include "platform/stack_trace.h"

#include <windows.h>

#include <cwchar>

#include "platform/win32/frames.h"

namespace updater::platform {
namespace win32 {

int captureFrames(void** frames, int max, int skip) {
  return RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(max), frames, nullptr);
}

void describeFrame(void* address, fatal::FixedText& out) {
  out.add("  ");
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module)) {
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
    const wchar_t* base = name;
    for (DWORD i = 0; i < n; ++i) {
      if (name[i] == L'\\' || name[i] == L'/') base = name + i + 1;
    }
    // Module names are ASCII in practice; anything else shows as '?'.
    for (const wchar_t* c = base; c < name + n; ++c) {
      const char ch = *c < 0x80 ? static_cast<char>(*c) : '?';
      out.add(&ch, 1);
    }
    out.add("+");
    out.hex(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module));
    out.add(" ");
  }
  out.add("[");
  out.hex(reinterpret_cast<std::uintptr_t>(address));
  out.add("]\n");
}

}  // namespace win32

std::string currentStackTrace() {
  void* frames[62];
  const int count = win32::captureFrames(frames, 62, 1);
  std::string out;
  for (int i = 0; i < count; ++i) {
    fatal::FixedText line;
    win32::describeFrame(frames[i], line);
    out.append(line.data(), line.size());
  }
  return out;
}

}  // namespace updater::platform
