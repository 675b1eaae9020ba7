/*
 * Tests how the desktop builds, starts, watches and stops the separate program that maps a server
 * to a drive letter. The first tests call pure functions that build command lines or parse one
 * JSON event line. From StartMount on, a real child process is launched: behave() chooses its
 * conduct and must be called before the start, and the results are read back from the drive entry,
 * the program's log and the collected error sentences. A running mount lives in a std::optional
 * slot, which a stop or a drop empties once the program has ended.
 */
#include "velmora/desktop/mount/mount.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mount_fixture.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop::test {
namespace {

using runtime::Task;

// The variable that carries the server's key to the child. One test sets it to another value in
// the parent as well.
constexpr std::string_view key_variable = "VELMORA_KEY";

// --- The command lines and the program's place ------------------------------------------------

TEST(MountCommand, holds_the_options_in_order_with_the_credentials_only_in_the_environment) {
  Settings settings;
  settings.cache_directory = R"(D:\Cache)";
  settings.drive = "M:";
  // The values all differ, so each can be traced: "alpha" ends up in the cache path, "Alpha files"
  // in the label, and the last two in the environment alone.
  const Server server{"alpha", "Alpha files", "alpha.servers.example", "the-key", "the-secret"};
  const auto command = normal_mount_command(R"(C:\Apps\VelmoraMount.Windows.exe)", "https://alpha.servers.example:50000",
                                            server, settings);
  EXPECT_EQ(command.program.string(), R"(C:\Apps\VelmoraMount.Windows.exe)");
  // Comparing the whole vector also catches a reordered argument, an extra one or a credential
  // that slipped in. The cache argument is the configured folder joined with "alpha", so each
  // server gets a folder of its own.
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"mount", "--url", "https://alpha.servers.example:50000", "--root", "/",
                                      "--drive", "M:", "--label", "Alpha files", "--control-stdin", "--events-json",
                                      "--cache", R"(D:\Cache\alpha)"}));
  EXPECT_EQ(command.added_environment, (std::vector<std::pair<std::string, std::string>>{
                                           {"VELMORA_KEY", "the-key"}, {"VELMORA_SECRET", "the-secret"}}));
  // The input must be a pipe because the request to stop, and the closing that ends the program,
  // both travel over it.
  EXPECT_EQ(command.input, runtime::ChildInput::piped);

  settings.read_only = true;
  const auto read_only = normal_mount_command("p", "a", server, settings);
  // The 13 arguments from above plus one. The cache path stays at index 12 and the flag follows at
  // index 13, so the earlier positions do not move. A wrong size ends the test before the vector
  // is indexed.
  ASSERT_EQ(read_only.arguments.size(), 14U);
  EXPECT_EQ(read_only.arguments[12], R"(D:\Cache\alpha)");
  EXPECT_EQ(read_only.arguments.back(), "--read-only");
}

TEST(MountCommand, cuts_the_label_to_thirty_two_characters_not_bytes) {
  const std::string forty(40, 'n');
  EXPECT_EQ(volume_label(forty), std::string(32, 'n'));
  std::string multi_byte;
  // Each round adds one character of two bytes, so the text has 32 characters in 64 bytes. A cut
  // at 32 bytes would leave only 16 characters.
  for (int index = 0; index < 32; ++index) multi_byte += "\xC3\xA9";  // é
  EXPECT_EQ(volume_label(multi_byte), multi_byte);
  EXPECT_EQ(volume_label(multi_byte + "\xE2\x82\xAC"), multi_byte);  // the 33rd, €, goes
  EXPECT_EQ(volume_label("Short"), "Short");
  EXPECT_EQ(volume_label(""), "");
}

