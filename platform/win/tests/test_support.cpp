#include "test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velmora/win/drive_table.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::win::testing {

TemporaryFolder::TemporaryFolder(const std::filesystem::path& parent) {
  std::string pattern = (parent / "velmora-win-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  host_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::permissions(host_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(host_, ignored);
}

std::string TemporaryFolder::windows(const std::string& name) const {
  auto folder = windows_path(host_);
  if (!folder) throw std::runtime_error("temporary folder has no Windows form");
  return name.empty() ? *folder : join_path(*folder, name);
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedVariable::~ScopedVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

LineFifo::LineFifo(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot create a FIFO");
  // Opened for reading without blocking now; poll then waits until a writer has written.
  descriptor_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor_ < 0) throw std::runtime_error("cannot open the FIFO");
}

LineFifo::~LineFifo() {
  if (descriptor_ >= 0) ::close(descriptor_);
  ::unlink(path_.c_str());
}

std::optional<std::string> LineFifo::read_line(std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return std::nullopt;
    pollfd watched{descriptor_, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(remaining.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char character = 0;
    ssize_t count = ::read(descriptor_, &character, 1);
    if (count == 1) {
      if (character == '\n') return line;
      line += character;
    } else if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
      // The writer closed without finishing a line.
      return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
  }
}

WaitingProcess::WaitingProcess() {
  int release[2];
  if (::pipe(release) != 0) throw std::runtime_error("cannot create a pipe");
  process_id_ = ::fork();
  if (process_id_ < 0) throw std::runtime_error("cannot fork");
  if (process_id_ == 0) {
    ::close(release[1]);
    char ignored = 0;
    (void)::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  release_ = release[1];
}

WaitingProcess::~WaitingProcess() {
  let_go();
  ::waitpid(process_id_, nullptr, 0);
}

void WaitingProcess::let_go() {
  if (release_ < 0) return;
  ::close(release_);
  release_ = -1;
}

ExclusiveHolder::ExclusiveHolder(const std::string& file) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) throw std::runtime_error("cannot create a pipe");
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("cannot create a pipe");
  }
  process_id_ = ::fork();
  if (process_id_ < 0) throw std::runtime_error("cannot fork");
  if (process_id_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = open_exclusive(file, ExclusiveDisposition::open_always);
    char signal = held ? 'y' : 'n';
    (void)::write(ready[1], &signal, 1);
    char ignored = 0;
    (void)::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char signal = 0;
  ssize_t count = ::read(ready[0], &signal, 1);
  ::close(ready[0]);
  if (count != 1 || signal != 'y') {
    let_go();
    throw std::runtime_error("the holder could not open the file exclusively");
  }
}

ExclusiveHolder::~ExclusiveHolder() { let_go(); }

void ExclusiveHolder::let_go() {
  if (release_ < 0) return;
  ::close(release_);
  release_ = -1;
  ::waitpid(process_id_, nullptr, 0);
}

void make_socket_file(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("the socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw std::runtime_error("cannot create a socket");
  const int bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::close(descriptor);
  if (bound != 0) throw std::runtime_error("cannot bind the socket");
}

std::uint32_t ended_process_id() {
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(previous_); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot read the mode of " + path.string());
  return status.st_mode & 07777;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  {
    std::ofstream script(path);
    script << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

namespace {

// The failures that mean this machine does not let the test mount at all.
bool is_refusal(int error) { return error == EPERM || error == EACCES || error == ENOSYS; }

// Moves the calling thread into a mount namespace whose mounts propagate nowhere.
std::expected<void, std::string> enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (is_refusal(errno)) return std::unexpected("this process may not make a mount namespace of its own");
    throw std::runtime_error("cannot make a mount namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // A root that is no mount point of its own, as in a chroot, cannot be made private.
    if (is_refusal(errno) || errno == EINVAL) return std::unexpected("the mounts of this process cannot be made private");
    throw std::runtime_error("cannot make the mounts private");
  }
  return {};
}

}  // namespace

std::expected<TestMount, std::string> TestMount::bind(const std::filesystem::path& source,
                                                      const std::filesystem::path& target) {
  if (auto entered = enter_private_mount_namespace(); !entered) return std::unexpected(entered.error());
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    if (is_refusal(errno)) return std::unexpected("bind mounts are not permitted here");
    throw std::runtime_error("cannot bind " + source.string() + " at " + target.string());
  }
  return TestMount(target, -1);
}

std::expected<TestMount, std::string> TestMount::memory(const std::filesystem::path& target) {
  if (auto entered = enter_private_mount_namespace(); !entered) return std::unexpected(entered.error());
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) {
    if (is_refusal(errno)) return std::unexpected("mounting a memory file system is not permitted here");
    throw std::runtime_error("cannot mount a memory file system at " + target.string());
  }
  return TestMount(target, -1);
}

std::expected<TestMount, std::string> TestMount::unanswered(const std::filesystem::path& target) {
  if (auto entered = enter_private_mount_namespace(); !entered) return std::unexpected(entered.error());
  const int connection = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (connection < 0) {
    if (is_refusal(errno) || errno == ENOENT || errno == ENODEV) return std::unexpected("this machine offers no /dev/fuse");
    throw std::runtime_error("cannot open /dev/fuse");
  }
  // The root takes the target's kind; default_permissions makes the kernel ask for attributes
  // before every step into it, as the file systems of a mount program do.
  const char* root_mode = std::filesystem::is_directory(target) ? "40000" : "100000";
  const std::string options = "fd=" + std::to_string(connection) + ",rootmode=" + root_mode +
                              ",user_id=0,group_id=0,default_permissions";
  if (::mount("unanswered", target.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    const int failure = errno;
    ::close(connection);
    if (is_refusal(failure) || failure == ENODEV) return std::unexpected("mounting a user-space file system is not permitted here");
    throw std::runtime_error("cannot mount a user-space file system at " + target.string());
  }
  return TestMount(target, connection);
}

TestMount::TestMount(TestMount&& other) noexcept
    : target_(std::exchange(other.target_, {})), connection_(std::exchange(other.connection_, -1)) {}

TestMount::~TestMount() {
  let_go();
  if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

bool TestMount::move_to(const std::filesystem::path& target) {
  if (::mount(target_.c_str(), target.c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
  target_ = target;
  return true;
}

void TestMount::let_go() {
  // Closing the daemon's end aborts the connection: every request waiting for an answer fails.
  if (connection_ >= 0) ::close(std::exchange(connection_, -1));
}

bool ends_within(const std::function<void()>& work, std::initializer_list<TestMount*> unanswered,
                 std::chrono::milliseconds limit) {
  std::promise<void> ended;
  auto end = ended.get_future();
  std::thread worker([&] {
    try {
      work();
      ended.set_value();
    } catch (...) {
      ended.set_exception(std::current_exception());
    }
  });
  const bool in_time = end.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    for (TestMount* mount : unanswered) mount->let_go();
  }
  worker.join();
  if (in_time) end.get();  // what the work threw
  return in_time;
}

std::expected<std::unique_ptr<OpenWatcher>, std::string> OpenWatcher::watch(const std::filesystem::path& file,
                                                                            std::function<void(int)> react) {
  const int notifications = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (notifications < 0) {
    if (is_refusal(errno) || errno == EINVAL) return std::unexpected("this process may not hold up opens (fanotify)");
    throw std::runtime_error("cannot start watching opens");
  }
  if (::fanotify_mark(notifications, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
    const int failure = errno;
    ::close(notifications);
    if (is_refusal(failure) || failure == EINVAL) return std::unexpected("opens cannot be held up here (fanotify)");
    throw std::runtime_error("cannot watch the opens of " + file.string());
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(notifications);
    throw std::runtime_error("cannot create an event");
  }
  return std::make_unique<OpenWatcher>(Started{}, notifications, stop, std::move(react));
}

OpenWatcher::OpenWatcher(Started /*by watch*/, int notifications, int stop, std::function<void(int)> react)
    : notifications_(notifications), stop_(stop), react_(std::move(react)), thread_([this] { run(); }) {}

OpenWatcher::~OpenWatcher() {
  const std::uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  thread_.join();
  // Closing the group lets every open still waiting go.
  ::close(notifications_);
  ::close(stop_);
}

void OpenWatcher::run() {
  int opens = 0;
  alignas(fanotify_event_metadata) char buffer[4096];
  while (true) {
    pollfd watched[] = {{notifications_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const ssize_t length = ::read(notifications_, buffer, sizeof buffer);
    if (length <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (auto left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      if ((event->mask & FAN_OPEN_PERM) != 0) react_(++opens);
      const fanotify_response allow{event->fd, FAN_ALLOW};
      (void)::write(notifications_, &allow, sizeof allow);
      ::close(event->fd);
    }
  }
}

namespace {

constexpr std::uint64_t stop_generation = ~std::uint64_t{0};

bool exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

EntrySwapper::EntrySwapper() : thread_([this] { run(); }) {}

EntrySwapper::~EntrySwapper() {
  generation_ = stop_generation;
  generation_.notify_one();
  thread_.join();
}

void EntrySwapper::swap(std::filesystem::path first, std::filesystem::path second) {
  std::uint64_t generation = 0;
  {
    std::scoped_lock lock(pair_mutex_);
    pair_ = {std::move(first), std::move(second)};
    generation = generation_ + 1;
    generation_ = generation;
  }
  generation_.notify_one();
  for (auto answered = answered_.load(); answered != generation; answered = answered_.load()) {
    answered_.wait(answered);
  }
  if (first_failed_) throw std::runtime_error("cannot exchange the two entries");
}

void EntrySwapper::run() {
  std::uint64_t seen = 0;
  Pair pair;
  bool swapping = false;
  while (true) {
    const auto generation = generation_.load();
    if (generation == stop_generation) return;
    if (generation != seen) {
      seen = generation;
      {
        std::scoped_lock lock(pair_mutex_);
        pair = pair_;
      }
      swapping = exchange(pair.first, pair.second);
      if (swapping) ++exchanges_;
      first_failed_ = !swapping;
      answered_ = generation;
      answered_.notify_one();
      continue;
    }
    if (!swapping) {
      generation_.wait(seen);
      continue;
    }
    swapping = exchange(pair.first, pair.second);
    if (swapping) ++exchanges_;
  }
}

std::filesystem::path memory_backed_folder() {
  const std::filesystem::path shared_memory = "/dev/shm";
  if (::access(shared_memory.c_str(), W_OK | X_OK) == 0) return shared_memory;
  return std::filesystem::temp_directory_path();
}

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::filesystem::create_directory_symlink(target, link);
  return true;
}

}  // namespace velmora::win::testing
