#include "velmora/desktop/settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "velmora/desktop/shell/commands.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "mount_fixture.hpp"
#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/shell/shell_integration.hpp"
#include "velmora/desktop/temporary/temporary.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;
using win::testing::LineFifo;
using win::testing::TemporaryFolder;
using Outcome = std::expected<void, std::string>;

// Saving, opening the drive and completing onboarding must give this same sentence while
// desktop_->stopping is set.
constexpr std::string_view stopping_text = "The app is stopping or installing an update. Please wait.";
// Thirty-two hexadecimal digits, used as the name of a session folder left on disk.
constexpr std::string_view session_name = "0123456789abcdef0123456789abcdef";
// How long a test listens on the FIFO before silence counts as "nothing was opened". A passing
// check costs the whole wait; a much shorter one could miss a launch that comes late.
constexpr std::chrono::milliseconds no_launch_wait{300};

// Builds the error side alone, so the result compares with an expected of another value type as
// long as its error is a string.
std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent therefore also passes for a missing file, so pair it with one that finds text.
std::string text_of(const fs::path& file) {
  std::ifstream input(file);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

// The user's XDG folders for the whole run, set before GIO first reads them: the autostart entries
// land in the config folder, and the desktop's handler for folders is a fake that writes the folder
// it was given into a FIFO.
class DesktopFolders : public ::testing::Environment {
 public:
  // The files come first and the variables last, so the handler and its association are complete
  // by the time the variables name these folders.
  void SetUp() override {
    folder = std::make_unique<TemporaryFolder>();
    const auto& root = folder->host();
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    // The script gets its target path now, before a FIFO exists there. A test that wants to see an
    // opening puts a LineFifo at that path first.
    win::testing::write_script(root / "fake-file-manager", "echo \"$1\" > '" + handled().string() + "'");
    // This entry registers the script as an application for folders. The mimeapps.list written
    // next makes it the default, without which a file manager installed on the machine could be
    // chosen.
    std::ofstream(root / "data" / "applications" / "velmora-fake-file-manager.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake file manager\nExec=" << (root / "fake-file-manager").string()
        << " %u\nMimeType=inode/directory;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=velmora-fake-file-manager.desktop\n";
    data_home = std::make_unique<win::testing::ScopedVariable>("XDG_DATA_HOME", (root / "data").string());
    config_home = std::make_unique<win::testing::ScopedVariable>("XDG_CONFIG_HOME", (root / "config").string());
  }

  void TearDown() override {
    // The reverse of SetUp: the folder goes last, after the variables that name paths inside it.
    config_home.reset();
    data_home.reset();
    folder.reset();
  }

  // Both paths come from folder, which is null before SetUp and after TearDown. Use them in
  // fixtures and test bodies, not in static initialisers or test parameters.
  static fs::path handled() { return folder->host() / "handled"; }
  static fs::path autostart_entry() { return folder->host() / "config" / "autostart" / "FerrowindMount.desktop"; }

  // Static, so that tests reach the paths without the environment object, which belongs to
  // GoogleTest.
  static inline std::unique_ptr<TemporaryFolder> folder;
  static inline std::unique_ptr<win::testing::ScopedVariable> data_home;
  static inline std::unique_ptr<win::testing::ScopedVariable> config_home;
};

// The variable exists so that registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the object and deletes it, hence the bare new.
const auto* const desktop_folders = ::testing::AddGlobalTestEnvironment(new DesktopFolders);

// --- set_start_with_windows and open_drive_in_explorer -----------------------------------------

class StartUpValueTest : public ::testing::Test {
 protected:
  // The config folder lasts for the whole run, so an entry written by an earlier test would still
  // be there. Removing a file that does not exist is not an error.
  StartUpValueTest() { fs::remove(DesktopFolders::autostart_entry()); }

  // Swaps the executable path and keeps the rest of the process's environment, including the
  // redirected XDG folders. nullopt stands for a path that cannot be found.
  static win::Environment running_from(std::optional<std::string> executable) {
    return win::Environment::process().with_executable_path(std::move(executable));
  }
};

TEST_F(StartUpValueTest, enabling_writes_the_quoted_path_with_background_and_disabling_removes_it) {
  const auto environment = running_from(R"(C:\Apps\Velmora Mount\VelmoraMount.exe)");
  // Writes an entry for another path first, so that the search for "Old" below shows the second
  // call replacing the entry instead of adding to it.
  ASSERT_EQ(set_start_with_windows(true, running_from(R"(C:\Old\VelmoraMount.exe)")), Outcome{});
  ASSERT_EQ(set_start_with_windows(true, environment), Outcome{});
  const std::string entry = text_of(DesktopFolders::autostart_entry());
  // The entry holds the host form of the path: C:\Apps\Velmora Mount becomes /Apps/Velmora Mount,
  // in quotes because of the space. start_up_value_data, checked below, keeps the drive letter and
  // backslashes.
  EXPECT_NE(entry.find("Exec=\"/Apps/Velmora Mount/VelmoraMount.exe\" --background\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("Old"), std::string::npos) << entry;
  EXPECT_EQ(start_up_value_data(R"(C:\Apps\VelmoraMount.exe)"), R"("C:\Apps\VelmoraMount.exe" --background)");

  ASSERT_EQ(set_start_with_windows(false, environment), Outcome{});
  EXPECT_FALSE(fs::exists(DesktopFolders::autostart_entry()));
  EXPECT_EQ(set_start_with_windows(false, environment), Outcome{}) << "a value that is not there counts as deleted";
}

TEST_F(StartUpValueTest, refusals_leave_the_value_as_it_was) {
  // Starts from an existing entry, so that a refusal which still wrote or deleted something would
  // change the text compared below.
  ASSERT_EQ(set_start_with_windows(true, running_from(R"(C:\Apps\VelmoraMount.exe)")), Outcome{});
  const std::string before = text_of(DesktopFolders::autostart_entry());
  struct Case {
    bool enabled;
    std::optional<std::string> executable;
    std::string_view text;
  };
  for (const auto& [enabled, executable, text] : {
           // Without an executable path even switching off is refused. The three bad paths hold a
           // quote, which would end the quoted command early, lack a drive and root, and contain
           // the byte 0xff, which is not valid UTF-8.
           Case{true, std::nullopt, "Cannot locate the application."},
           Case{false, std::nullopt, "Cannot locate the application."},
           Case{true, R"(C:\Apps\Velmora"Mount.exe)", "Invalid application path."},
           Case{true, R"(Apps\VelmoraMount.exe)", "Invalid application path."},
           Case{true, "C:\\Apps\\\xff.exe", "Invalid application path."},
       }) {
    EXPECT_EQ(set_start_with_windows(enabled, running_from(executable)), refused(text)) << text;
    EXPECT_EQ(text_of(DesktopFolders::autostart_entry()), before) << text;
  }

  TemporaryFolder other;
  // XDG_CONFIG_HOME names a plain file here, so no autostart folder can be made below it. The
  // executable path is a good one, which leaves the write as the step that fails.
  std::ofstream(other.host() / "config-file") << "not a folder";
  const auto unusable = running_from(R"(C:\Apps\VelmoraMount.exe)")
                            .with_variable("XDG_CONFIG_HOME", (other.host() / "config-file").string());
  EXPECT_EQ(set_start_with_windows(true, unusable), refused("Cannot change Windows startup settings."));
}

TEST(OpenDriveInExplorer, opens_the_upper_case_root_and_refuses_anything_but_a_letter_and_colon) {
  TemporaryFolder drives;
  // Gives the test a drive table of its own, set before M: is saved, so that M: is found and Q:
  // further down is not.
  win::testing::ScopedVariable table("VELMORA_DRIVES_DIR", (drives.host() / "table").string());
  fs::create_directories(drives.host() / "m-root");
  ASSERT_TRUE(win::save_drive_entry({'M', drives.host() / "m-root", win::DriveType::fixed, "Velmora"}));

  // Must stand at the script's target before the drive is opened; otherwise the shell's
  // redirection would create a plain file there.
  LineFifo handled(DesktopFolders::handled());
  EXPECT_EQ(open_drive_in_explorer("m:"), Outcome{});
  EXPECT_EQ(handled.read_line(), (drives.host() / "m-root").string());

  // The whole string has to be one letter and a colon: a bare letter, a root with its backslash,
  // an empty string, a digit and two letters all fail on form.
  for (const auto* drive : {"M", R"(M:\)", "", "1:", "MM"}) {
    EXPECT_EQ(open_drive_in_explorer(drive), refused("Invalid mounted drive letter.")) << drive;
  }
  // Q: has the right form but no entry in the table, so it gets the sentence for a failed opening,
  // not the one for a bad letter.
  EXPECT_EQ(open_drive_in_explorer("Q:"),
            refused("The drive is mounted, but Explorer could not open it. Use Open drive to try again."));
  // One wait at the end covers all the refusals above, since a launch by any of them would have
  // left a line.
  EXPECT_EQ(handled.read_line(no_launch_wait), std::nullopt);
}

// --- The commands ------------------------------------------------------------------------------

// `Desktop` signed out with settings whose cache lies in the test's folder, the temporary
// sessions with their two roots there, and the stand-in mount program beside the executable.
class SettingsCommandsTest : public MountTest {
 protected:
  SettingsCommandsTest() {
    fs::remove(DesktopFolders::autostart_entry());
    fs::create_directories(folder_.host() / "data");
    use_data_folder(folder_.windows("data"));
    // The dialog callback drops its message and the tray menu is null, so the sessions need no
    // window here. value() throws if the set-up fails, which ends the test before its body.
    sessions_ = init_temporary_sessions([](const webview::MessageDialog&) {}, webview::TrayMenu(nullptr),
                                        cache_directory(), session_environment())
                    .value();
  }

  // Replaces the whole Desktop, so settings, sign-in or a mount that a test has put into the old
  // state are gone. Call it before those steps.
  void use_data_folder(std::string data_dir) {
    DesktopState state{new_account_client().value(), settings(), initial_reconnect_state(runtime::Clock::now()), true};
    desktop_ = std::make_shared<Desktop>(std::move(data_dir), std::move(state), Arguments{});
  }

  // A data folder that cannot be created: a file stands where it should be.
  void use_blocked_data_folder() {
    std::ofstream(folder_.host() / "data-file") << "x";
    use_data_folder(folder_.windows("data-file"));
  }

  // The sessions are set up with this LOCALAPPDATA, so a test that plants a leftover session has
  // to put it below the same local folder.
  win::Environment session_environment() const {
    return application_environment().with_variable("LOCALAPPDATA", folder_.windows("local"));
  }

  // The defaults ask for drive M:, read/write, with the start-up entry on. Read/write needs a
  // matching grant once the client is signed in, so a test that signs in has to choose read_only
  // with care.
  SettingsChange change(std::string cache, std::string drive = "M:", bool read_only = false,
                        bool start_with_windows = true) const {
    return SettingsChange{std::move(cache), std::move(drive), read_only, start_with_windows, false};
  }
  SettingsChange same_values() const { return change(cache_directory()); }

  Outcome save(SettingsChange values) {
    return runtime_.block_on(save_settings(*desktop_, *sessions_, std::move(values), application_environment()));
  }
  Outcome open() { return runtime_.block_on(open_drive(*desktop_)); }
  Outcome complete(SetupWindow window) { return runtime_.block_on(complete_onboarding(*desktop_, std::move(window))); }

  // Locks without waiting and takes for granted that the lock is free. Callers use the guard as a
  // temporary that is gone at the end of the statement; one kept in a variable must be released
  // before the next state() or command.
  runtime::MutexProtected<DesktopState>::Guard state() const { return std::move(*desktop_->state.try_lock()); }

  // Starts the stand-in for alpha on drive M: and holds it as the running mount.
  int mount() {
    auto started = runtime_.block_on(start_mount(errors_.sink(), program(), "https://alpha.servers.localhost:50000",
                                                 a_server(), settings(), test_mount_limits()));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    // Read before the move below, after which the process belongs to the state.
    const int pid = started->child.process_id();
    state()->mount = std::move(*started);
    return pid;
  }

  // Waits until the process is really gone, so the next command cannot still find it running. The
  // mount record stays in the state.
  void end_mount(int pid) {
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_for_end_of(pid));
  }

  // A signed-in client whose saved sign-in allows alpha read-only (or read/write).
  void sign_in_read_only(bool read_only = true) {
    auto guard = state();
    guard->account.saved = Saved{.version = 1,
                                 .issuer = guard->account.base,
                                 .client_id = "ferrowind-mount",
                                 .refresh_token = "refresh",
                                 .selected = "alpha",
                                 .grants = {Grant{"zelto", "alpha", file_manager_actions(read_only)}},
                                 .refresh_in_flight = false};
    // Kept apart from the saved grant because the commands differ: saving checks the grant only
    // while this is true, whereas the snapshot reports write access from the grant even when it is
    // false.
    guard->account.authenticated = true;
  }

  fs::path settings_file() const { return folder_.host() / "data" / "settings.json"; }

  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Sessions> sessions_;
};

TEST_F(SettingsCommandsTest, saving_unchanged_values_rewrites_the_file_and_start_up_value_and_forgets_the_reconnect) {
  // Plants a reconnect to forget; without it the empty fields checked at the end would prove
  // nothing.
  state()->reconnect.server = "alpha";
  state()->reconnect.message = "Ferrowind is temporarily unavailable.";

  ASSERT_EQ(save(same_values()), Outcome{});

  EXPECT_NE(text_of(settings_file()).find("\"autoMount\": false"), std::string::npos);
  EXPECT_TRUE(fs::exists(DesktopFolders::autostart_entry()));
  EXPECT_FALSE(state()->settings.auto_mount);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
  EXPECT_EQ(state()->reconnect.message, std::nullopt);

  // Changes the start-up choice alone, off and then on again, to show that the entry follows each
  // save.
  ASSERT_EQ(save(change(cache_directory(), "M:", false, false)), Outcome{});
  EXPECT_FALSE(fs::exists(DesktopFolders::autostart_entry()));
  ASSERT_EQ(save(same_values()), Outcome{});
  EXPECT_TRUE(fs::exists(DesktopFolders::autostart_entry()));
}

TEST_F(SettingsCommandsTest, a_new_cache_folder_is_checked_for_unsaved_edits_of_the_previous_one) {
  const auto previous = folder_.host() / "cache";
  std::ofstream(previous / "stray.data") << "x";  // directly in the cache folder: no server's
  ASSERT_EQ(save(change(folder_.windows("second"))), Outcome{});
  EXPECT_EQ(state()->settings.cache_directory, folder_.windows("second"));

  // The same kind of file one level down, in a server's folder, does count as an unsaved edit.
  // "second" is the previous cache now, because the save above moved there.
  fs::create_directories(folder_.host() / "second" / "alpha");
  std::ofstream(folder_.host() / "second" / "alpha" / "notes.data") << "x";
  const auto before = state()->settings;
  EXPECT_EQ(save(change(folder_.windows("third"))),
            refused("Unsaved edits remain in the previous cache. Recover them before changing cache location."));
  EXPECT_EQ(state()->settings, before);
  // The edit in "second" is still there, so success means the path with the extra backslash was
  // taken for the same folder and the check was skipped.
  EXPECT_EQ(save(change(folder_.windows("second") + "\\")), Outcome{}) << "a trailing separator changes nothing";
}

TEST_F(SettingsCommandsTest, a_link_to_a_folder_with_unsaved_edits_counts_and_an_unlistable_cache_refuses) {
  fs::create_directories(folder_.host() / "elsewhere");
  std::ofstream(folder_.host() / "elsewhere" / "x.data") << "x";
  // The edit lies outside the cache and is reachable through this link alone, so the refusal shows
  // that the check follows links to folders.
  fs::create_directory_symlink(folder_.host() / "elsewhere", folder_.host() / "cache" / "linked");
  EXPECT_EQ(save(change(folder_.windows("second"))),
            refused("Unsaved edits remain in the previous cache. Recover them before changing cache location."));

  // Removes the link and leaves its target, so the edit is no longer below the cache.
  fs::remove(folder_.host() / "cache" / "linked");
  // Set directly in the state, because the previous cache has to be a plain file, whose contents
  // cannot be listed.
  state()->settings.cache_directory = folder_.windows("a-file");
  std::ofstream(folder_.host() / "a-file") << "not a folder";
  EXPECT_EQ(save(change(folder_.windows("second"))), refused("Cannot check the previous cache."));
  EXPECT_EQ(state()->settings.cache_directory, folder_.windows("a-file"));
}

TEST_F(SettingsCommandsTest, a_missing_previous_cache_skips_the_edit_check_but_not_the_temporary_sessions) {
  state()->settings.cache_directory = folder_.windows("gone");
  const auto left = folder_.host() / "local" / "Ferrowind Mount" / "Sessions" / session_name;
  fs::create_directories(left);
  // This file keeps the leftover session in place, and the save is refused although there is no
  // previous cache to search.
  std::ofstream(left / "unrecognised.bin") << "x";
  EXPECT_EQ(save(change(folder_.windows("second"))),
            refused("Temporary session files still need attention. Recover unfinished edits before changing the "
                    "cache folder."));
  EXPECT_EQ(state()->settings.cache_directory, folder_.windows("gone"));

  // The same save succeeds once the leftover is gone, so nothing else stood in its way.
  fs::remove_all(left);
  EXPECT_EQ(save(change(folder_.windows("second"))), Outcome{});
}

TEST_F(SettingsCommandsTest, a_running_temporary_session_blocks_a_new_cache_folder_only) {
  runtime_.block_on(open_temporary_session(*desktop_, *sessions_, "ferrowind-mount:open?server=alpha&token=secret-7f3a",
                                           session_environment()));
  // The lambda's captures live in the closure, not in the coroutine. The temporary closure lasts
  // until the full expression ends, and block_on has finished by then. The count of 1 proves that
  // a session is running before the saves are tried.
  ASSERT_EQ(runtime_.block_on([&]() -> runtime::Task<std::size_t> {
    auto children = co_await sessions_->children.lock();
    co_return children->size();
  }()),
            1U);
  // The cache folder stays the same here, so the running session does not matter.
  EXPECT_EQ(save(same_values()), Outcome{});
  EXPECT_EQ(save(change(folder_.windows("second"))),
            refused("Close temporary sessions before changing the cache folder."));
  // Ends the session's process before the fixture and its folders go away.
  const auto stopped = runtime_.block_on(stop_temporary_sessions(*sessions_, event_limit));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->sweep);
}

TEST_F(SettingsCommandsTest, refusals_keep_the_settings_in_memory_and_on_disk) {
  // Puts a settings file on disk, so that the comparison at the end has real text to compare with.
  ASSERT_EQ(save(same_values()), Outcome{});
  const std::string file_before = text_of(settings_file());
  const auto before = state()->settings;

  desktop_->stopping = true;
  EXPECT_EQ(save(change(cache_directory(), "N:")), refused(stopping_text));
  desktop_->stopping = false;

  EXPECT_EQ(save(change(cache_directory(), "MM")), refused("Choose a drive letter for the mount."));
  // A relative path gets the same sentence as other unsuitable cache folders.
  EXPECT_EQ(save(change("cache")), refused("Choose a local cache folder outside the mounted drive."));

  sign_in_read_only();
  // The saved grant allows reading only, and the last argument asks for read/write.
  EXPECT_EQ(save(change(cache_directory(), "N:", false)),
            refused("Approve write access with Ferrowind before enabling a read/write mount."));
  // Signed out, the read/write request goes through. Its values equal those of the first save,
  // which is why the file and settings can still match the copies taken at the start.
  state()->account.authenticated = false;
  EXPECT_EQ(save(change(cache_directory(), "M:", false)), Outcome{}) << "signed out: the grant is not checked";
  state()->account.authenticated = true;

  const int pid = mount();
  // Asks for read-only, which the grant allows, so the running mount is what causes the refusal.
  EXPECT_EQ(save(change(cache_directory(), "N:", true)), refused("Disconnect the drive before changing its settings."));
  end_mount(pid);

  EXPECT_EQ(state()->settings, before);
  EXPECT_EQ(text_of(settings_file()), file_before);
}

TEST_F(SettingsCommandsTest, a_failed_settings_write_keeps_the_settings_but_not_the_start_up_value) {
  use_blocked_data_folder();
  EXPECT_EQ(save(change(cache_directory(), "N:")), refused("Cannot create settings directory."));
  EXPECT_EQ(state()->settings.drive, "M:");
  // The fixture removed the entry at the start, so its presence shows that the start-up entry is
  // written before settings.json and is not taken back when that write fails.
  EXPECT_TRUE(fs::exists(DesktopFolders::autostart_entry()));
}

TEST_F(SettingsCommandsTest, open_drive_opens_the_running_mount_and_refuses_otherwise) {
  EXPECT_EQ(open(), refused("No server is mounted."));

  LineFifo handled(DesktopFolders::handled());
  const int pid = mount();
  desktop_->stopping = true;
  // A mount is running, so the refusal comes from the stopping flag.
  EXPECT_EQ(open(), refused(stopping_text));
  desktop_->stopping = false;
  ASSERT_EQ(open(), Outcome{});
  EXPECT_EQ(handled.read_line(), drive_entry('M')->root.string());

  end_mount(pid);
  // The record is still in the state, so the command has to notice that the process behind it has
  // ended.
  EXPECT_EQ(open(), refused("The drive disconnected."));
  EXPECT_TRUE(state()->mount) << "the record stays for the snapshot to drop";
  EXPECT_FALSE(runtime_.block_on(take_snapshot(*desktop_))->mounted);
}

TEST_F(SettingsCommandsTest, completing_onboarding_opens_the_drive_once_saves_it_and_hides_the_window) {
  int hides = 0;
  // The comma counts the call and then returns success, so hides tells how often the window was
  // really hidden.
  SetupWindow window{.exists = [] { return true; }, .hide = [&hides] { return ++hides, Outcome{}; }};
  EXPECT_EQ(complete(window), refused("Connect a server before completing setup."));

  LineFifo handled(DesktopFolders::handled());
  const int pid = mount();
  ASSERT_EQ(complete(window), Outcome{});
  EXPECT_EQ(handled.read_line(), drive_entry('M')->root.string());
  EXPECT_TRUE(state()->settings.onboarding_complete);
  EXPECT_NE(text_of(settings_file()).find("\"onboardingComplete\": true"), std::string::npos);

  // With the file gone, a second write would bring it back, so its absence below proves that
  // nothing was written.
  fs::remove(settings_file());
  ASSERT_EQ(complete(window), Outcome{});
  EXPECT_EQ(handled.read_line(no_launch_wait), std::nullopt);
  EXPECT_FALSE(fs::exists(settings_file())) << "the second time writes nothing";
  // The two successful calls account for both hides: the refusal before the mount added none, and
  // the one after the drive ends must leave the count at 2.
  EXPECT_EQ(hides, 2);

  end_mount(pid);
  EXPECT_EQ(complete(window), refused("The drive disconnected. Setup remains open so you can try again."));
  EXPECT_EQ(hides, 2);
}

TEST_F(SettingsCommandsTest, onboarding_is_saved_before_a_missing_or_unhidable_window_is_reported) {
  const int pid = mount();
  LineFifo handled(DesktopFolders::handled());
  SetupWindow missing{.exists = [] { return false; }, .hide = [] { return Outcome{}; }};
  // The window is looked for after the drive has been opened and onboarding saved, so this error
  // undoes neither, as the next two checks show.
  EXPECT_EQ(complete(missing), refused("Cannot find the main window."));
  EXPECT_TRUE(state()->settings.onboarding_complete);
  EXPECT_TRUE(handled.read_line());

  SetupWindow stuck{.exists = [] { return true; }, .hide = [] { return Outcome{std::unexpect, "window gone"}; }};
  // The window's own error text, "window gone", does not reach the user.
  EXPECT_EQ(complete(stuck), refused("Could not hide the setup window."));

  desktop_->stopping = true;
  // The same window that could not be hidden now gives the stopping sentence, so the flag is
  // checked before the window is hidden.
  EXPECT_EQ(complete(stuck), refused(stopping_text));
  desktop_->stopping = false;
  end_mount(pid);
}

TEST_F(SettingsCommandsTest, a_failed_onboarding_write_leaves_onboarding_open) {
  // Has to come before mount(), because it builds a new Desktop and a mount in the old one would
  // be lost.
  use_blocked_data_folder();
  const int pid = mount();
  LineFifo handled(DesktopFolders::handled());
  EXPECT_EQ(complete({.exists = [] { return true; }, .hide = [] { return Outcome{}; }}),
            refused("Cannot create settings directory."));
  EXPECT_FALSE(state()->settings.onboarding_complete);
  end_mount(pid);
}

TEST_F(SettingsCommandsTest, the_snapshot_reads_write_access_from_the_saved_sign_in_and_sees_any_revocations_file) {
  auto shown = runtime_.block_on(take_snapshot(*desktop_)).value();
  EXPECT_FALSE(shown.write_authorized);
  EXPECT_FALSE(shown.pending_revocations);

  sign_in_read_only(false);
  state()->account.authenticated = false;  // the server list has not been read yet
  // Creates an empty file, which is enough: the snapshot reports pending revocations because the
  // file exists, whatever it holds.
  std::ofstream(folder_.host() / "data" / "oauth-revocations.dat");
  shown = runtime_.block_on(take_snapshot(*desktop_)).value();
  EXPECT_TRUE(shown.write_authorized);
  EXPECT_TRUE(shown.pending_revocations);
  EXPECT_FALSE(snapshot_json(shown)["settings"].contains("deviceId"));
}

// --- choose_cache -------------------------------------------------------------------------------

struct PickCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  // Has three outcomes: an error when the picker failed, an empty optional when the user
  // cancelled, and otherwise a path or URL.
  std::expected<std::optional<webview::PickedFolder>, std::string> picked;
  std::expected<std::optional<std::string>, std::string> answer;
};

class PickCacheFolder : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickCacheFolder, gives_the_windows_path_or_null_or_a_sentence) {
  std::string title;
  // Keeps the title it was called with, so the prompt can be checked along with the answer.
  const FolderPicker picker = [&](std::string shown) {
    title = std::move(shown);
    return GetParam().picked;
  };
  runtime::Runtime runtime;
  EXPECT_EQ(runtime.block_on(choose_cache(picker)), GetParam().answer);
  EXPECT_EQ(title, "Choose a cache folder");
}

