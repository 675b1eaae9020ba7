// What the layer's tests share: temporary folders in both path forms, environment
// variables set for one test, processes that stand in for other programs, and waiting for a line
// that a child process writes; on Linux also file systems mounted for one test and a racer that
// keeps exchanging two entries. The Linux side implements it in test_support.cpp, the Windows side
// in windows/test_support.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace velmora::win::testing {

inline constexpr std::chrono::seconds child_event_limit{10};

// Where no link can be made, the rows that need one skip.
inline constexpr std::string_view no_links_here =
    "Wine 8.0 makes no reparse points: CreateSymbolicLinkW does nothing and FSCTL_SET_REPARSE_POINT answers 50";

// A fresh folder under the system's temporary folder (or the given one), removed with everything in
// it when dropped. host() is the path this side's own file functions take (on Windows the same
// folder).
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();

  [[nodiscard]] const std::filesystem::path& host() const { return host_; }
  // The folder, or a Windows-form relative path below it, in Windows form.
  [[nodiscard]] std::string windows(const std::string& name = {}) const;

 private:
  std::filesystem::path host_;
};

// Sets (or with none, removes) an environment variable until dropped.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Where a child process writes one line; the test waits for that line. On Linux a named pipe;
// on Windows a file whose folder is watched for changes.
class LineFifo {
 public:
  explicit LineFifo(std::filesystem::path path);
  LineFifo(const LineFifo&) = delete;
  LineFifo& operator=(const LineFifo&) = delete;
  ~LineFifo();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The first line written, without its line feed; none when nothing came within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = child_event_limit);

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* folder_changes_ = nullptr;  // the change notification of the file's folder
#else
  int descriptor_ = -1;
#endif
};

// A child process that runs until it is let go, standing in for another program's process.
// Dropping it lets it go and reaps it.
class WaitingProcess {
 public:
  WaitingProcess();
  WaitingProcess(const WaitingProcess&) = delete;
  WaitingProcess& operator=(const WaitingProcess&) = delete;
  ~WaitingProcess();

  [[nodiscard]] std::uint32_t id() const { return static_cast<std::uint32_t>(process_id_); }
  // Makes the process end; it is not reaped before it is dropped.
  void let_go();

 private:
  int process_id_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;
  void* release_ = nullptr;  // the writing end of the process's standard input
#else
  int release_ = -1;
#endif
};

// A child process that holds the file (Windows form) open exclusively, creating it when
// missing, until it is let go, as another program holds a file it works on. Dropping it lets it go
// and reaps it.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& file);
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
  ~ExclusiveHolder();

  // Makes the process close the file and end, and reaps it.
  void let_go();

 private:
#ifdef _WIN32
  void* process_ = nullptr;
  void* release_ = nullptr;
#else
  int process_id_ = -1;
  int release_ = -1;
#endif
};

// The id of a process that has just ended and been reaped.
std::uint32_t ended_process_id();

// A link named link to the folder target (which need not exist): a symbolic link on Linux, a
// junction on Windows. False where none can be made (Wine makes no reparse points).
bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

// A symbolic link named link to the file target. False where none can be made: Windows makes one
// only with a privilege or in developer mode, Wine none.
inline bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code failure;
  std::filesystem::create_symlink(target, link, failure);
  return !failure && std::filesystem::is_symlink(link, failure);
}

#ifdef _WIN32
// True under Wine, which lacks some of what Windows does; a row that depends on it skips there.
bool running_under_wine();

// Moves `from` to `to` (Windows-form paths) in a process of its own, as another program would;
// answers the Windows error code, 0 when the move succeeded.
std::uint32_t move_in_another_process(const std::string& from, const std::string& to);

// Makes link a junction (a mount-point reparse point, a name surrogate) to the folder target,
// creating link as an empty folder first; false where the file system cannot hold one.
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target);
#else
// Creates a socket file at the host path: an entry that is neither a folder nor a link, which
// every open refuses with an error that is not "in use".
void make_socket_file(const std::filesystem::path& path);

// Sets the process's file-creation mask until dropped.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  mode_t previous_;
};

