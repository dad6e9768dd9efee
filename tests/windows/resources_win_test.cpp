/*
 * Checks what is embedded in the built program at DOVETUN_PROGRAM_PATH without running it: the
 * version block, the icons, the manifest and the subsystem in its PE header. The version test
 * gives the path to the version API, the fixture loads the module so that the icon and manifest
 * tests can copy resources out of it, and the last test reads the headers from the raw file bytes.
 * Each test opens the program for itself, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dovetun {
namespace {

// The resource types by number: the RT_ names of windows.h are narrow texts without UNICODE.
const LPCWSTR kIconType = MAKEINTRESOURCEW(3);
const LPCWSTR kIconGroupType = MAKEINTRESOURCEW(14);
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

// The program under test, as built; a Unix path reaches its file through wine's Z: drive.
std::wstring programPath() {
  std::string path = DOVETUN_PROGRAM_PATH;
  if (path.starts_with('/')) path = "Z:" + path;
  // Widens byte by byte, which keeps the characters right only for an ASCII path.
  std::wstring wide(path.begin(), path.end());
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// Looks only in the string table 040904b0; a missing or empty value comes back as "?", so the
// caller's comparison fails and shows it. The returned length counts the terminating null, hence
// length - 1.
std::wstring queryVersionText(const std::vector<BYTE>& block, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  std::wstring query = L"\\StringFileInfo\\040904b0\\" + name;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return L"?";
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(ResourcesTest, VersionBlock) {
  std::wstring path = programPath();
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_NE(size, 0u) << GetLastError();
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  // Will point into block, so block must outlive it.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word is the major number and the low word the minor: 1.1 is 0x00010001, and the LS
  // half holds the last two numbers, 0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  EXPECT_EQ(queryVersionText(block, L"ProductVersion"), L"1.1.0");
  EXPECT_EQ(queryVersionText(block, L"FileVersion"), L"1.1.0.0");
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"ProductName"}) {
    EXPECT_EQ(queryVersionText(block, name), L"dovetun-client") << name;
  }
}

// The program's module loaded as data, for the resource functions.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded as data, the program's code does not run and its imports are not resolved.
    module = LoadLibraryExW(programPath().c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after the assertion in SetUp has failed, when there is no module to free.
    if (module != nullptr) FreeLibrary(module);
  }

  // Returns a copy, which stays valid after the module is freed; a resource that is not found
  // gives an empty string.
  std::string resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    auto data = static_cast<const char*>(LockResource(loaded));
    return std::string(data, SizeofResource(module, found));
  }

  HMODULE module = nullptr;
};

#pragma pack(push, 2)
// Mirrors the 14-byte entry stored in the file. Without the packing of 2 the compiler would pad it
// to 16 bytes, and every entry after the first would be read from the wrong place.
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE colorCount;
  BYTE reserved;
  WORD planes;
  WORD bitCount;
  DWORD bytesInResource;
  WORD id;
};
#pragma pack(pop)

// Returning TRUE continues the enumeration, so a second group would be counted too.
BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  reinterpret_cast<std::vector<LPWSTR>*>(names)->push_back(name);
  return TRUE;
}

TEST_F(ProgramResources, OneIconGroupWithSixSizesAt32BitsPerPixel) {
  std::vector<LPWSTR> groups;
  EnumResourceNamesW(module, kIconGroupType, collectName, reinterpret_cast<LONG_PTR>(&groups));
  ASSERT_EQ(groups.size(), 1u);
  std::string group = resource(groups[0], kIconGroupType);
  ASSERT_GE(group.size(), 6u);
  // The header is three WORDs with the count last, at offset 4; six entries make 6 + 6 * 14 = 90
  // bytes.
  WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  ASSERT_EQ(group.size(), 6 + count * sizeof(IconGroupEntry));

  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    IconGroupEntry entry;
    memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
    // A byte cannot hold 256, so that size is stored as 0.
    int size = entry.width == 0 ? 256 : entry.width;
    SCOPED_TRACE(size);
    EXPECT_EQ(entry.width, entry.height);
    EXPECT_EQ(entry.bitCount, 32);
    sizes.insert(size);
    // Each image is there and the system can make an icon of it.
    std::string image = resource(MAKEINTRESOURCEW(entry.id), kIconType);
    // Also catches a missing image, whose bytes come back empty.
    ASSERT_EQ(image.size(), entry.bytesInResource);
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(image.data()),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, size,
                                          size, LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr);
    if (icon != nullptr) DestroyIcon(icon);
  }
  EXPECT_EQ(sizes, (std::set<int>{256, 128, 64, 48, 32, 16}));
}

TEST_F(ProgramResources, ManifestDeclaresVersionSystemsDpiPrivilegesAndControls) {
  // ID 1 is where Windows looks for the manifest of an executable when it starts a process.
  std::string manifest = resource(MAKEINTRESOURCEW(1), kManifestType);
  ASSERT_FALSE(manifest.empty());
  const char* expected[] = {
      R"(version="1.1.0.0")",
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
      ">true</dpiAware>",
      ">permonitorv2,system</dpiAwareness>",
      R"(level="asInvoker" uiAccess="false")",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
  };
  // Matches exact text, so a change of spacing or attribute order in the manifest fails here too.
  for (const char* text : expected) EXPECT_NE(manifest.find(text), std::string::npos) << text;
}

// A GUI program: started from Explorer or at login it opens no console window.
TEST(ResourcesTest, ProgramIsAWindowsGuiProgram) {
  HANDLE file = CreateFileW(programPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  std::string head(4096, '\0');
  DWORD read = 0;
  ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &read, nullptr);
  CloseHandle(file);
  // Cuts the buffer to what was read; after a failed read it is empty and the next assertion stops
  // the test.
  head.resize(read);
  ASSERT_GE(head.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  memcpy(&dos, head.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  // The NT headers must lie wholly within the bytes read before they are copied: at offset 128
  // they end at 128 + 264 = 392.
  ASSERT_LE(dos.e_lfanew + sizeof(IMAGE_NT_HEADERS64), head.size());
  IMAGE_NT_HEADERS64 nt;
  memcpy(&nt, head.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace dovetun
