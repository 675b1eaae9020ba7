// The built swapwright.exe, started as the desktop application starts it: its standard output
// piped, read for the first line.
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "helper_fixture.hpp"
#include "installer_rules.hpp"
#include "program_runner.hpp"

namespace velmora::swapwright {
namespace {

using testing::Reader;
using testing::run_program;

class ProgramTest : public testing::HelperFixture {
 protected:
  // swapwright.exe copied into the update folder, where the desktop application starts it.
  [[nodiscard]] std::string copied_helper() const {
    testing::fs::path helper = update_folder() / "swapwright.exe";
    testing::fs::copy_file(SWAPWRIGHT_PROGRAM, helper, testing::fs::copy_options::skip_existing);
    return testing::program_path(helper);
  }
};

// Keeps the installer from ending until it is released, so that the helper's later output comes
// only after the test has stopped reading. Released when dropped, so that nothing is left waiting.
class InstallerGate {
 public:
  explicit InstallerGate(const testing::fs::path& installer) : record_(installer.string() + ".arguments") {
#ifdef _WIN32
    // The stand-in installer waits for this event once it has written its record.
    const std::string name = "velmora-installer-gate-" + std::to_string(::GetCurrentProcessId());
    event_ = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    std::ofstream(installer.string() + ".wait-for") << name << '\n';
    written_record_.emplace(record_);
#else
    // The record is a FIFO: the installer's open of it waits for a reader.
    EXPECT_EQ(::mkfifo(record_.c_str(), 0600), 0);
#endif
  }
  InstallerGate(const InstallerGate&) = delete;
  InstallerGate& operator=(const InstallerGate&) = delete;
  ~InstallerGate() { release(); }

  // Lets the installer end; returns the arguments it recorded.
  std::string release() {
#ifdef _WIN32
    if (event_ == nullptr) return {};
    // "ready" may come before the installer has written its record.
    std::string record = written_record_->read_line().value_or("");
    ::SetEvent(event_);
    ::CloseHandle(std::exchange(event_, nullptr));
    return record;
#else
    if (released_) return {};
    released_ = true;
    return testing::read_text(record_).value_or("");
#endif
  }

 private:
  testing::fs::path record_;
#ifdef _WIN32
  HANDLE event_ = nullptr;
  std::optional<win::testing::LineFifo> written_record_;
#else
  bool released_ = false;
#endif
};

TEST_F(ProgramTest, any_command_line_that_does_not_fit_ends_with_failed_and_exit_code_zero) {
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"1234"},
      {"1234", "C:\\Apps\\VelmoraMount.exe", "--background"},
      {"", ""},
      {"\xFF\xFE\xFD", "C:\\Apps\\VelmoraMount.exe"},
      {"1234", "C:\\Apps\\\xC0\xAF\\VelmoraMount.exe"},
      {"1234", std::string(testing::longest_argument, 'A')},
      {"+", "\\\\?\\"},
      {"1234", "C:\\Apps\\VelmoraMount.exe"},  // no package.exe beside the built helper
  };
  for (const auto& arguments : command_lines) {
    auto finished = run_program(SWAPWRIGHT_PROGRAM, arguments, Reader::reads_to_the_end);
    EXPECT_EQ(finished.output, "failed\n") << (arguments.empty() ? "" : arguments.front());
    EXPECT_TRUE(finished.ended_with_code_zero) << finished.how_it_ended;
  }
}

// With the installer beside it, only the argument's text stands between the helper and a launch.
TEST_F(ProgramTest, a_desktop_path_that_is_not_unicode_text_launches_nothing) {
  place_installer(0);
  auto finished = run_program(copied_helper(),
                              {std::to_string(win::testing::ended_process_id()),
                               folder_.windows("Apps\\caf\xFF") + "\\VelmoraMount.exe"},
                              Reader::reads_to_the_end);
  EXPECT_EQ(finished.output, "failed\n");
  EXPECT_TRUE(finished.ended_with_code_zero) << finished.how_it_ended;
  EXPECT_EQ(installer_arguments(), std::nullopt);
}

TEST_F(ProgramTest, a_helper_in_an_update_folder_installs_records_the_outcome_and_restarts) {
  struct Case {
    int exit_code;
    std::string_view result;
    std::string_view restart;
  };
  std::vector<Case> cases{
      {0, "Update installed successfully.", "--background|"},
      {1,
       "Update installation failed (Windows installer code 1). Run setup again; saved settings and recovery files "
       "have been kept.",
       "--background|"},
  };
#ifdef _WIN32
  // A Linux exit status has 8 bits: only here does the installer's 3010 reach the helper.
  cases.push_back({3010, "Update installed. Windows needs a restart before mounting a drive.",
                   "--background|--update-reboot-required|"});
#endif
  for (const Case& item : cases) {
    place_installer(item.exit_code);
    auto restart = place_desktop();
    std::uint32_t process_id = win::testing::ended_process_id();

    auto finished = run_program(copied_helper(), {std::to_string(process_id), desktop_executable()},
                                Reader::reads_to_the_end);
    EXPECT_EQ(finished.output, "ready\n") << item.exit_code;
    EXPECT_TRUE(finished.ended_with_code_zero) << finished.how_it_ended;
    EXPECT_EQ(installer_arguments(),
              "/S|/UPDATEPID=" + std::to_string(process_id) + "|/D=" + windows_installation_folder() + "|");
    EXPECT_EQ(result(), item.result);
    EXPECT_EQ(restart.read_line(), item.restart) << item.exit_code;
  }
}

TEST_F(ProgramTest, output_after_the_reader_has_gone_keeps_exit_code_zero) {
  place_installer(2);
  InstallerGate gate(update_folder() / "package.exe");
  std::string installer_record;

  auto finished = run_program(copied_helper(), {std::to_string(win::testing::ended_process_id()), desktop_executable()},
                              Reader::leaves_after_the_first_line, [&](const std::string& output) {
                                if (output == "ready\n") installer_record = gate.release();
                              });
  EXPECT_EQ(finished.output, "ready\n");
  EXPECT_TRUE(finished.ended_with_code_zero) << finished.how_it_ended;
  EXPECT_TRUE(installer_record.starts_with("/S|")) << installer_record;
  EXPECT_EQ(result(), outcome_text(2));
}

}  // namespace
}  // namespace velmora::swapwright
