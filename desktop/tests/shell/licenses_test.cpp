#include "velmora/desktop/shell/licenses.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "test_support.hpp"
#include "velmora/desktop/build_settings.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::desktop {
namespace {

using win::testing::TemporaryFolder;

constexpr std::array<std::string_view, 6> notice_ids = {"mount",   "winfsp", "stdutils",
                                                         "desktop", "dotnet", "visualcpp"};

std::string missing(std::string_view file) {
  return "This installation is missing " + std::string(file) +
         ". Reinstall Ferrowind Mount to restore its bundled licence notices.";
}

class NoticeFiles : public ::testing::Test {
 protected:
  void put(std::string_view name, std::string_view bytes) const {
    std::ofstream(folder_.host() / name, std::ios::binary) << bytes;
  }
  std::vector<LicenseNotice> notices() const {
    const auto environment =
        win::Environment::process().with_executable_path(folder_.windows("VelmoraMount.exe"));
    auto result = license_notices(environment);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(std::vector<LicenseNotice>{});
  }
  static const LicenseNotice& by_id(const std::vector<LicenseNotice>& notices, std::string_view id) {
    return *std::ranges::find(notices, id, &LicenseNotice::id);
  }

 private:
  TemporaryFolder folder_;
};

TEST_F(NoticeFiles, lists_six_notices_in_order_with_file_texts_as_read) {
  put("Desktop-THIRD-PARTY-NOTICES.txt", "GTK notice\n");
  put("DotNet-LICENSE.txt", "MIT");
  put("DotNet-THIRD-PARTY-NOTICES.txt", "runtime notices");
  put("VisualCpp-NOTICES.txt", "  redistributable  ");
  const auto list = notices();
  ASSERT_EQ(list.size(), notice_ids.size());
  for (std::size_t index = 0; index < notice_ids.size(); ++index) {
    EXPECT_EQ(list[index].id, notice_ids[index]);
    EXPECT_EQ(list[index].website, license_website(notice_ids[index]));
  }
  EXPECT_EQ(by_id(list, "desktop").text, "GTK notice\n\n\n");
  EXPECT_EQ(by_id(list, "dotnet").text, "MIT\n\nruntime notices\n\n");
  EXPECT_EQ(by_id(list, "visualcpp").text, "  redistributable  \n\n");
  EXPECT_EQ(by_id(list, "desktop").title, "Desktop components (including GTK, WebKitGTK and Bulma)");
}

TEST_F(NoticeFiles, missing_blank_or_non_utf8_files_are_named_in_their_notice_only) {
  put("DotNet-THIRD-PARTY-NOTICES.txt", "runtime notices");
  put("Desktop-THIRD-PARTY-NOTICES.txt", " \n\t\r\n ");
  put("VisualCpp-NOTICES.txt", "caf\xe9");
  const auto list = notices();
  ASSERT_EQ(list.size(), notice_ids.size());
  EXPECT_EQ(by_id(list, "dotnet").text, missing("DotNet-LICENSE.txt") + "\n\nruntime notices\n\n");
  EXPECT_EQ(by_id(list, "desktop").text, missing("Desktop-THIRD-PARTY-NOTICES.txt") + "\n\n");
  EXPECT_EQ(by_id(list, "visualcpp").text, missing("VisualCpp-NOTICES.txt") + "\n\n");
}

TEST_F(NoticeFiles, with_every_file_missing_the_list_still_has_six_entries) {
  const auto list = notices();
  ASSERT_EQ(list.size(), notice_ids.size());
  EXPECT_EQ(by_id(list, "dotnet").text,
            missing("DotNet-LICENSE.txt") + "\n\n" + missing("DotNet-THIRD-PARTY-NOTICES.txt") + "\n\n");
}

TEST_F(NoticeFiles, built_in_texts_carry_their_notice_and_the_whole_licence) {
  const auto list = notices();
  ASSERT_EQ(list.size(), notice_ids.size());
  const auto& mount = by_id(list, "mount").text;
  EXPECT_TRUE(mount.starts_with("VelmoraMount.Windows.exe, the Velmora mount program\n"));
  EXPECT_TRUE(mount.ends_with("<https://www.gnu.org/licenses/why-not-lgpl.html>.\n"));
  const auto& winfsp = by_id(list, "winfsp").text;
  EXPECT_TRUE(winfsp.starts_with("The WinFsp project is Copyright (C) Bill Zissimopoulos."));
  EXPECT_NE(winfsp.find("                    GNU GENERAL PUBLIC LICENSE\n                       Version 3"),
            std::string::npos);
  const auto& stdutils = by_id(list, "stdutils").text;
  EXPECT_TRUE(stdutils.starts_with("StdUtils plug-in for NSIS\nCopyright (C) 2004-2019 LoRd_MuldeR"));
  EXPECT_NE(stdutils.find("GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1"),
            std::string::npos);
  EXPECT_TRUE(stdutils.ends_with("they do NOT\n represent a derivative of the Library.\n"));
}

TEST(LicenseNotices, an_unknown_executable_path_cannot_locate_the_notices) {
  const auto result = license_notices(win::Environment::process().with_executable_path(std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot locate the bundled licences.");
}

TEST(LicenseNotices, json_keys_come_in_record_order) {
  EXPECT_EQ(license_notice_json({"a", "b", "c", "d"}).dump(),
            R"({"id":"a","title":"b","website":"c","text":"d"})");
}

TEST(OpenLicenseLink, opens_the_notice_website_and_reports_a_refusal_of_the_shell) {
  std::vector<std::string> opened;
  const auto opener = [&](int result) {
    return [&opened, result](std::string_view address) {
      opened.emplace_back(address);
      return result;
    };
  };
  EXPECT_TRUE(open_license_link("winfsp", opener(33)));
  EXPECT_EQ(opened, std::vector<std::string>{"https://github.com/winfsp/winfsp"});
  const auto refused = open_license_link("dotnet", opener(32));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not open the component's website.");
}

TEST(OpenLicenseLink, the_mount_notice_opens_the_builds_source_address) {
  const auto source = build_settings().mount_source_url;
  EXPECT_EQ(license_website("mount"), source);
  std::vector<std::string> opened;
  EXPECT_TRUE(open_license_link("mount", [&](std::string_view address) {
    opened.emplace_back(address);
    return 33;
  }));
  EXPECT_EQ(opened, std::vector<std::string>{source});
}

TEST(OpenLicenseLink, unknown_ids_open_nothing) {
  for (const auto id : {"Mount", "", "winfsp ", "licenses"}) {
    bool called = false;
    const auto result = open_license_link(id, [&](std::string_view) {
      called = true;
      return 42;
    });
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "Unknown component.");
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace velmora::desktop