using Kind = webview::PickedFolder::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, PickCacheFolder,
    ::testing::Values(
        PickCase{"cancelled", std::nullopt, std::nullopt},
        PickCase{"host_folder", webview::PickedFolder{Kind::path, "/srv/cache"}, R"(C:\srv\cache)"},
        PickCase{"not_unicode", webview::PickedFolder{Kind::path, "/srv/\xff"}, "C:\\srv\\\xEF\xBF\xBD"},
        PickCase{"file_url", webview::PickedFolder{Kind::url, "file:///D:/My%20Cache"}, R"(D:\My Cache)"},
        PickCase{"network_url", webview::PickedFolder{Kind::url, "file://nas/share"}, R"(\\nas\share)"},
        PickCase{"other_scheme", webview::PickedFolder{Kind::url, "sftp://nas/share"},
                 std::unexpected(std::string("Choose a local folder."))},
        PickCase{"picker_failed", std::unexpected(std::string("no display")),
                 std::unexpected(std::string("Could not open the folder picker."))}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(ChooseCache, a_picker_that_throws_answers_that_it_could_not_open) {
  runtime::Runtime runtime;
  // The return type is written out because a body that only throws would be deduced as void, which
  // does not convert to FolderPicker.
  const FolderPicker throwing = [](std::string) -> std::expected<std::optional<webview::PickedFolder>, std::string> {
    throw std::runtime_error("dialog failed");
  };
  EXPECT_EQ(runtime.block_on(choose_cache(throwing)), std::unexpected(std::string("Could not open the folder picker.")));
}

}  // namespace
}  // namespace velmora::desktop::test
