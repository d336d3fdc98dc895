// The resources of the built program, read back through the system's own resource and version
// calls: the version block, icon group 32512 with its five PNG images, and the manifest.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring programPath() {
  const wchar_t* path = _wgetenv(L"VARNWICK_PROGRAM");
  return path == nullptr ? std::wstring() : std::wstring(path);
}

// Each test gets its own fixture with both handles on the program: path_ for the version calls,
// which open the file by name, and module_ for resource().
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = programPath();
    ASSERT_FALSE(path_.empty()) << "VARNWICK_PROGRAM names the built program";
    // Both flags map the file as data with resource lookup working, so none of the program's code
    // runs and its imports are not loaded.
    module_ =
        LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open the program, error " << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when module_ may still be null.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Copies the bytes by their stored size, since icons are binary and may hold zeros. A missing
  // resource gives an empty string, which then fails the caller's own check.
  std::string resource(LPCWSTR name, LPCWSTR type) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    return std::string(bytes, SizeofResource(module_, found));
  }

  std::wstring path_;
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionBlockNamesTheProduct) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer lands inside block, so it is valid only while block lives and is not freed.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word is the major number and the low word the minor, so 0x00000004 is 0.4; the zero
  // LS half makes it 0.4.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000004u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000004u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::pair<const wchar_t*, const wchar_t*> strings[] = {{L"FileDescription", L"Varnwick Client"},
                                                               {L"ProductName", L"Varnwick Client"},
                                                               {L"FileVersion", L"0.4.0"},
                                                               {L"ProductVersion", L"0.4.0"}};
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    // The eight hex digits are the string table's language and code page; strings filed under
    // another pair are not found.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), std::wstring(expected));
  }
}

TEST_F(ProgramResources, IconGroup32512HoldsFivePngImages) {
#pragma pack(push, 2)
  // Packing to 2 keeps the entry at its stored 14 bytes. Default alignment would pad it to 16, and
  // five entries would then need 86 bytes instead of 76.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitsPerPixel;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  const std::string group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  WORD count = 0;
  // The 6-byte header holds three WORDs, the last of them the count, at offset 4.
  std::memcpy(&count, group.data() + 4, sizeof count);
  ASSERT_EQ(count, 5);
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupEntry));
  std::vector<int> sizes;
  for (int index = 0; index < count; ++index) {
    GroupEntry entry{};
    std::memcpy(&entry, group.data() + 6 + index * sizeof(GroupEntry), sizeof entry);
    sizes.push_back(entry.width);
    EXPECT_EQ(entry.bitsPerPixel, 32);
    // The group holds only descriptions; each image is a separate resource found by the entry's
    // id.
    const std::string image = resource(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));  // RT_ICON
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "icon " << entry.id;
  }
  // Sorting makes the check independent of the order of images in the group.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));
}

TEST_F(ProgramResources, ManifestAsksForCommonControls6) {
  const std::string manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  // This is an exact text match, so attribute order and spacing in the manifest matter.
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
                          "processorArchitecture=\"*\""),
            std::string::npos)
      << manifest;
}

}  // namespace
