#include "run_update.hpp"

#include <iostream>

#include "helper_fixture.hpp"
#include "installer_rules.hpp"
#include "velmora/win/processes.hpp"

namespace velmora::swapwright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Arguments = std::vector<std::optional<std::string>>;

class RunUpdateTest : public testing::HelperFixture {
 protected:
  // Runs the helper as if it were swapwright.exe in the update folder; returns its status lines.
  std::vector<std::string> run(const Arguments& arguments, std::chrono::milliseconds desktop_limit = 10s,
                               const std::function<void(std::string_view)>& on_line = {}) const {
    std::vector<std::string> lines;
    UpdateRun settings{
        .environment = environment(),
        .desktop_exit_limit = desktop_limit,
        .write_line =
            [&](std::string_view line) {
              lines.emplace_back(line);
              if (on_line) on_line(line);
            },
    };
    run_update(arguments, settings);
    return lines;
  }

  [[nodiscard]] win::Environment environment() const {
    return win::Environment::process().with_executable_path(windows_update_folder() + "\\swapwright.exe");
  }

  [[nodiscard]] std::string expected_installer_arguments(std::uint32_t process_id) const {
    return "/S|/UPDATEPID=" + std::to_string(process_id) + "|/D=" + windows_installation_folder() + "|";
  }
};

TEST_F(RunUpdateTest, arguments_that_do_not_fit_give_up_before_the_installer_runs) {
  place_installer(0);
  const std::string process_id = std::to_string(win::testing::ended_process_id());
  const std::string path = desktop_executable();
  struct Case {
    std::string_view label;
    Arguments arguments;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"one argument", {process_id}},
      {"three arguments", {process_id, path, "--background"}},
      {"process id not a number", {"desktop", path}},
      {"process id 0", {"0", path}},
      {"process id past 32 bits", {"4294967296", path}},
      {"process id not Unicode", {std::nullopt, path}},
      {"path not Unicode", {process_id, std::nullopt}},
      {"relative path", {process_id, "Apps\\VelmoraMount.exe"}},
      {"network path without server or share", {process_id, "\\\\\\\\VelmoraMount.exe"}},
      {"file name in lower case", {process_id, folder_.windows("Apps\\velmoramount.exe")}},
      {"other file name", {process_id, folder_.windows("Apps\\package.exe")}},
      {"double quote in the folder", {process_id, folder_.windows("Apps\" /D=C:\\Evil\\VelmoraMount.exe")}},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(run(item.arguments), std::vector<std::string>{"failed"}) << item.label;
    EXPECT_EQ(installer_arguments(), std::nullopt) << item.label;
    EXPECT_EQ(result(), std::nullopt) << item.label;
  }
}

TEST_F(RunUpdateTest, the_helper_must_know_its_own_folder_in_unicode) {
  place_installer(0);
  const Arguments arguments{std::to_string(win::testing::ended_process_id()), desktop_executable()};
  for (const auto& helper : {std::optional<std::string>(), std::optional<std::string>("C:\\tmp\\\xFF\\swapwright.exe")}) {
    std::vector<std::string> lines;
    run_update(arguments, {.environment = environment().with_executable_path(helper),
                           .write_line = [&](std::string_view line) { lines.emplace_back(line); }});
    EXPECT_EQ(lines, std::vector<std::string>{"failed"});
  }
  EXPECT_EQ(installer_arguments(), std::nullopt);
}

