// VelmoraMount.Windows.exe, the stand-in for the outside mount program, installed beside
// VelmoraMount.exe in the build. It speaks the program's side of the exchange with the desktop
// application: it checks its command line and environment, writes JSON event lines on standard
// output, reads control lines on standard input and ends on "stop" or at the end of its input.
//
// Normal mount:
//   mount --url <https://host:50000> --root / --drive <X:> --label <label> --control-stdin
//         --events-json --cache <folder> [--read-only]
//   with VELMORA_KEY and VELMORA_SECRET set (and, when VELMORA_FAKE_MOUNT_EXPECT_KEY or
//   VELMORA_FAKE_MOUNT_EXPECT_SECRET is set, equal to it). While mounted, the drive letter maps
//   through the drive table to the folder "drive" inside the cache folder (file-system name
//   "Velmora"), which holds a README.txt; the entry is removed when the program ends. A letter
//   that already has an entry is answered as a mount program answers a drive in use: an error
//   event with a sentence, exit code 1, and the other entry left alone. An entry whose stand-in
//   was killed counts as free, as a drive ends with its mount program: beside its entry each
//   running stand-in keeps "<letter>.owner" locked, holding its process id.
// Temporary session:
//   --admin-link --events-json
//   with VELMORA_ADMIN_LINK (a ferrowind-mount: link) and VELMORA_STAFF_SESSION_ROOT. It makes a
//   session folder named by 32 hexadecimal digits in the root, holding ".active" and
//   "cache\.mount-lock" open without sharing while it runs, and an empty "files" folder; it leaves
//   the folder behind when it ends.
//
// Events: {"event":"progress"}, then {"event":"mounted"} when ready, {"event":"unmounted"} at the
// end; {"event":"error","message":...} when something fails. Wrong command lines and credentials
// are reported as an error event before readiness, with exit code 2.
//
// Misbehaviour, as comma-separated words in VELMORA_FAKE_MOUNT_BEHAVIOUR and in the file named by
// VELMORA_FAKE_MOUNT_CONTROL (read at each start):
//   noise                       lines that are not events before "mounted"
//   long-line                   a progress line of 100,000 bytes before "mounted"
//   crlf                        every line ends with CR LF
//   ready-delay-ms=N            waits N ms before "mounted"
//   never-ready                 never reports "mounted"
//   exit-early                  ends with exit code 3 before writing anything
//   error-before-ready          an error with a message instead of "mounted", then exit code 1
//   error-before-ready-without-message   the same without a message
//   invalid-utf8-before-ready   a line that is not UTF-8 before "mounted"
//   error-after-ready           an error with a message after "mounted" (twice for a session)
//   error-after-ready-without-message    the same without a message
//   invalid-utf8-after-ready    a line that is not UTF-8 after "mounted", then an error line
//   line-over-a-mebibyte-after-ready     a progress line of more than 1 MiB after "mounted", then an
//                               error line
//   error-flood=N               N error lines after "mounted", "Could not upload file 1." to
//                               "Could not upload file N."
//   exit-after-ready            ends by itself right after "mounted"
//   ignore-stop                 ignores "stop" and the end of its input; runs until killed
//   stop-delay-ms=N             waits N ms after "stop" before it ends
//   leave-recovery-file         leaves unsaved-edit.data in its cache (a session: in "files")
//
// VELMORA_FAKE_MOUNT_LOG names a file that gets one JSON line per start, readiness and end:
// {"pid", "event": "started", "mode", "arguments"}, {"pid", "event": "mounted"},
// {"pid", "event": "ended", "reason"}, each with the monotonic clock's reading "monotonic_ns".
// Credentials and links are never written to it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/win/drive_table.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/random.hpp"

