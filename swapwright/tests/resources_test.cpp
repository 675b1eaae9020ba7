// The built swapwright.exe carries its version resource and manifest, read back as Windows reads
// them from the file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::swapwright {
namespace {

std::wstring wide(std::string_view text) { return {text.begin(), text.end()}; }

class ResourcesTest : public ::testing::Test {
 protected:
  ResourcesTest() {
    const std::wstring program = wide(SWAPWRIGHT_PROGRAM);
    DWORD ignored = 0;
    version_.resize(::GetFileVersionInfoSizeW(program.c_str(), &ignored));
    if (version_.empty() || !::GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(version_.size()),
                                                  version_.data())) {
      version_.clear();
    }
  }

  // The value named in the version resource's English (United States) Unicode string table.
  [[nodiscard]] std::wstring string_value(const std::wstring& name) {
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(version_.data(), query.c_str(), &value, &length) || length == 0) return {};
    return static_cast<const wchar_t*>(value);
  }

  std::vector<std::uint8_t> version_;
};

TEST_F(ResourcesTest, the_version_resource_names_the_product_company_and_version) {
  ASSERT_FALSE(version_.empty()) << "no version resource";
  EXPECT_EQ(string_value(L"FileDescription"), L"Ferrowind Mount");
  EXPECT_EQ(string_value(L"ProductName"), L"Ferrowind Mount");
  EXPECT_EQ(string_value(L"CompanyName"), L"quillmarsh");
  EXPECT_EQ(string_value(L"FileVersion"), L"0.3.4");
  EXPECT_EQ(string_value(L"ProductVersion"), L"0.3.4");

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(version_.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(3, 0)) << "0.3";
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 4)) << "4.0";
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
}

TEST(Resources, the_manifest_needs_common_controls_6_and_asks_for_no_execution_level) {
  HMODULE program = ::LoadLibraryExW(wide(SWAPWRIGHT_PROGRAM).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr);
  std::string manifest;
  if (HRSRC found = ::FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(program, found)));
    manifest.assign(bytes, ::SizeofResource(program, found));
  }
  ::FreeLibrary(program);
  ASSERT_FALSE(manifest.empty()) << "no manifest with the process's resource id";
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"(version="6.0.0.0")"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("trustInfo"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace velmora::swapwright
