#include "file_system_recorder.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::win::testing {
namespace {

struct Event {
  enum class Kind { moved, flushed_folder };
  Kind kind;
  std::filesystem::path path;
  mode_t mode = 0;
};

struct Recording {
  std::mutex mutex;
  std::vector<Event> events;
};

Recording& recording() {
  static Recording instance;
  return instance;
}

void record(Event event) {
  std::lock_guard lock(recording().mutex);
  recording().events.push_back(std::move(event));
}

std::filesystem::path comparable(const std::filesystem::path& path) {
  std::error_code ignored;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
  return resolved.empty() ? path.lexically_normal() : resolved;
}

template <typename Function>
Function* system_function(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void start_recording_file_system() {
  std::lock_guard lock(recording().mutex);
  recording().events.clear();
}

bool moved_durably(const std::filesystem::path& file) {
  const auto target = comparable(file);
  std::lock_guard lock(recording().mutex);
  const auto& events = recording().events;
  auto last_move = std::find_if(events.rbegin(), events.rend(), [&](const Event& event) {
    return event.kind == Event::Kind::moved && event.path == target;
  });
  if (last_move == events.rend()) return false;
  return std::any_of(events.rbegin(), last_move, [&](const Event& event) {
    return event.kind == Event::Kind::flushed_folder && event.path == target.parent_path();
  });
}

std::optional<mode_t> mode_when_moved(const std::filesystem::path& file) {
  const auto target = comparable(file);
  std::lock_guard lock(recording().mutex);
  const auto& events = recording().events;
  auto last_move = std::find_if(events.rbegin(), events.rend(), [&](const Event& event) {
    return event.kind == Event::Kind::moved && event.path == target;
  });
  if (last_move == events.rend()) return std::nullopt;
  return last_move->mode;
}

}  // namespace velmora::win::testing

using velmora::win::testing::Event;

extern "C" int rename(const char* from, const char* to) {
  static auto* const system_rename = velmora::win::testing::system_function<int(const char*, const char*)>("rename");
  struct stat source {};
  const bool described = ::lstat(from, &source) == 0;
  const int result = system_rename(from, to);
  if (result == 0 && described) {
    velmora::win::testing::record(
        {Event::Kind::moved, velmora::win::testing::comparable(to), static_cast<mode_t>(source.st_mode & 07777)});
  }
  return result;
}

extern "C" int fsync(int descriptor) {
  static auto* const system_fsync = velmora::win::testing::system_function<int(int)>("fsync");
  const int result = system_fsync(descriptor);
  struct stat status {};
  if (result == 0 && ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
    std::error_code ignored;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), ignored);
    if (!ignored) velmora::win::testing::record({Event::Kind::flushed_folder, path.lexically_normal()});
  }
  return result;
}