namespace {

namespace win = velmora::win;
using Json = nlohmann::json;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_refused = 2;
constexpr int exit_early = 3;

constexpr std::size_t long_line_bytes = 100'000;
constexpr std::size_t over_a_mebibyte_bytes = 1024 * 1024 + 1;
constexpr std::string_view link_scheme = "ferrowind-mount:";
constexpr std::string_view mount_file_system = "Velmora";
constexpr std::string_view recovery_file_name = "unsaved-edit.data";

constexpr std::string_view refused_command_line_text = "The mount helper was started with an unexpected command line.";
constexpr std::string_view missing_credentials_text = "Mount credentials are missing.";
constexpr std::string_view credentials_on_command_line_text = "Mount credentials were passed on the command line.";
constexpr std::string_view refused_credentials_text = "The server refused these mount credentials.";
constexpr std::string_view refused_link_text = "The admin link or the session folder is missing.";
constexpr std::string_view server_refused_text = "The server refused the mount.";
constexpr std::string_view upload_failed_text = "Could not upload notes.txt.";
constexpr std::string_view prepare_failed_text = "The mount could not be prepared.";

std::string drive_in_use_text(std::string_view drive) {
  return "The drive letter " + std::string(drive) + " is already in use.";
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// --- Misbehaviour --------------------------------------------------------------------------

class Behaviour {
 public:
  static Behaviour read() {
    Behaviour behaviour;
    if (auto words = variable("VELMORA_FAKE_MOUNT_BEHAVIOUR")) behaviour.add_words(*words);
    if (auto control = variable("VELMORA_FAKE_MOUNT_CONTROL")) {
      std::ifstream file(*control);
      std::stringstream content;
      content << file.rdbuf();
      behaviour.add_words(content.str());
    }
    return behaviour;
  }

  bool has(const std::string& word) const { return words_.contains(word); }

  std::chrono::milliseconds delay(const std::string& word) const { return std::chrono::milliseconds(number(word)); }

  // The number after "word=", 0 when there is none.
  long long number(const std::string& word) const {
    const auto found = words_.find(word);
    if (found == words_.end()) return 0;
    try {
      return std::stoll(found->second);
    } catch (const std::exception&) {
      return 0;
    }
  }

 private:
  void add_words(const std::string& text) {
    std::string word;
    for (char character : text + ",") {
      if (character == ',' || character == '\n' || character == ' ' || character == '\r') {
        if (!word.empty()) {
          const auto equals = word.find('=');
          words_[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
        }
        word.clear();
      } else {
        word += character;
      }
    }
  }

  std::map<std::string, std::string> words_;
};

// --- Output -------------------------------------------------------------------------------

class Output {
 public:
  explicit Output(bool crlf) : line_end_(crlf ? "\r\n" : "\n") {}

  void raw(std::string_view bytes) const {
    std::string line(bytes);
    line += line_end_;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void event(const Json& value) const { raw(value.dump()); }

  void error(std::optional<std::string_view> message) const {
    Json value{{"event", "error"}};
    if (message) value["message"] = *message;
    event(value);
  }

 private:
  std::string line_end_;
};

class Log {
 public:
  Log() : path_(variable("VELMORA_FAKE_MOUNT_LOG")) {}

  void write(Json entry) const {
    if (!path_) return;
    entry["pid"] = ::getpid();
    entry["monotonic_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    std::ofstream(*path_, std::ios::app) << entry.dump() << '\n';
  }

 private:
  std::optional<std::string> path_;
};

// --- Control lines ------------------------------------------------------------------------

// Reads standard input until "stop" or its end; returns which. With ignore-stop it never returns.
std::string wait_for_stop(const Behaviour& behaviour) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "stop" && !behaviour.has("ignore-stop")) return "stop";
  }
  if (behaviour.has("ignore-stop")) {
    for (;;) ::pause();
  }
  return "end of input";
}

void pause_for(std::chrono::milliseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

// --- Lines before and after readiness ----------------------------------------------------------

// What comes before "mounted"; false when the program ends instead.
bool report_progress(const Output& output, const Behaviour& behaviour) {
  if (behaviour.has("noise")) {
    output.raw("stand-in mount program starting");
    output.raw(R"(["event","mounted"])");
    output.event({{"event", "warming-up"}});
    output.event({{"event", 5}});
  }
  if (behaviour.has("long-line")) {
    output.event({{"event", "progress"}, {"padding", std::string(long_line_bytes, 'x')}});
  }
  if (behaviour.has("invalid-utf8-before-ready")) output.raw("{\"event\":\"progress\",\"step\":\"\xff\xfe\"}");
  output.event({{"event", "progress"}, {"step", "connecting"}});
  if (behaviour.has("error-before-ready")) {
    output.error(server_refused_text);
    return false;
  }
  if (behaviour.has("error-before-ready-without-message")) {
    output.error(std::nullopt);
    return false;
  }
  pause_for(behaviour.delay("ready-delay-ms"));
  return true;
}

void report_after_ready(const Output& output, const Behaviour& behaviour, int repeats) {
  const bool unreadable_line_first =
      behaviour.has("invalid-utf8-after-ready") || behaviour.has("line-over-a-mebibyte-after-ready");
  for (int round = 0; round < repeats; ++round) {
    if (behaviour.has("invalid-utf8-after-ready")) output.raw("{\"event\":\"error\",\"message\":\"\xc3\x28\"}");
    if (behaviour.has("line-over-a-mebibyte-after-ready")) {
      output.event({{"event", "progress"}, {"padding", std::string(over_a_mebibyte_bytes, 'x')}});
    }
    if (behaviour.has("error-after-ready") || unreadable_line_first) output.error(upload_failed_text);
    if (behaviour.has("error-after-ready-without-message")) output.error(std::nullopt);
  }
  for (long long file = 1; file <= behaviour.number("error-flood"); ++file) {
    output.error("Could not upload file " + std::to_string(file) + ".");
  }
}

// --- Normal mount ---------------------------------------------------------------------------

struct MountOptions {
  std::string url;
  std::string drive;
  std::string label;
  std::string cache;
  bool read_only = false;
};

// The options in their fixed order, "--read-only" only last.
std::optional<MountOptions> read_mount_options(const std::vector<std::string>& arguments) {
  const std::vector<std::string> fixed = {"mount", "--url", "", "--root", "/", "--drive", "", "--label", "",
                                          "--control-stdin", "--events-json", "--cache", ""};
  if (arguments.size() != fixed.size() && arguments.size() != fixed.size() + 1) return std::nullopt;
  for (std::size_t index = 0; index < fixed.size(); ++index) {
    if (!fixed[index].empty() && arguments[index] != fixed[index]) return std::nullopt;
  }
  MountOptions options{arguments[2], arguments[6], arguments[8], arguments[12], arguments.size() > fixed.size()};
  if (options.read_only && arguments.back() != "--read-only") return std::nullopt;
  if (!options.url.starts_with("https://") || !options.url.ends_with(":50000")) return std::nullopt;
  if (!win::drive_letter(options.drive) || options.drive.size() != 2 || !win::is_absolute_path(options.cache)) {
    return std::nullopt;
  }
  return options;
}

// The reason the credentials are refused, if they are.
std::optional<std::string_view> credentials_refusal(const std::vector<std::string>& arguments) {
  const auto key = variable("VELMORA_KEY");
  const auto secret = variable("VELMORA_SECRET");
  if (!key || !secret || key->empty() || secret->empty()) return missing_credentials_text;
  for (const auto& argument : arguments) {
    if (argument.find(*key) != std::string::npos || argument.find(*secret) != std::string::npos) {
      return credentials_on_command_line_text;
    }
  }
  const auto expected_key = variable("VELMORA_FAKE_MOUNT_EXPECT_KEY");
  const auto expected_secret = variable("VELMORA_FAKE_MOUNT_EXPECT_SECRET");
  if ((expected_key && *expected_key != *key) || (expected_secret && *expected_secret != *secret)) {
    return refused_credentials_text;
  }
  return std::nullopt;
}

// --- The drive letter ---------------------------------------------------------------------------

// The letter's entry in the drive table, held while the program runs: "<letter>.owner" beside the
// entry stays locked and holds the process id. A lock that is free over an owner file that names a
// process tells of a stand-in that was killed before it could remove its entry.
class DriveClaim {
 public:
  // The claim, or none when the letter has an entry of another program or of a running stand-in.
  static std::optional<DriveClaim> claim(char letter) {
    if (letter == 'C') return std::nullopt;  // the host's root
    const auto table = win::drive_table_folder();
    if (!table) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(*table, error);
    const auto owner_file = *table / (std::string(1, letter) + ".owner");
    DriveClaim claim(letter, ::open(owner_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (claim.owner_ < 0 || ::flock(claim.owner_, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    const bool left_by_a_killed_stand_in = ::lseek(claim.owner_, 0, SEEK_END) > 0;
    if (win::read_drive_entry(letter) && !left_by_a_killed_stand_in) return std::nullopt;
    const std::string process_id = std::to_string(::getpid());
    if (::ftruncate(claim.owner_, 0) != 0 ||
        ::pwrite(claim.owner_, process_id.data(), process_id.size(), 0) != static_cast<ssize_t>(process_id.size())) {
      return std::nullopt;
    }
    return claim;
  }

  DriveClaim(DriveClaim&& other) noexcept : letter_(other.letter_), owner_(std::exchange(other.owner_, -1)) {}
  DriveClaim& operator=(DriveClaim&& other) noexcept {
    std::swap(letter_, other.letter_);
    std::swap(owner_, other.owner_);
    return *this;
  }
  DriveClaim(const DriveClaim&) = delete;
  DriveClaim& operator=(const DriveClaim&) = delete;
  // Closing the owner file gives the lock up; the entry stays unless `release` removed it.
  ~DriveClaim() {
    if (owner_ >= 0) ::close(owner_);
  }

  bool map(const std::filesystem::path& root) const {
    return win::save_drive_entry({letter_, root, win::DriveType::fixed, std::string(mount_file_system)}).has_value();
  }

  // Removes the entry, then the owner's process id.
  void release() const {
    (void)win::remove_drive_entry(letter_);
    (void)::ftruncate(owner_, 0);
  }

 private:
  DriveClaim(char letter, int owner) : letter_(letter), owner_(owner) {}

  char letter_;
  int owner_;
};

// The drive folder inside the cache, with a file to show, mapped to the claimed letter.
bool map_drive(const MountOptions& options, const DriveClaim& claim) {
  const std::string folder = win::join_path(options.cache, "drive");
  if (!win::create_folders(folder)) return false;
  const std::string readme = "Files of " + options.label + ", served from " + options.url + ".\n";
  if (!win::write_file(win::join_path(folder, "README.txt"), readme)) return false;
  auto root = win::host_path(folder);
  if (!root) return false;
  return claim.map(*root);
}

int run_mount(const std::vector<std::string>& arguments, const Behaviour& behaviour, const Output& output,
              const Log& log) {
  const auto options = read_mount_options(arguments);
  if (!options) {
    output.error(refused_command_line_text);
    return exit_refused;
  }
  if (const auto refusal = credentials_refusal(arguments)) {
    output.error(*refusal);
    return exit_refused;
  }
  if (behaviour.has("exit-early")) {
    log.write({{"event", "ended"}, {"reason", "exit-early"}});
    return exit_early;
  }
  if (!report_progress(output, behaviour)) {
    log.write({{"event", "ended"}, {"reason", "error"}});
    return exit_failed;
  }

  std::string reason;
  std::optional<DriveClaim> claim;
  if (behaviour.has("never-ready")) {
    reason = wait_for_stop(behaviour);
  } else {
    claim = DriveClaim::claim(*win::drive_letter(options->drive));
    if (!claim) {
      output.error(drive_in_use_text(options->drive));
      log.write({{"event", "ended"}, {"reason", "drive in use"}});
      return exit_failed;
    }
    if (!map_drive(*options, *claim)) {
      output.error(prepare_failed_text);
      return exit_failed;
    }
    output.event({{"event", "mounted"}, {"drive", options->drive}});
    log.write({{"event", "mounted"}});
    report_after_ready(output, behaviour, 1);
    reason = behaviour.has("exit-after-ready") ? "exit-after-ready" : wait_for_stop(behaviour);
  }

  pause_for(behaviour.delay("stop-delay-ms"));
  if (behaviour.has("leave-recovery-file")) {
    (void)win::write_file(win::join_path(options->cache, recovery_file_name), "unsaved");
  }
  if (claim) claim->release();
  output.event({{"event", "unmounted"}});
  log.write({{"event", "ended"}, {"reason", reason}});
  return exit_ok;
}

// --- Temporary session ------------------------------------------------------------------------

bool is_admin_link(std::string_view link) {
  if (link.size() <= link_scheme.size()) return false;
  for (std::size_t index = 0; index < link_scheme.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(link[index])) != link_scheme[index]) return false;
  }
  return true;
}

std::string session_folder_name() {
  std::string name;
  for (char character : win::new_uuid_v4()) {
    if (character != '-') name += character;
  }
  return name;
}

int run_temporary_session(const std::vector<std::string>& arguments, const Behaviour& behaviour,
                          const Output& output, const Log& log) {
  const auto link = variable("VELMORA_ADMIN_LINK");
  const auto root = variable("VELMORA_STAFF_SESSION_ROOT");
  if (!link || !root || !is_admin_link(*link) || root->empty() || !win::is_absolute_path(*root)) {
    output.error(refused_link_text);
    return exit_refused;
  }
  for (const auto& argument : arguments) {
    if (argument.find(*link) != std::string::npos) {
      output.error(refused_command_line_text);
      return exit_refused;
    }
  }
  if (behaviour.has("exit-early")) return exit_early;
  if (!report_progress(output, behaviour)) return exit_failed;

  const std::string session = win::join_path(*root, session_folder_name());
  const std::string cache = win::join_path(session, "cache");
  const std::string files = win::join_path(session, "files");
  if (!win::create_folders(cache) || !win::create_folders(files)) {
    output.error(prepare_failed_text);
    return exit_failed;
  }
  auto active = win::open_exclusive(win::join_path(session, ".active"), win::ExclusiveDisposition::open_always);
  auto mount_lock = win::open_exclusive(win::join_path(cache, ".mount-lock"), win::ExclusiveDisposition::open_always);
  if (!active || !mount_lock) {
    output.error(prepare_failed_text);
    return exit_failed;
  }

  std::string reason;
  if (behaviour.has("never-ready")) {
    reason = wait_for_stop(behaviour);
  } else {
    output.event({{"event", "mounted"}, {"session", *win::last_name(session)}});
    log.write({{"event", "mounted"}});
    report_after_ready(output, behaviour, 2);
    reason = behaviour.has("exit-after-ready") ? "exit-after-ready" : wait_for_stop(behaviour);
  }

  pause_for(behaviour.delay("stop-delay-ms"));
  if (behaviour.has("leave-recovery-file")) (void)win::write_file(win::join_path(files, recovery_file_name), "unsaved");
  output.event({{"event", "unmounted"}});
  log.write({{"event", "ended"}, {"reason", reason}});
  return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that has gone away must not end the program before it has removed its drive.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const Behaviour behaviour = Behaviour::read();
  const Output output(behaviour.has("crlf"));
  const Log log;
  const bool temporary = !arguments.empty() && arguments.front() == "--admin-link";
  log.write({{"event", "started"}, {"mode", temporary ? "temporary" : "mount"}, {"arguments", arguments}});
  try {
    if (temporary) {
      if (arguments != std::vector<std::string>{"--admin-link", "--events-json"}) {
        output.error(refused_command_line_text);
        return exit_refused;
      }
      return run_temporary_session(arguments, behaviour, output, log);
    }
    return run_mount(arguments, behaviour, output, log);
  } catch (const std::exception&) {
    output.error(prepare_failed_text);
    return exit_failed;
  }
}
