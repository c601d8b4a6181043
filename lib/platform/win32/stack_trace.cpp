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
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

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
// in the executable, by their offset in the image. The shipped programs are
// stripped: theirs is then read from the debug file that the module's
// .gnu_debuglink section names (objcopy --only-keep-debug keeps the symbol
// table and the section numbers), when that file lies beside the module.
class ModuleSymbols {
 public:
  explicit ModuleSymbols(HMODULE module) {
    // A module in a folder deeper than MAX_PATH has a longer name; no path
    // is longer than 32,767 characters.
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(module, exe.data(), static_cast<DWORD>(exe.size()));
      if (n == 0) return;
      if (n < exe.size()) {
        exe.resize(n);
        break;
      }
      if (exe.size() >= 32768) return;
      exe.resize(exe.size() * 2);
    }
    std::optional<DebugLink> link;
    {
      const File file(exe);
      if (!file.open()) return;
      const Image image = readImage(file);
      load(file, image);
      if (functions_.empty()) link = readDebugLink(file, image);
    }
    if (link) {
      const File file(exe.substr(0, exe.find_last_of(L"\\/") + 1) + link->name);
      // Only the debug file of this very build: another one's names would
      // point at the wrong functions.
      if (file.open() && crcOf(file) == link->crc) load(file, readImage(file));
    }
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

  class File {
   public:
    explicit File(const std::wstring& path)
        : handle_(CreateFileW(openable(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~File() {
      if (open()) CloseHandle(handle_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }

   private:
    // A local path of MAX_PATH or more opens in its \\?\ form only.
    static std::wstring openable(const std::wstring& path) {
      return path.size() >= MAX_PATH && !path.starts_with(L"\\\\") ? L"\\\\?\\" + path : path;
    }

    HANDLE handle_;
  };

  // What the PE headers say about the section table and the symbol table.
  struct Image {
    std::vector<unsigned char> sections;  // 40 bytes each
    std::uint32_t symbolTable = 0;        // file offset; the string table follows the symbols
    std::uint32_t symbolCount = 0;
  };

  static bool readAt(const File& file, std::uint64_t offset, void* out, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    return SetFilePointerEx(file.handle(), at, nullptr, FILE_BEGIN) &&
           ReadFile(file.handle(), out, size, &got, nullptr) && got == size;
  }

  template <typename T>
  static T field(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  static Image readImage(const File& file) {
    Image image;
    std::uint32_t peOffset = 0;
    if (!readAt(file, 0x3c, &peOffset, 4)) return image;
    unsigned char header[24];  // "PE\0\0" and the file header
    if (!readAt(file, peOffset, header, sizeof header) || std::memcmp(header, "PE\0\0", 4) != 0) return image;
    const auto sectionCount = field<std::uint16_t>(header + 6);
    const auto optionalSize = field<std::uint16_t>(header + 20);
    std::vector<unsigned char> sections(std::size_t{sectionCount} * 40);
    if (!readAt(file, std::uint64_t{peOffset} + 24 + optionalSize, sections.data(),
                static_cast<DWORD>(sections.size()))) {
      return image;
    }
    image.sections = std::move(sections);
    image.symbolTable = field<std::uint32_t>(header + 12);
    image.symbolCount = field<std::uint32_t>(header + 16);
    return image;
  }

  struct DebugLink {
    std::wstring name;  // a file name beside the module
    std::uint32_t crc;
  };

  // The string table after the symbols (long symbol and section names).
  static bool readStrings(const File& file, const Image& image, std::vector<char>& strings) {
    if (image.symbolTable == 0 || image.symbolCount > (1u << 24)) return false;
    const std::uint64_t stringsAt = std::uint64_t{image.symbolTable} + std::uint64_t{image.symbolCount} * 18;
    std::uint32_t size = 0;
    if (!readAt(file, stringsAt, &size, 4) || size < 4 || size > (1u << 28)) return false;
    strings.assign(std::size_t{size} + 1, '\0');
    return readAt(file, stringsAt, strings.data(), size);
  }

  // The file name and checksum in the .gnu_debuglink section: the name, a
  // NUL, padding to a multiple of 4 and the CRC-32 of the debug file.
  static std::optional<DebugLink> readDebugLink(const File& file, const Image& image) {
    std::vector<char> strings;
    const bool haveStrings = readStrings(file, image, strings);
    for (std::size_t at = 0; at + 40 <= image.sections.size(); at += 40) {
      const unsigned char* section = image.sections.data() + at;
      const auto* raw = reinterpret_cast<const char*>(section);
      std::string sectionName(raw, strnlen(raw, 8));
      // Names longer than 8 characters are "/<offset in the string table>".
      if (sectionName.size() > 1 && sectionName[0] == '/' && haveStrings) {
        const unsigned long offset = std::strtoul(sectionName.c_str() + 1, nullptr, 10);
        sectionName = offset < strings.size() ? strings.data() + offset : "";
      }
      if (sectionName != ".gnu_debuglink") continue;
      const auto size = std::min(field<std::uint32_t>(section + 8), field<std::uint32_t>(section + 16));
      if (size < 8 || size > 4096) return std::nullopt;
      std::vector<char> data(size);
      if (!readAt(file, field<std::uint32_t>(section + 20), data.data(), size)) return std::nullopt;
      const std::size_t length = strnlen(data.data(), size);
      const std::size_t crcAt = (length + 4) & ~std::size_t{3};
      if (length == 0 || crcAt + 4 > size) return std::nullopt;
      DebugLink link{{}, field<std::uint32_t>(reinterpret_cast<const unsigned char*>(data.data()) + crcAt)};
      for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // A plain file name beside the module, nothing that leads elsewhere.
        if (c < 0x20 || c >= 0x80 || c == '\\' || c == '/' || c == ':') return std::nullopt;
        link.name.push_back(static_cast<wchar_t>(c));
      }
      return link;
    }
    return std::nullopt;
  }

  static std::optional<std::uint32_t> crcOf(const File& file) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.handle(), start, nullptr, FILE_BEGIN)) return std::nullopt;
    std::vector<unsigned char> buffer(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file.handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return std::nullopt;
      }
      if (got == 0) return static_cast<std::uint32_t>(crc);
      crc = crc32(crc, buffer.data(), got);
    }
  }

  void load(const File& file, const Image& image) {
    const std::size_t sectionCount = image.sections.size() / 40;
    std::vector<char> strings;
    if (image.symbolCount == 0 || !readStrings(file, image, strings)) return;
    std::vector<unsigned char> symbols(std::size_t{image.symbolCount} * 18);
    if (!readAt(file, image.symbolTable, symbols.data(), static_cast<DWORD>(symbols.size()))) return;
    const std::size_t stringsSize = strings.size() - 1;

    for (std::uint32_t i = 0; i < image.symbolCount; ++i) {
      const unsigned char* s = symbols.data() + std::size_t{i} * 18;
      const auto section = field<std::int16_t>(s + 12);
      const auto type = field<std::uint16_t>(s + 14);
      const auto storage = s[16];
      const auto aux = s[17];
      constexpr std::uint8_t kExternal = 2, kStatic = 3;
      if ((type >> 4) == 2 && (storage == kExternal || storage == kStatic) && section > 0 &&
          static_cast<std::size_t>(section) <= sectionCount) {
        const auto sectionRva = field<std::uint32_t>(image.sections.data() + (section - 1) * 40 + 12);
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