TEST(MountCommand, of_a_temporary_session_is_two_flags_with_link_and_root_in_the_environment) {
  const std::string link = "ferrowind-mount://open?token=secret-part";
  const auto command = temporary_session_command(R"(C:\Apps\VelmoraMount.Windows.exe)", link, R"(D:\Cache\.staff-sessions)");
  // Exact equality shows that neither the link, which carries a token, nor the session root is
  // passed as an argument.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"--admin-link", "--events-json"}));
  EXPECT_EQ(command.added_environment,
            (std::vector<std::pair<std::string, std::string>>{{"VELMORA_ADMIN_LINK", link},
                                                              {"VELMORA_STAFF_SESSION_ROOT", R"(D:\Cache\.staff-sessions)"}}));
  EXPECT_EQ(command.input, runtime::ChildInput::piped);
}

TEST(MountProgramPath, lies_beside_the_running_executable) {
  // Only the folder of this path counts; its last part is replaced by the mount program's own file
  // name.
  const auto beside = win::Environment::process().with_executable_path(R"(C:\Program Files\Ferrowind\VelmoraMount.exe)");
  EXPECT_EQ(mount_program_path(beside), R"(C:\Program Files\Ferrowind\VelmoraMount.Windows.exe)");
  const auto unknown = win::Environment::process().with_executable_path(std::nullopt);
  // Comparing with std::unexpected checks two things at once: that there is no value, and that the
  // error has this text.
  EXPECT_EQ(mount_program_path(unknown), std::unexpected(std::string("Cannot locate the mount helper.")));
}

// --- Event lines ----------------------------------------------------------------------------

struct EventCase {
  // Becomes part of the generated test name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string_view name;
  std::string_view line;
  // Empty when the line must be rejected as a whole; the message is then not looked at.
  std::optional<std::string> event;
  // Empty when the line carries no message that is a string. The event still counts in that case.
  std::optional<std::string> message;
};

class HelperEventLines : public ::testing::TestWithParam<EventCase> {};

TEST_P(HelperEventLines, read_only_text_events_and_text_messages) {
  const auto parsed = parse_helper_event(GetParam().line);
  // Both sides must agree before either is dereferenced. After this check, a parsed event implies
  // that the case names one.
  ASSERT_EQ(parsed.has_value(), GetParam().event.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->event, *GetParam().event);
  EXPECT_EQ(parsed->message, GetParam().message);
}

// A message of the wrong type costs only the message, while an event that is missing, repeated or
// not a string rejects the line. The repeated one needs its own case because a JSON parser may
// silently keep one of two equal keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperEventLines,
    ::testing::Values(EventCase{"mounted", R"({"event":"mounted","drive":"M:"})", "mounted", std::nullopt},
                      EventCase{"error_with_message", R"({"message":"Disk full.","event":"error"})", "error", "Disk full."},
                      EventCase{"error_with_number_message", R"({"event":"error","message":7})", "error", std::nullopt},
                      EventCase{"error_with_null_message", R"({"event":"error","message":null})", "error", std::nullopt},
                      EventCase{"array", R"(["event","mounted"])", std::nullopt, std::nullopt},
                      EventCase{"not_json", "mounted", std::nullopt, std::nullopt},
                      EventCase{"number_event", R"({"event":5})", std::nullopt, std::nullopt},
                      EventCase{"no_event", R"({"message":"x"})", std::nullopt, std::nullopt},
                      EventCase{"event_twice", R"({"event":"mounted","event":"error"})", std::nullopt, std::nullopt},
                      EventCase{"trailing_bytes", R"({"event":"mounted"} x)", std::nullopt, std::nullopt}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(HelperEventLines, survive_nesting_far_deeper_than_any_event) {
  // The brackets balance, so this is well-formed JSON. A parser that recursed once per level could
  // run out of stack here instead of reporting that there is no event.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_FALSE(parse_helper_event(deep));
}

// --- Starting -------------------------------------------------------------------------------

class StartMount : public MountTest {
 protected:
  // Blocks the test until start_mount has succeeded or failed. Sentences that arrive later go to
  // errors_. The drive is a parameter so that a second mount can run while the first holds M:.
  std::expected<ActiveMount, std::string> start(MountLimits limits = test_mount_limits(), std::string drive = "M:") {
    return runtime_.block_on(start_mount(errors_.sink(), program(), "https://alpha.servers.localhost:50000",
                                         a_server(), settings(std::move(drive)), limits));
  }

  // The slot is passed by reference because the stop empties it once the program has ended and
  // leaves it filled after a timeout. An error alone does not tell which happened, so tests look
  // at the slot too.
  std::expected<void, std::string> stop(std::optional<ActiveMount>& mount,
                                        std::chrono::milliseconds limit = event_limit) {
    return runtime_.block_on(stop_mount(mount, limit));
  }
};

TEST_F(StartMount, maps_the_drive_until_stopped_and_the_stop_empties_the_slot) {
  // value() throws if the start failed, so the test ends as a failure instead of going on with an
  // empty slot.
  std::optional<ActiveMount> mount = start().value();
  EXPECT_EQ(mount->drive, "M:");
  EXPECT_EQ(mount->cache, win::join_path(cache_directory(), "alpha"));
  EXPECT_EQ(mount->server, a_server());

  // Nothing waits here: the drive has to be present by the time the start returns.
  const auto entry = drive_entry('M');
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_system, "Velmora");
  EXPECT_TRUE(win::file_info(R"(M:\README.txt)"));

  // Taken before the stop, which destroys the record that holds the child.
  const int pid = mount->child.process_id();
  EXPECT_TRUE(stop(mount));
  EXPECT_FALSE(mount);
  EXPECT_FALSE(drive_entry('M'));
  // The program logs why it ended. "stop" shows that it heard the request, as opposed to "end of
  // input", which it logs when its input merely closes.
  EXPECT_EQ(ending_of(pid)->reason, "stop");
  EXPECT_TRUE(errors_.values().empty());
}

