#include "platform/stack_trace.h"

#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/throw_record.h"
#include "platform/win32/frames.h"

namespace updater::platform {
namespace win32 {

// Never inlined: `skip` counts this function's own frame.
[[gnu::noinline]] int captureFrames(void** frames, int max, int skip) {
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

namespace {

// The functions of a module from the COFF symbol table that mingw-w64 leaves
// in the executable (unless it was stripped), by their offset in the image.
class ModuleSymbols {
 public:
  explicit ModuleSymbols(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    load(file);
    CloseHandle(file);
    std::sort(functions_.begin(), functions_.end());
  }

  // The demangled name of the function that holds the offset, and the
  // distance from its start; empty when unknown.
  std::string describe(std::uint32_t rva) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), Function{rva, ~std::size_t{0}});
    if (it == functions_.begin()) return {};
    --it;
    const char* mangled = names_.data() + it->name;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string text = status == 0 && demangled ? demangled.get() : mangled;
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%x", static_cast<unsigned>(rva - it->rva));
    return text + offset;
  }

 private:
  struct Function {
    std::uint32_t rva;
    std::size_t name;  // offset in names_
    bool operator<(const Function& o) const { return rva != o.rva ? rva < o.rva : name < o.name; }
  };

  static bool readAt(HANDLE file, std::uint64_t offset, void* out, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, out, size, &got, nullptr) &&
           got == size;
  }

  template <typename T>
  static T field(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  void load(HANDLE file) {
    std::uint32_t peOffset = 0;
    if (!readAt(file, 0x3c, &peOffset, 4)) return;
    unsigned char header[24];  // "PE\0\0" and the file header
    if (!readAt(file, peOffset, header, sizeof header) || std::memcmp(header, "PE\0\0", 4) != 0) return;
    const auto sectionCount = field<std::uint16_t>(header + 6);
    const auto symbolTable = field<std::uint32_t>(header + 12);
    const auto symbolCount = field<std::uint32_t>(header + 16);
    const auto optionalSize = field<std::uint16_t>(header + 20);
    if (symbolTable == 0 || symbolCount == 0 || symbolCount > (1u << 24)) return;

    std::vector<unsigned char> sections(std::size_t{sectionCount} * 40);
    if (!readAt(file, std::uint64_t{peOffset} + 24 + optionalSize, sections.data(),
                static_cast<DWORD>(sections.size()))) {
      return;
    }
    std::vector<unsigned char> symbols(std::size_t{symbolCount} * 18);
    std::uint32_t stringsSize = 0;
    const std::uint64_t stringsAt = std::uint64_t{symbolTable} + symbols.size();
    if (!readAt(file, symbolTable, symbols.data(), static_cast<DWORD>(symbols.size())) ||
        !readAt(file, stringsAt, &stringsSize, 4) || stringsSize < 4 || stringsSize > (1u << 28)) {
      return;
    }
    std::vector<char> strings(stringsSize + 1, '\0');
    if (!readAt(file, stringsAt, strings.data(), stringsSize)) return;

    for (std::uint32_t i = 0; i < symbolCount; ++i) {
      const unsigned char* s = symbols.data() + std::size_t{i} * 18;
      const auto section = field<std::int16_t>(s + 12);
      const auto type = field<std::uint16_t>(s + 14);
      const auto storage = s[16];
      const auto aux = s[17];
      constexpr std::uint8_t kExternal = 2, kStatic = 3;
      if ((type >> 4) == 2 && (storage == kExternal || storage == kStatic) && section > 0 &&
          section <= sectionCount) {
        const auto sectionRva = field<std::uint32_t>(sections.data() + (section - 1) * 40 + 12);
        std::string name;
        if (field<std::uint32_t>(s) == 0) {
          const auto at = field<std::uint32_t>(s + 4);
          if (at < stringsSize) name = strings.data() + at;
        } else {
          name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
        }
        if (!name.empty()) {
          functions_.push_back({sectionRva + field<std::uint32_t>(s + 8), names_.size()});
          names_.insert(names_.end(), name.begin(), name.end());
          names_.push_back('\0');
        }
      }
      i += aux;
    }
  }

  std::vector<Function> functions_;
  std::vector<char> names_;
};

const ModuleSymbols& symbolsOf(HMODULE module) {
  static std::map<HMODULE, std::unique_ptr<ModuleSymbols>> loaded;
  auto& slot = loaded[module];
  if (!slot) slot = std::make_unique<ModuleSymbols>(module);
  return *slot;
}

}  // namespace

std::string describeReturnAddresses(void* const* frames, int count) {
  std::string out;
  // A null address ends the chain; what a walk reports beyond it is noise.
  for (int i = 0; i < count && frames[i] != nullptr; ++i) {
    fatal::FixedText line;
    win32::describeFrame(frames[i], line);
    std::string text(line.data(), line.size());
    // A return address may already lie in the next function when the call
    // was the last instruction of its caller (a call that never returns, such
    // as a throw): name the instruction before it.
    const auto call = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(call), &module)) {
      const std::string function =
          symbolsOf(module).describe(static_cast<std::uint32_t>(call - reinterpret_cast<std::uintptr_t>(module)));
      // "  Updater.exe+0x1a2b [0x...]" becomes "  Updater.exe+0x1a2b updater::f()+0x2a [0x...]".
      if (const auto bracket = text.rfind('['); !function.empty() && bracket != std::string::npos) {
        text.insert(bracket, function + " ");
      }
    }
    out += text;
  }
  return out;
}

std::string currentStackTrace() {
  void* frames[62];
  const int count = win32::captureFrames(frames, 62, 1);
  return describeReturnAddresses(frames, count);
}

}  // namespace updater::platform

// Defined beside the hook that fills it.
updater::platform::ThrowRecord& updater::platform::lastThrowRecord() {
  thread_local ThrowRecord record;
  return record;
}

// Every C++ throw of the program passes here first: the link wraps the C++
// runtime's __cxa_throw (also inside the static runtime itself). The frames
// are recorded, then the runtime's own __cxa_throw carries on.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  updater::platform::ThrowRecord& record = updater::platform::lastThrowRecord();
  record.object = object;
  // Skip this function: keep the thrower and its callers.
  record.count = updater::platform::win32::captureFrames(record.frames, updater::platform::ThrowRecord::kMaxFrames, 1);
  __real___cxa_throw(object, type, destroy);
}
