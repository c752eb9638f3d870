// Who owns a file and who else may write it, read from its security
// descriptor and told in the terms the portable code asks in; and the
// access list every file a run makes starts with.
#include <aclapi.h>

#include <cstdint>
#include <vector>

#include "host/file.h"
#include "host/win32.h"

namespace zymbo {

namespace {

// The SIDs a file of ours may grant anything to: this process's user, and
// those that may do anything on the machine anyway, as root may on POSIX.
struct TrustedSids {
  std::vector<char> user;
  std::vector<char> system;
  std::vector<char> admins;
};

std::vector<char> well_known(WELL_KNOWN_SID_TYPE type) {
  std::vector<char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

const TrustedSids& trusted_sids() {
  static const TrustedSids sids = [] {
    TrustedSids s;
    HANDLE token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      std::vector<char> buf(512);
      DWORD n = 0;
      if (GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
        PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        s.user.assign(static_cast<char*>(sid), static_cast<char*>(sid) + GetLengthSid(sid));
      }
      CloseHandle(token);
    }
    s.system = well_known(WinLocalSystemSid);
    s.admins = well_known(WinBuiltinAdministratorsSid);
    return s;
  }();
  return sids;
}

bool is_sid(PSID sid, const std::vector<char>& known) {
  return !known.empty() && EqualSid(sid, const_cast<char*>(known.data()));
}

bool is_trusted(PSID sid) {
  const TrustedSids& t = trusted_sids();
  return is_sid(sid, t.user) || is_sid(sid, t.system) || is_sid(sid, t.admins);
}

// A uid for another owner: never 0, the same for the same SID.
uint32_t uid_of_other(PSID sid) {
  uint32_t h = 2166136261u;
  const auto* p = static_cast<const unsigned char*>(sid);
  for (DWORD i = 0, n = GetLengthSid(sid); i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h | 0x80000000u;
}

// What lets another change the data, or the list and the owner (and so
// anything): write and append, generic rights included.
constexpr DWORD kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether an entry of the list lets anyone but the owner, this user,
// SYSTEM and the administrators write. Denying entries are not weighed
// against granting ones: a list that is hard to read counts as open.
bool others_granted_write(PACL dacl, PSID owner) {
  if (dacl == nullptr) return true;  // a null list grants everyone everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* head = static_cast<ACE_HEADER*>(ace);
    if (head->AceFlags & INHERIT_ONLY_ACE) continue;  // for files made in it, if a directory
    switch (head->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        break;
      default:
        return true;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & kWriteRights)) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((owner != nullptr && EqualSid(sid, owner)) || is_trusted(sid)) continue;
    return true;
  }
  return false;
}

}  // namespace

void win32::read_security(HANDLE h, FileInfo* info) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, kWhat, &owner, nullptr, &dacl, nullptr, &sd);
  if (err == ERROR_ACCESS_DENIED) {
    // A handle opened for its attributes alone: the same file again, for
    // its descriptor.
    HANDLE again =
        ReOpenFile(h, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (again != INVALID_HANDLE_VALUE) {
      err = GetSecurityInfo(again, SE_FILE_OBJECT, kWhat, &owner, nullptr, &dacl, nullptr, &sd);
      CloseHandle(again);
    }
  }
  if (err != ERROR_SUCCESS || owner == nullptr) {
    // Nothing to tell who made it (a file system without security, or a
    // list this user may not read): as another user's, open to all.
    if (err == ERROR_SUCCESS) LocalFree(sd);
    info->uid = 0x80000000u;
    info->mode |= 0022;
    return;
  }
  // The administrators own what an elevated run of theirs makes.
  const TrustedSids& t = trusted_sids();
  info->uid = is_sid(owner, t.user) || is_sid(owner, t.admins) ? 0 : uid_of_other(owner);
  if (others_granted_write(dacl, owner)) info->mode |= 0022;
  LocalFree(sd);
}

SECURITY_ATTRIBUTES* win32::private_attributes() {
  // This user, SYSTEM and the administrators; protected, so that nothing
  // comes from the directory. No execute right: wine turns the list into
  // Unix bits, and the right to execute into x bits.
  struct Private {
    SECURITY_DESCRIPTOR sd;
    std::vector<char> acl;
    SECURITY_ATTRIBUTES sa;
    bool ok = false;
  };
  static Private p = [] {
    Private r;
    const TrustedSids& t = trusted_sids();
    if (t.user.empty() || t.system.empty() || t.admins.empty()) return r;
    constexpr DWORD kRights =
        FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER;
    if (win32::under_wine()) {
      // Wine keeps Unix bits and makes the new file's from the list: an
      // entry for the user gives the group the same bits, and only an
      // entry for an owner named in the list that is not the user gives
      // the owner's bits alone. So the list wine is given names SYSTEM its
      // owner, with the one entry: 0600 (less the umask). Wine keeps
      // neither: the file is this user's, and its list is the bits'.
      r.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + t.system.size());
      PACL acl = reinterpret_cast<PACL>(r.acl.data());
      r.ok = InitializeAcl(acl, static_cast<DWORD>(r.acl.size()), ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, kRights, const_cast<char*>(t.system.data())) &&
             InitializeSecurityDescriptor(&r.sd, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorOwner(&r.sd, const_cast<char*>(t.system.data()), FALSE) &&
             SetSecurityDescriptorDacl(&r.sd, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&r.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
      return r;
    }
    DWORD size = sizeof(ACL);
    for (const auto* sid : {&t.user, &t.system, &t.admins})
      size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
    r.acl.resize(size);
    PACL acl = reinterpret_cast<PACL>(r.acl.data());
    r.ok = InitializeAcl(acl, size, ACL_REVISION) &&
           AddAccessAllowedAce(acl, ACL_REVISION, kRights, const_cast<char*>(t.user.data())) &&
           AddAccessAllowedAce(acl, ACL_REVISION, kRights, const_cast<char*>(t.system.data())) &&
           AddAccessAllowedAce(acl, ACL_REVISION, kRights, const_cast<char*>(t.admins.data())) &&
           InitializeSecurityDescriptor(&r.sd, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&r.sd, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&r.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return r;
  }();
  if (!p.ok) return nullptr;
  p.sa = {sizeof p.sa, &p.sd, FALSE};
  return &p.sa;
}

int win32::make_private(HANDLE h) {
  SECURITY_ATTRIBUTES* own = private_attributes();
  if (own == nullptr) return EACCES;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(own->lpSecurityDescriptor, &present, &dacl, &defaulted)) {
    return last_errno();
  }
  HANDLE w = ReOpenFile(h, WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (w == INVALID_HANDLE_VALUE) return last_errno();
  DWORD err = SetSecurityInfo(w, SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  CloseHandle(w);
  return err == ERROR_SUCCESS ? 0 : errno_of(err);
}

}  // namespace zymbo