TEST_F(StartMount, hands_the_key_and_secret_over_in_the_environment_only) {
  // The program refuses the mount if the key it receives differs from this variable, so a start
  // that succeeds proves the key arrived.
  ScopedVariable expected_key("VELMORA_FAKE_MOUNT_EXPECT_KEY", a_server().key);
  ScopedVariable expected_secret("VELMORA_FAKE_MOUNT_EXPECT_SECRET", a_server().secret);
  // The same name with another value in the parent's environment: the start succeeds only if the
  // value added for the child replaces the inherited one.
  ScopedVariable own_key(std::string(key_variable), "a-key-of-our-own-environment");
  std::optional<ActiveMount> mount = start().value();
  const auto started = log().front();
  // Searches inside each argument, so a credential embedded in a longer one, such as the address,
  // is found too.
  for (const auto& argument : started.arguments) {
    EXPECT_EQ(argument.find(a_server().key), std::string::npos);
    EXPECT_EQ(argument.find(a_server().secret), std::string::npos);
  }
  EXPECT_TRUE(stop(mount));
}

struct ReadyCase {
  std::string_view name;
  // Handed to behave() as a comma-separated list; empty leaves the program to its plain conduct.
  std::string_view behaviour;
  std::optional<std::string_view> failure;  // none: the start succeeds
  bool letter_taken = false;                // M: is another drive already
};

// WithParamInterface adds only the parameter, since StartMount already brings the test base class.
class StartOutcomes : public StartMount, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(StartOutcomes, follow_the_lines_before_readiness) {
  behave(std::string(GetParam().behaviour));
  // Built for each case but saved only when the letter is to be taken. Its file system differs
  // from the "Velmora" of a real mount, so the two cannot be confused.
  const win::DriveEntry other{'M', folder_.host() / "other-drive", win::DriveType::remote, "NTFS"};
  if (GetParam().letter_taken) {
    ASSERT_TRUE(win::save_drive_entry(other));
  }
  auto mount = start();
  if (!GetParam().failure) {
    ASSERT_TRUE(mount) << mount.error();
    // Moved into an optional because a stop works on a slot that it can empty, while a start
    // returns an expected.
    std::optional<ActiveMount> slot = std::move(*mount);
    EXPECT_TRUE(stop(slot));
    return;
  }
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error(), *GetParam().failure);
  // A failed start must leave no drive of its own behind, and must not remove or change one that
  // was there before.
  const auto entry = drive_entry('M');
  if (GetParam().letter_taken) {
    ASSERT_TRUE(entry) << "the other drive stays";
    EXPECT_EQ(entry->root, other.root);
    EXPECT_EQ(entry->file_system, other.file_system);
  } else {
    EXPECT_FALSE(entry);
  }
}