// The permission bits of the path's own entry (a link not followed).
mode_t mode_of(const std::filesystem::path& path);

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// A file system mounted for one test. The mount is made in a mount namespace of the calling
// thread's own whose mounts propagate nowhere, so no other process ever sees it and it cannot
// outlive the test process; it is also unmounted when dropped. Work on it from the same thread,
// or from threads it starts after the mount was made, which share its mounts.
class TestMount {
 public:
  // The source folder bound at target, or why this machine does not let a test mount (not
  // root, no mount namespaces). Any other failure throws.
  static std::expected<TestMount, std::string> bind(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
  // An empty memory file system (another device than its parent) at target; as bind.
  static std::expected<TestMount, std::string> memory(const std::filesystem::path& target);

  // A file system at target (an existing folder, or a file, which it then covers with a file of
  // its own) whose daemon never answers, as a hung network or user-space file system: everything
  // that asks it waits until it is let go. What is known of its root without asking it (its type,
  // that it is the root of a mount) comes at once. As bind.
  static std::expected<TestMount, std::string> unanswered(const std::filesystem::path& target);

  TestMount(TestMount&& other) noexcept;
  TestMount& operator=(TestMount&&) = delete;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount();

  // Moves the mount to target, an existing folder, as another process that mounts there meanwhile
  // would; answers whether it moved. From the thread that made it, or one started after.
  bool move_to(const std::filesystem::path& target);

  // Ends an unanswered file system's connection, so that all that waits for it fails at once and
  // nothing can wait for it again. Dropping the mount does it too.
  void let_go();

 private:
  TestMount(std::filesystem::path target, int connection) : target_(std::move(target)), connection_(connection) {}
  std::filesystem::path target_;
  int connection_ = -1;  // the daemon's end of an unanswered file system
};

// How long work that must not wait for an unanswered file system may take before it counts as
// waiting for it; far beyond what it takes on a loaded machine.
inline constexpr std::chrono::seconds unanswered_limit{10};

// Runs the work on a thread of its own, which shares the calling thread's mounts, and answers
// whether it ended within the limit. When it has not, the unanswered file systems are let go, so
// that the work ends, and the thread is joined before false is answered.
bool ends_within(const std::function<void()>& work, std::initializer_list<TestMount*> unanswered,
                 std::chrono::milliseconds limit = unanswered_limit);

// Stands in for another process that acts the moment a file is opened, as one that watches it
// does, without a race: each open of the file, by any thread or process, waits until `react`
// (given the count of opens so far, from 1) has returned. Dropping it lets every open go at once.
class OpenWatcher {
 public:
  // Watches the existing file, or says why this machine does not let a test do so (not root,
  // no permission events). Any other failure throws.
  static std::expected<std::unique_ptr<OpenWatcher>, std::string> watch(const std::filesystem::path& file,
                                                                       std::function<void(int)> react);
  OpenWatcher(const OpenWatcher&) = delete;
  OpenWatcher& operator=(const OpenWatcher&) = delete;
  ~OpenWatcher();

 private:
  // Only watch() makes one.
  struct Started {
    explicit Started() = default;
  };

 public:
  OpenWatcher(Started, int notifications, int stop, std::function<void(int)> react);

 private:
  void run();

  int notifications_;
  int stop_;  // an event that ends the thread
  std::function<void(int)> react_;
  std::thread thread_;
};

// A thread that exchanges two entries atomically (renameat2 with RENAME_EXCHANGE) over and over,
// as another process racing the code under test would, until it is aimed at another pair or
// dropped. Once an exchange fails (one of the entries is gone, say) it waits for the next pair.
class EntrySwapper {
 public:
  EntrySwapper();
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;
  ~EntrySwapper();

  // Aims the thread at this pair and returns once it has exchanged them once (throwing when that
  // fails); from then on the earlier pair is never touched again.
  void swap(std::filesystem::path first, std::filesystem::path second);
  // The exchanges made so far, over all pairs.
  [[nodiscard]] std::uint64_t exchanges() const { return exchanges_.load(); }

 private:
  struct Pair {
    std::filesystem::path first;
    std::filesystem::path second;
  };
  void run();

  std::mutex pair_mutex_;
  Pair pair_;                                 // under pair_mutex_
  std::atomic<std::uint64_t> generation_{0};  // bumped for each new pair; ~0 asks the thread to end
  std::atomic<std::uint64_t> answered_{0};    // the generation whose first exchange is done
  std::atomic<bool> first_failed_{false};     // ... and whether it failed
  std::atomic<std::uint64_t> exchanges_{0};
  std::thread thread_;
};

// A folder on a memory file system when the system offers one (/dev/shm), else the temporary
// folder: for tests whose many file operations would otherwise wait on the disk.
std::filesystem::path memory_backed_folder();
#endif

}  // namespace velmora::win::testing
