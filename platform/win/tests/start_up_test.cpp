#include "velmora/win/start_up.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <gio/gdesktopappinfo.h>
#endif

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::LineFifo;
using testing::TemporaryFolder;

constexpr std::string_view value_name = "FerrowindMount";

#ifdef _WIN32
// Each test of this process writes its own value under the Run key of the build's Wine prefix
// (or of the user running them) and deletes it again.
class RunValueTest : public ::testing::Test {
 protected:
  RunValueTest()
      : name_("VelmoraTest" + std::to_string(::GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ~RunValueTest() override {
    if (auto key = open_start_up_key(Environment::process())) (void)key->delete_value(name_);
  }

  // The value's type and data as the registry holds them; none when there is no value.
  [[nodiscard]] std::optional<std::pair<DWORD, std::wstring>> stored() const {
    const std::wstring wide_name(name_.begin(), name_.end());
    DWORD type = 0;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, run_key, wide_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                       &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    ::RegGetValueW(HKEY_CURRENT_USER, run_key, wide_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                   &size);
    data.resize(size / sizeof(wchar_t));
    return std::pair{type, data};
  }

  static constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::string name_;
};

TEST_F(RunValueTest, the_value_holds_the_data_as_a_string_and_a_second_write_replaces_it) {
  auto key = open_start_up_key(Environment::process());
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value(name_, R"("C:\Apps\Old.exe" --background)"));
  ASSERT_TRUE(key->set_value(name_, "\"C:\\Program Files\\Caf\xC3\xA9\\VelmoraMount.exe\" --background"));
  // The data as REG_SZ: UTF-16 with its terminating NUL.
  EXPECT_EQ(stored(), std::pair(static_cast<DWORD>(REG_SZ),
                                std::wstring(L"\"C:\\Program Files\\Caf\u00E9\\VelmoraMount.exe\" --background") + L'\0'));
}

TEST_F(RunValueTest, deleting_removes_the_value_and_a_missing_value_is_success) {
  auto key = open_start_up_key(Environment::process());
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->delete_value(name_));
  ASSERT_TRUE(key->set_value(name_, R"("C:\Apps\VelmoraMount.exe" --background)"));
  ASSERT_TRUE(stored());
  EXPECT_TRUE(key->delete_value(name_));
  EXPECT_EQ(stored(), std::nullopt);
}
#else
class StartUpTest : public ::testing::Test {
 protected:
  StartUpTest()
      : environment_(Environment::process().with_variable("XDG_CONFIG_HOME", (folder_.host() / "config").string())) {}

  [[nodiscard]] std::filesystem::path entry_file() const {
    return folder_.host() / "config" / "autostart" / "FerrowindMount.desktop";
  }

  [[nodiscard]] std::string entry_text() const {
    std::ifstream file(entry_file());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  TemporaryFolder folder_;
  Environment environment_;
};

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};

TEST_F(StartUpTest, the_entry_starts_the_program_with_its_arguments) {
  std::filesystem::path program_folder = folder_.host() / R"(My $Apps `x`)";
  std::filesystem::create_directories(program_folder);
  LineFifo started(folder_.host() / "started");
  testing::write_script(program_folder / "VelmoraMount.exe",
                        "{ printf '%s|' \"$0\" \"$@\"; echo; } > '" + started.path().string() + "'");
  auto key = open_start_up_key(environment_);
  ASSERT_TRUE(key);
  std::string program = folder_.windows(R"(My $Apps `x`)") + R"(\VelmoraMount.exe)";
  ASSERT_TRUE(key->set_value(value_name, "\"" + program + "\" --background"));

  std::unique_ptr<GDesktopAppInfo, ObjectDeleter> entry(g_desktop_app_info_new_from_filename(entry_file().c_str()));
  ASSERT_TRUE(entry) << entry_text();
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(entry.get())), "FerrowindMount");
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(entry.get()), nullptr, nullptr, nullptr));
  EXPECT_EQ(started.read_line(), (program_folder / "VelmoraMount.exe").string() + "|--background|");
}

TEST_F(StartUpTest, the_exec_line_quotes_the_program_and_keeps_plain_arguments_bare) {
  auto key = open_start_up_key(environment_);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value(value_name, R"("C:\Apps\Old.exe" --background)"));
  ASSERT_TRUE(key->set_value(value_name, R"("C:\Apps\VelmoraMount.exe" --background)"));
  EXPECT_EQ(entry_text(),
            "[Desktop Entry]\nType=Application\nName=FerrowindMount\nExec=\"/Apps/VelmoraMount.exe\" --background\n");
}

TEST_F(StartUpTest, deleting_removes_the_entry_and_a_missing_entry_is_success) {
  auto key = open_start_up_key(environment_);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->delete_value(value_name));
  ASSERT_TRUE(key->set_value(value_name, R"("C:\Apps\VelmoraMount.exe" --background)"));
  ASSERT_TRUE(std::filesystem::exists(entry_file()));
  EXPECT_TRUE(key->delete_value(value_name));
  EXPECT_FALSE(std::filesystem::exists(entry_file()));
}

TEST_F(StartUpTest, data_without_an_absolute_program_and_unusable_names_are_refused) {
  auto key = open_start_up_key(environment_);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->set_value(value_name, "VelmoraMount.exe --background"));
  EXPECT_FALSE(key->set_value(value_name, R"("\\server\share\VelmoraMount.exe")"));
  EXPECT_FALSE(key->set_value("../escape", R"("C:\Apps\VelmoraMount.exe")"));
  EXPECT_FALSE(std::filesystem::exists(entry_file()));
}

TEST_F(StartUpTest, the_key_cannot_be_opened_where_its_folder_cannot_be_made) {
  std::ofstream(folder_.host() / "config") << "a file where the folder should be";
  EXPECT_FALSE(open_start_up_key(environment_));
  auto homeless = Environment::process().with_variable("XDG_CONFIG_HOME", std::nullopt).with_variable("HOME", std::nullopt);
  EXPECT_FALSE(open_start_up_key(homeless));
}

#endif

}  // namespace
}  // namespace velmora::win