// The first four cases show what the wait must read past; the others end it with an error. Invalid
// UTF-8 is fatal here, whereas after readiness such a line is only skipped. The last case needs no
// special behaviour, since the taken letter alone makes the start fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartOutcomes,
    ::testing::Values(
        ReadyCase{"plain", "", std::nullopt},
        ReadyCase{"progress_noise_then_mounted", "noise", std::nullopt},
        ReadyCase{"crlf_line_ends", "crlf,noise", std::nullopt},
        ReadyCase{"a_line_far_longer_than_the_buffer", "long-line", std::nullopt},
        ReadyCase{"error_with_message", "error-before-ready", "The server refused the mount."},
        ReadyCase{"error_without_message", "error-before-ready-without-message", "Mount failed."},
        ReadyCase{"invalid_utf8", "invalid-utf8-before-ready", "Cannot read mount status."},
        ReadyCase{"exit_before_any_line", "exit-early", "The mount helper exited before mounting the server."},
        ReadyCase{"drive_letter_in_use", "", "The drive letter M: is already in use.", true}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(StartMount, that_is_refused_by_the_program_names_no_credential) {
  // The program now expects a key other than the one it is sent, so the refusal comes from the
  // program itself.
  ScopedVariable expected_key("VELMORA_FAKE_MOUNT_EXPECT_KEY", "another-key");
  const auto mount = start();
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error(), "The server refused these mount credentials.");
  EXPECT_EQ(mount.error().find(a_server().key), std::string::npos);
  EXPECT_EQ(mount.error().find(a_server().secret), std::string::npos);
}

TEST_F(StartMount, that_cannot_launch_the_program_asks_for_a_reinstall) {
  // Calls start_mount directly because the start() helper always passes the program that exists.
  const auto mount = runtime_.block_on(start_mount(errors_.sink(), folder_.windows("missing.exe"),
                                                   "https://alpha.servers.localhost:50000", a_server(), settings(),
                                                   test_mount_limits()));
  EXPECT_EQ(mount, std::unexpected(std::string("Cannot launch the mount helper. Reinstall Ferrowind Mount.")));
}

TEST_F(StartMount, that_never_becomes_ready_times_out_and_closes_the_programs_input) {
  behave("never-ready");
  MountLimits limits = test_mount_limits();
  // Only the wait for readiness is cut short. The wait for the program's exit keeps the fixture's
  // limit, which leaves it time to notice the closed input and log its ending.
  limits.ready = short_ready;
  const auto mount = start(limits);
  EXPECT_EQ(mount, std::unexpected(std::string("Timed out connecting to the server.")));
  // The closed input let it end by itself within the wait after the close.
  const int pid = started_pids().front();
  EXPECT_EQ(ending_of(pid)->reason, "end of input");
}

TEST_F(StartMount, that_times_out_leaves_a_program_that_does_not_end_running) {
  behave("never-ready,ignore-stop");
  // Its start is read from a pipe, which the test can wait for however late the program starts.
  win::testing::LineFifo started(folder_.host() / "started");
  ScopedVariable log_to_pipe("VELMORA_FAKE_MOUNT_LOG", started.path().string());
  MountLimits limits = test_mount_limits();
  limits.ready = short_ready;
  // The second wait is cut as well, so the start gives up on a program that ignores the closed
  // input.
  limits.failed_start_exit = short_ready;
  const auto mount = start(limits);
  EXPECT_EQ(mount, std::unexpected(std::string("Timed out connecting to the server.")));

  const auto line = started.read_line(event_limit);
  ASSERT_TRUE(line);
  const int pid = nlohmann::json::parse(*line).at("pid").get<int>();
  // Giving up does not kill the program, so the test has to end it itself.
  EXPECT_TRUE(is_running(pid));
  ::kill(pid, SIGKILL);
}

