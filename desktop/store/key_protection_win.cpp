/*
 * Seals and opens auth keys with the Windows data protection interface, bound to the current user,
 * and stores the result as a marker followed by base64. Protecting goes from plain bytes to a
 * system-allocated blob to text; unprotecting checks the marker, decodes the text and reverses the
 * step. LocalBuffer owns the blobs the system allocates and releases them on return, failures
 * included.
 */
#include "desktop/store/key_protection.h"

#include <windows.h>

// dpapi.h and wincrypt.h need the types of windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include <optional>
#include <string>

#include "common/os_error.h"

namespace dovetun {
namespace {

// The protected form: the marker, then the data protection interface's blob in base64.
constexpr std::string_view kMarker = kDataProtectionKeyMarker;

// Frees a buffer that the data protection interface allocated.
class LocalBuffer {
 public:
  LocalBuffer() = default;
  // LocalFree takes null without harm, so a buffer whose call failed before filling it can be
  // destroyed too.
  ~LocalBuffer() { LocalFree(blob.pbData); }
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;

  DATA_BLOB blob{0, nullptr};
};

// Copies nothing: the blob points into the caller's bytes, which must outlive it. The cast drops
// const only because DATA_BLOB has no const form; the calls here read their input blob and do not
// write to it.
DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

Result<std::string> toBase64(const DATA_BLOB& blob) {
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  // The first call only measures, and its size counts the terminating zero; the second reports the
  // size without it. Three bytes give 5, then 4.
  if (!CryptBinaryToStringA(blob.pbData, blob.cbData, kFlags, nullptr, &size)) {
    return Fail(OsError("encode protected key", static_cast<int>(GetLastError())));
  }
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(blob.pbData, blob.cbData, kFlags, text.data(), &size)) {
    return Fail(OsError("encode protected key", static_cast<int>(GetLastError())));
  }
  text.resize(size);  // the size written, without the terminating zero
  return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

Result<std::string> ProtectKey(std::string_view plain) {
  DATA_BLOB input = blobOf(plain);
  LocalBuffer output;
  // For the current user only, and never with a prompt.
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &output.blob)) {
    return Fail(OsError("protect key", static_cast<int>(GetLastError())));
  }
  return std::string(kMarker) + DOVETUN_TRY(toBase64(output.blob));
}

Result<std::string> UnprotectKey(std::string_view stored) {
  if (!stored.starts_with(kMarker)) {
    return Fail(IsProtectedKey(stored) ? "protected on another operating system"
                                       : "not a protected key");
  }
  auto sealed = fromBase64(stored.substr(kMarker.size()));
  if (!sealed) return Fail("damaged protected key");
  DATA_BLOB input = blobOf(*sealed);
  LocalBuffer output;
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output.blob)) {
    return Fail(OsError("unprotect key", static_cast<int>(GetLastError())));
  }
  // Copies the plain key out before output frees the system's buffer. The length comes from
  // cbData, so zero bytes inside the key survive.
  return std::string(reinterpret_cast<const char*>(output.blob.pbData), output.blob.cbData);
}

// The system keeps the keys; nothing is kept here.
void ForgetMasterKeys() {}

void SealWithKeyFileWhenKeyringIsAway(bool) {}

}  // namespace dovetun