TEST_F(RunUpdateTest, an_installer_that_cannot_be_launched_gives_up) {
  EXPECT_EQ(run({std::to_string(win::testing::ended_process_id()), desktop_executable()}),
            std::vector<std::string>{"failed"});
  EXPECT_EQ(result(), std::nullopt);
}

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(RunUpdateTest, the_outcome_is_recorded_and_the_ended_desktop_application_restarted) {
  struct Case {
    int exit_code;
    bool plus_sign;
    std::string_view restart;
  };
  std::vector<Case> cases{{0, false, "--background|"}, {1, true, "--background|"}, {255, false, "--background|"}};
#ifdef _WIN32
  // A Linux exit status has 8 bits: only here does the installer's 3010 reach the helper.
  cases.push_back({3010, false, "--background|--update-reboot-required|"});
#endif
  for (const Case& item : cases) {
    place_installer(item.exit_code);
    auto restart = place_desktop();
    std::uint32_t process_id = win::testing::ended_process_id();
    std::string process_id_text = (item.plus_sign ? "+" : "") + std::to_string(process_id);

    EXPECT_EQ(run({process_id_text, desktop_executable()}), std::vector<std::string>{"ready"});
    EXPECT_EQ(installer_arguments(), expected_installer_arguments(process_id));
    EXPECT_EQ(result(), outcome_text(static_cast<std::uint32_t>(item.exit_code)));
    EXPECT_EQ(restart.read_line(), item.restart) << item.exit_code;
  }
}
#pragma GCC diagnostic pop

TEST_F(RunUpdateTest, a_link_planted_at_result_txt_is_replaced_and_its_target_left_alone) {
  struct Case {
    std::string_view label;
    void (*plant)(const fs::path& target, const fs::path& link, std::error_code& error);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& target, const fs::path& link, std::error_code& error) { fs::create_symlink(target, link, error); }},
      // A hard link is no reparse point: only a new file in its place keeps the other name's content.
      {"hard link", [](const fs::path& target, const fs::path& link,
                       std::error_code& error) { fs::create_hard_link(target, link, error); }},
  };
  place_installer(1);
  for (const Case& item : cases) {
    const fs::path elsewhere = folder_.host() / "elsewhere.txt";
    std::ofstream(elsewhere) << "kept";
    fs::remove(update_folder() / "result.txt");
    std::error_code error;
    item.plant(elsewhere, update_folder() / "result.txt", error);
    // Windows grants the right to make symbolic links only to some accounts, and Wine makes none.
    if (error) {
      std::cout << "no " << item.label << " can be made here: " << error.message() << '\n';
      continue;
    }

    EXPECT_EQ(run({std::to_string(win::testing::ended_process_id()), desktop_executable()}),
              (std::vector<std::string>{"ready", "failed"}))
        << item.label;
    EXPECT_EQ(testing::read_text(elsewhere), "kept") << item.label;
    EXPECT_FALSE(fs::is_symlink(update_folder() / "result.txt")) << item.label;
    EXPECT_EQ(result(), outcome_text(1)) << item.label;
  }
}

TEST_F(RunUpdateTest, the_restart_waits_for_the_desktop_application_to_end) {
  place_installer(0);
  auto restart = place_desktop();
  win::testing::WaitingProcess desktop;
  // The desktop application ends once it has read "ready", as the real one does.
  auto lines = run({std::to_string(desktop.id()), desktop_executable()}, win::testing::child_event_limit,
                   [&](std::string_view line) {
                     if (line == ready_line) desktop.let_go();
                   });
  EXPECT_EQ(lines, std::vector<std::string>{"ready"});
  EXPECT_EQ(restart.read_line(), "--background|");
}

TEST_F(RunUpdateTest, a_desktop_application_still_running_after_the_limit_is_not_restarted) {
  place_installer(0);
  // No VelmoraMount.exe: an attempted restart would add "failed".
  auto lines = run({std::to_string(win::current_process_id()), desktop_executable()}, 100ms);
  EXPECT_EQ(lines, std::vector<std::string>{"ready"});
  EXPECT_EQ(result(), "Update installed successfully.");
}

TEST_F(RunUpdateTest, a_restart_that_cannot_start_writes_failed_after_ready) {
  place_installer(1);
  auto lines = run({std::to_string(win::testing::ended_process_id()), desktop_executable()});
  EXPECT_EQ(lines, (std::vector<std::string>{"ready", "failed"}));
  EXPECT_EQ(result(), outcome_text(1));
}

}  // namespace
}  // namespace velmora::swapwright