// --- Events after readiness --------------------------------------------------------------------

struct AfterReadyCase {
  std::string_view name;
  std::string_view behaviour;
  std::string_view sentence;
};

class EventsAfterReadiness : public StartMount, public ::testing::WithParamInterface<AfterReadyCase> {};

TEST_P(EventsAfterReadiness, become_mount_error_sentences) {
  behave(std::string(GetParam().behaviour));
  std::optional<ActiveMount> mount = start().value();
  // Sentences arrive after the start has returned, hence the wait. Comparing the whole list also
  // shows that a skipped line produced no sentence of its own.
  EXPECT_EQ(errors_.wait_for(1), std::vector<std::string>{std::string(GetParam().sentence)});
  EXPECT_TRUE(stop(mount));
}

// A line the reader cannot take is skipped: the error line the program writes after it still
// comes through.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventsAfterReadiness,
    ::testing::Values(AfterReadyCase{"message_as_sent", "error-after-ready", "Could not upload notes.txt."},
                      AfterReadyCase{"crlf_removed", "crlf,error-after-ready", "Could not upload notes.txt."},
                      AfterReadyCase{"default_without_message", "error-after-ready-without-message",
                                     "A mount operation failed."},
                      AfterReadyCase{"after_a_line_that_is_not_utf8", "invalid-utf8-after-ready",
                                     "Could not upload notes.txt."},
                      AfterReadyCase{"after_a_line_over_a_mebibyte", "line-over-a-mebibyte-after-ready",
                                     "Could not upload notes.txt."}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(StartMount, a_flood_of_errors_reaches_the_page_paced_and_ends_with_its_newest_sentence) {
  constexpr int flood = 1000;
  constexpr auto window = std::chrono::milliseconds(200);
  behave("error-flood=" + std::to_string(flood));
  MountLimits limits = test_mount_limits();
  // At most five sentences may pass in each window of 200 ms.
  limits.errors = {.sentences = 5, .window = window};
  // Taken before the start, so the measured time covers every window in which a sentence could
  // have passed.
  const auto began = std::chrono::steady_clock::now();
  std::optional<ActiveMount> mount = start(limits).value();

  const std::string newest = "Could not upload file " + std::to_string(flood) + ".";
  // Waits for the last sentence rather than for a number of them, since how many get through
  // depends on timing.
  const auto sentences = errors_.wait_for_value(newest);
  // Whole windows passed, plus the one under way: 450 ms gives 2 + 1 = 3. The bound below is then
  // 5 * (3 + 1) = 20 sentences out of 1000, and it grows with the time taken, so a slow machine
  // does not fail the test.
  const auto windows = (std::chrono::steady_clock::now() - began) / window + 1;
  ASSERT_FALSE(sentences.empty());
  EXPECT_EQ(sentences.front(), "Could not upload file 1.");
  EXPECT_EQ(sentences.back(), newest) << "what the window held back is summed up by the newest";
  EXPECT_LE(sentences.size(), 5 * (static_cast<std::size_t>(windows) + 1));
  // The reader kept reading, so the program was never held up writing and hears its "stop".
  EXPECT_TRUE(stop(mount));
}

// --- Stopping and releasing ------------------------------------------------------------------

TEST_F(StartMount, stop_of_an_empty_slot_succeeds_at_once) {
  // Having nothing mounted counts as stopped, so a caller need not look at the slot first.
  std::optional<ActiveMount> none;
  EXPECT_TRUE(stop(none));
}

TEST_F(StartMount, stop_that_leaves_unsaved_edits_empties_the_slot_and_names_the_cache) {
  behave("leave-recovery-file");
  std::optional<ActiveMount> mount = start().value();
  // Copied first, because the stop empties the slot even though it reports an error.
  const std::string cache = mount->cache;
  EXPECT_EQ(stop(mount), std::unexpected("The drive is disconnected, but unsaved edits remain in " + cache +
                                         ". Keep this folder and recover these edits before changing cache location."));
  EXPECT_FALSE(mount);
}

TEST_F(StartMount, stop_that_times_out_keeps_the_mount_and_a_second_stop_only_waits_again) {
  behave("ignore-stop");
  std::optional<ActiveMount> mount = start().value();
  const std::string still_saving =
      "Still waiting for the mount to finish saving. Try again shortly; the mount has not been killed.";
  EXPECT_EQ(stop(mount, short_ready), std::unexpected(still_saving));
  ASSERT_TRUE(mount);
  // The first stop closed the input, so the second has no way to ask again and can only wait for
  // the exit.
  EXPECT_FALSE(mount->child.holds_input());
  EXPECT_EQ(stop(mount, short_ready), std::unexpected(still_saving));
  EXPECT_TRUE(is_running(mount->child.process_id()));

  // This program ignores requests, so the test ends it by force. A stop on a program that has
  // already ended succeeds and empties the slot.
  ASSERT_TRUE(mount->child.terminate());
  EXPECT_TRUE(stop(mount));
  EXPECT_FALSE(mount);
}

TEST_F(StartMount, released_record_leaves_the_program_to_end_by_itself) {
  int pid = 0;
  {
    // Never stopped: leaving this block destroys the record, which is the release under test.
    auto mount = start().value();
    pid = mount.child.process_id();
  }
  // Releasing closed its input; it ended on its own rather than being killed.
  ASSERT_TRUE(wait_for_end_of(pid));
  EXPECT_EQ(ending_of(pid)->reason, "end of input");
}

TEST_F(StartMount, exited_program_is_dropped_without_waiting_and_a_running_one_kept) {
  std::optional<ActiveMount> running = start().value();
  // The result is true whether or not the mount was dropped; only the slot tells which.
  EXPECT_TRUE(drop_exited_mount(running));
  EXPECT_TRUE(running);

  // Set after the first start, so only the second program exits by itself.
  behave("exit-after-ready");
  std::optional<ActiveMount> ending = start(test_mount_limits(), "N:").value();
  // The drop does not wait, so the process must be gone before it is called.
  ASSERT_TRUE(wait_for_end_of(ending->child.process_id()));
  EXPECT_TRUE(drop_exited_mount(ending));
  EXPECT_FALSE(ending);
  EXPECT_TRUE(stop(running));
}

// --- Temporary sessions ------------------------------------------------------------------------

TEST_F(StartMount, temporary_session_program_holds_its_session_folder_until_stopped) {
  const std::string root = folder_.windows("sessions");
  // Works one level below start_mount: the test launches the program and waits for readiness
  // itself, without an ActiveMount or a slot.
  auto child = launch_mount_program(runtime_.executor(),
                                    temporary_session_command(program(), "ferrowind-mount://open?code=x", root))
                   .value();
  auto reader = child.take_output().value();
  EXPECT_TRUE(runtime_.block_on(wait_for_mount_ready(reader)));

  const auto sessions = win::list_folder(root).value();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].name.size(), 32U);
  const std::string active = win::join_path(win::join_path(root, sessions[0].name), ".active");
  // An exclusive open fails as in use while the program holds the file. The same call succeeds
  // after the exit, and as open_existing creates nothing, that also shows the file is still there.
  EXPECT_TRUE(win::open_exclusive(active, win::ExclusiveDisposition::open_existing).error().in_use());

  child.write_line_and_close_input("stop");
  const auto exit = runtime_.block_on(child.wait_for_exit(event_limit));
  ASSERT_TRUE(exit);
  // The wait itself has succeeded by now; the inner optional must also hold an exit code, and that
  // code must be 0.
  EXPECT_EQ(*exit, std::optional<int>(0));
  EXPECT_TRUE(win::open_exclusive(active, win::ExclusiveDisposition::open_existing));
}

}  // namespace
}  // namespace velmora::desktop::test
