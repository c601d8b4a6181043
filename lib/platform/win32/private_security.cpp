/*
 * Builds a security descriptor from an SDDL string and wraps it in the SECURITY_ATTRIBUTES that
 * creation calls take. The owner's SID is read from the process token first, because the string
 * depends on it; Windows then converts the string into a block that the object owns. Moving hands
 * that block over, and the destructor releases it with LocalFree.
 */
#include "platform/win32/private_security.h"

#include <sddl.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace updater::platform::win32 {
namespace {

// The owner that new objects of this process get, as an SDDL SID string.
Expected<std::wstring> defaultOwnerSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastOsError("OpenProcessToken"));
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  // The first call only asks for the size. The SID that Owner points to lies in this same buffer,
  // so it must live until the conversion below.
  std::vector<unsigned char> buffer(size == 0 ? sizeof(TOKEN_OWNER) : size);
  const BOOL ok = GetTokenInformation(token, TokenOwner, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  // Saved before CloseHandle, which may change the last error.
  Error error = ok ? Error("") : lastOsError("GetTokenInformation");
  CloseHandle(token);
  if (!ok) return fail(std::move(error));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner, &text)) {
    return fail(lastOsError("ConvertSidToStringSid"));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

PrivateSecurity::PrivateSecurity(PrivateSecurity&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)), attributes_(other.attributes_) {
  attributes_.lpSecurityDescriptor = descriptor_;
  // The source must not keep pointing at a block it no longer owns.
  other.attributes_.lpSecurityDescriptor = nullptr;
}

PrivateSecurity::~PrivateSecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

Expected<PrivateSecurity> PrivateSecurity::create(For target) {
  auto owner = defaultOwnerSid();
  if (!owner) return fail(Error::wrap("private access list", owner.error()));
  // P: protected, nothing inherited from above; OICI: passed on to files
  // and folders created inside; FA: full access.
  const std::wstring flags = target == For::Directory ? L"OICI" : L"";
  // SY is S-1-5-18 and BA is S-1-5-32-544, so an owner that is either one already has its entry
  // and gets no second. Any other owner of a directory adds a third, (A;OICI;FA;;;S-1-5-21-...).
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  // An elevated run's owner is usually the Administrators group itself.
  if (*owner != L"S-1-5-18" && *owner != L"S-1-5-32-544") sddl += L"(A;" + flags + L";FA;;;" + *owner + L")";
  PrivateSecurity security;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security.descriptor_,
                                                            nullptr)) {
    return fail(Error::wrap("private access list", lastOsError("ConvertStringSecurityDescriptor")));
  }
  // FALSE keeps handles opened with these attributes from being inherited by child processes.
  security.attributes_ = {sizeof(SECURITY_ATTRIBUTES), security.descriptor_, FALSE};
  return security;
}

}  // namespace updater::platform::win32
