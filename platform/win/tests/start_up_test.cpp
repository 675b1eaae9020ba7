#include "velmora/win/start_up.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::LineFifo;
using testing::TemporaryFolder;

constexpr std::string_view value_name = "FerrowindMount";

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

}  // namespace
}  // namespace velmora::win
