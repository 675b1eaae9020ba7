#include "velmora/desktop/temporary/temporary_cleanup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using win::testing::EntrySwapper;
using win::testing::ExclusiveHolder;
using win::testing::TemporaryFolder;
using win::testing::TestMount;

constexpr std::string_view session_name = "0123456789abcdef0123456789abcdef";
constexpr std::string_view other_session_name = "fedcba9876543210fedcba9876543210";

void write_text(const fs::path& path, std::string_view bytes = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files (or, with a trailing "/", folders) below a folder.
void make_entries(const fs::path& folder, const std::vector<std::string>& entries) {
  fs::create_directories(folder);
  for (const auto& entry : entries) {
    if (entry.ends_with('/')) {
      fs::create_directories(folder / entry);
    } else {
      write_text(folder / entry);
    }
  }
}

// A finished session folder as the mount program leaves it: its marker, a cache holding only its
// lock file, and no working files.
const std::vector<std::string> session_entries = {".active", "cache/.mount-lock", "files/"};

class TemporaryCleanupTest : public ::testing::Test {
 protected:
  TemporaryCleanupTest() = default;
  explicit TemporaryCleanupTest(const fs::path& parent) : folder_(parent) {}

  [[nodiscard]] fs::path root() const { return folder_.host() / "Sessions"; }
  [[nodiscard]] fs::path outside() const { return folder_.host() / "elsewhere"; }
  [[nodiscard]] fs::path session(std::string_view name = session_name) const { return root() / name; }

  fs::path finished_session(std::string_view name = session_name) const {
    make_entries(session(name), session_entries);
    return session(name);
  }

  [[nodiscard]] std::string windows(const fs::path& host) const {
    return folder_.windows(host.lexically_relative(folder_.host()).string());
  }

  [[nodiscard]] std::expected<bool, std::string> clean() const {
    return cleanup_stale_temporary_sessions(windows(root()));
  }

  TemporaryFolder folder_;
};

TEST_F(TemporaryCleanupTest, a_finished_session_is_removed_completely_and_nothing_is_left) {
  finished_session();
  EXPECT_EQ(clean(), false);
  EXPECT_FALSE(fs::exists(session()));
  EXPECT_TRUE(fs::is_directory(root())) << "the root itself stays";
}

TEST_F(TemporaryCleanupTest, a_session_without_marker_or_cache_is_treated_as_ended) {
  fs::create_directories(session() / "files");
  fs::create_directories(session(other_session_name));
  EXPECT_EQ(clean(), false);
  EXPECT_FALSE(fs::exists(session()));
  EXPECT_FALSE(fs::exists(session(other_session_name)));
}

TEST_F(TemporaryCleanupTest, a_missing_root_leaves_nothing_behind) {
  EXPECT_EQ(clean(), false);
  EXPECT_FALSE(fs::exists(root())) << "the root is not created";
}

TEST_F(TemporaryCleanupTest, a_root_that_is_a_file_is_left_alone) {
  write_text(root(), "not a folder");
  EXPECT_EQ(clean(), true);
  EXPECT_TRUE(fs::is_regular_file(root()));
}

TEST_F(TemporaryCleanupTest, a_root_that_is_a_link_is_not_entered) {
  const fs::path target = outside() / "Sessions";
  write_text(target / session_name / ".active");
  fs::create_directories(target / session_name / "files");
  fs::create_directory_symlink(target, root());
  EXPECT_EQ(clean(), true);
  EXPECT_TRUE(fs::exists(target / session_name / ".active"));
  EXPECT_TRUE(fs::exists(target / session_name / "files"));
}

struct SessionNameCase {
  std::string_view name;
  std::string folder;
  bool removed;
};

class SessionNameTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<SessionNameCase> {};

TEST_P(SessionNameTest, only_folders_named_by_exactly_32_hexadecimal_digits_are_sessions) {
  finished_session(GetParam().folder);
  EXPECT_EQ(clean(), !GetParam().removed);
  EXPECT_EQ(fs::exists(session(GetParam().folder)), !GetParam().removed);
  if (!GetParam().removed) {
    EXPECT_TRUE(fs::exists(session(GetParam().folder) / ".active"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SessionNameTest,
    ::testing::Values(SessionNameCase{"lower_case_32", "0123456789abcdef0123456789abcdef", true},
                      SessionNameCase{"upper_case_32", "0123456789ABCDEF0123456789ABCDEF", true},
                      SessionNameCase{"digits_31", "0123456789abcdef0123456789abcde", false},
                      SessionNameCase{"digits_33", "0123456789abcdef0123456789abcdef0", false},
                      SessionNameCase{"non_hexadecimal", "0123456789abcdef0123456789abcdeg", false},
                      SessionNameCase{"uuid_with_hyphens", "01234567-89ab-cdef-0123-456789abcdef", false},
                      SessionNameCase{"fullwidth_digit_in_32_bytes", "0123456789abcdef0123456789abc\xef\xbc\x91", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A layout in which one part of an otherwise finished session is a link to something outside the
// root; the thing linked to must survive, and so must the session.
struct SessionLinkCase {
  std::string_view name;
  std::function<void(const fs::path& session, const fs::path& outside)> arrange;
  std::string_view target;  // below `outside`
};

class SessionLinkTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<SessionLinkCase> {};

TEST_P(SessionLinkTest, links_are_kept_and_never_followed) {
  finished_session(other_session_name);
  fs::create_directories(root());
  GetParam().arrange(session(), outside());
  EXPECT_EQ(clean(), true);
  EXPECT_TRUE(fs::exists(fs::symlink_status(session())));
  EXPECT_TRUE(fs::exists(outside() / GetParam().target)) << "the link's target is untouched";
  EXPECT_FALSE(fs::exists(session(other_session_name))) << "other sessions are still cleaned";
}

void finished_session_at(const fs::path& folder) {
  write_text(folder / ".active");
  fs::create_directories(folder / "cache");
  fs::create_directories(folder / "files");
}

INSTANTIATE_TEST_SUITE_P(
    Links, SessionLinkTest,
    ::testing::Values(
        SessionLinkCase{"session_folder_linked_out_of_the_root",
                 [](const fs::path& session, const fs::path& outside) {
                   finished_session_at(outside / "target");
                   fs::create_directory_symlink(outside / "target", session);
                 },
                 "target/.active"},
        SessionLinkCase{"session_folder_linked_by_a_relative_link",
                 [](const fs::path& session, const fs::path& outside) {
                   finished_session_at(outside / "target");
                   fs::create_directory_symlink("../elsewhere/target", session);
                 },
                 "target/files"},
        SessionLinkCase{"marker_linked_to_a_file_outside",
                 [](const fs::path& session, const fs::path& outside) {
                   write_text(outside / "notes.txt", "user data");
                   fs::create_directories(session / "files");
                   fs::create_symlink(outside / "notes.txt", session / ".active");
                 },
                 "notes.txt"},
        SessionLinkCase{"files_linked_to_an_empty_folder_outside",
                 [](const fs::path& session, const fs::path& outside) {
                   fs::create_directories(outside / "empty");
                   write_text(session / ".active");
                   fs::create_directory_symlink(outside / "empty", session / "files");
                 },
                 "empty"},
        SessionLinkCase{"cache_linked_to_an_empty_folder_outside",
                 [](const fs::path& session, const fs::path& outside) {
                   fs::create_directories(outside / "empty");
                   write_text(session / ".active");
                   fs::create_directory_symlink(outside / "empty", session / "cache");
                 },
                 "empty"},
        SessionLinkCase{"mount_lock_linked_to_a_file_outside",
                 [](const fs::path& session, const fs::path& outside) {
                   write_text(outside / "notes.txt", "user data");
                   write_text(session / ".active");
                   fs::create_directories(session / "cache");
                   fs::create_symlink(outside / "notes.txt", session / "cache" / ".mount-lock");
                 },
                 "notes.txt"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TemporaryCleanupTest, a_session_whose_marker_another_process_holds_is_live_and_kept_whole) {
  finished_session();
  {
    ExclusiveHolder program(windows(session() / ".active"));
    EXPECT_EQ(clean(), true);
    EXPECT_TRUE(fs::exists(session() / ".active"));
    EXPECT_TRUE(fs::exists(session() / "cache" / ".mount-lock"));
    EXPECT_TRUE(fs::exists(session() / "files"));
  }
  EXPECT_EQ(clean(), false) << "once the program has ended the session goes";
  EXPECT_FALSE(fs::exists(session()));
}

TEST_F(TemporaryCleanupTest, a_session_whose_cache_lock_another_process_holds_keeps_its_marker) {
  finished_session();
  {
    ExclusiveHolder program(windows(session() / "cache" / ".mount-lock"));
    EXPECT_EQ(clean(), true);
    EXPECT_TRUE(fs::exists(session() / ".active"));
    EXPECT_TRUE(fs::exists(session() / "cache" / ".mount-lock"));
  }
  EXPECT_EQ(clean(), false);
  EXPECT_FALSE(fs::exists(session()));
}

// Contents that make a session folder more than an abandoned one; `kept` must survive.
struct SessionContentCase {
  std::string_view name;
  std::string_view added;  // a path below the session folder; a trailing "/" makes a folder
  std::vector<std::string_view> kept;
};

class SessionContentTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<SessionContentCase> {};

TEST_P(SessionContentTest, a_session_holding_anything_unrecognised_is_kept_with_its_marker) {
  finished_session();
  const std::string added(GetParam().added);
  if (added.ends_with('/')) {
    fs::create_directories(session() / added);
  } else {
    write_text(session() / added, "unsaved edit");
  }
  EXPECT_EQ(clean(), true);
  for (const auto kept : GetParam().kept) EXPECT_TRUE(fs::exists(session() / kept)) << kept;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, SessionContentTest,
    ::testing::Values(
        SessionContentCase{"working_file", "files/report.docx", {".active", "cache/.mount-lock", "files/report.docx"}},
        SessionContentCase{"working_folder", "files/drafts/", {".active", "cache/.mount-lock", "files/drafts"}},
        SessionContentCase{"cache_with_other_file", "cache/block.data", {".active", "cache/block.data"}},
        SessionContentCase{"cache_with_folder", "cache/chunks/", {".active", "cache/chunks"}},
        SessionContentCase{"extra_file", "readme.txt", {".active", "cache/.mount-lock", "files", "readme.txt"}},
        SessionContentCase{"extra_folder", "logs/", {".active", "cache/.mount-lock", "files", "logs"}},
        SessionContentCase{"marker_in_capitals", ".ACTIVE", {".active", ".ACTIVE", "files"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TemporaryCleanupTest, a_marker_or_lock_that_is_a_folder_keeps_the_session) {
  fs::create_directories(session() / ".active");
  fs::create_directories(session(other_session_name) / "cache" / ".mount-lock");
  write_text(session(other_session_name) / ".active");
  EXPECT_EQ(clean(), true);
  EXPECT_TRUE(fs::is_directory(session() / ".active"));
  EXPECT_TRUE(fs::is_directory(session(other_session_name) / "cache" / ".mount-lock"));
  EXPECT_TRUE(fs::exists(session(other_session_name) / ".active"));
}

TEST_F(TemporaryCleanupTest, entries_that_are_not_sessions_are_kept_and_sessions_beside_them_removed) {
  write_text(root() / "readme.txt", "notes");
  fs::create_directories(root() / "notes");
  write_text(root() / other_session_name, "a file named like a session");
  finished_session();
  EXPECT_EQ(clean(), true);
  EXPECT_FALSE(fs::exists(session()));
  EXPECT_TRUE(fs::exists(root() / "readme.txt"));
  EXPECT_TRUE(fs::exists(root() / "notes"));
  EXPECT_TRUE(fs::is_regular_file(root() / other_session_name));
}

TEST_F(TemporaryCleanupTest, a_failure_that_is_not_in_use_ends_the_pass_and_keeps_the_files) {
  fs::create_directories(session() / "files");
  write_text(session() / "files" / "report.docx", "unsaved edit");
  win::testing::make_socket_file(session() / ".active");  // opening it fails, and not as "in use"
  EXPECT_EQ(clean(), std::unexpected(std::string(cleanup_failed_text)));
  EXPECT_TRUE(fs::exists(session() / "files" / "report.docx"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(session() / ".active")));
}

// Another file system mounted at some folder of the root; what it holds is outside the root.
struct MountCase {
  std::string_view name;
  std::string at;                         // below the root; empty: the root itself
  std::vector<std::string> beyond;        // what the mounted folder holds
  std::vector<std::string> kept_in_root;  // what must still be there in the root
};

class MountedFolderTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountedFolderTest, a_mounted_folder_is_a_boundary_the_clean_up_never_crosses) {
  const MountCase& mounted = GetParam();
  finished_session();
  finished_session(other_session_name);
  const fs::path beyond = outside() / "mounted";
  make_entries(beyond, mounted.beyond);
  auto mount = TestMount::bind(beyond, root() / mounted.at);
  if (!mount) GTEST_SKIP() << mount.error();

  EXPECT_EQ(clean(), true);
  for (const auto& entry : mounted.beyond) EXPECT_TRUE(fs::exists(beyond / entry)) << "outside the root: " << entry;
  for (const auto& entry : mounted.kept_in_root) EXPECT_TRUE(fs::exists(root() / entry)) << entry;
  if (!mounted.at.empty()) {
    EXPECT_FALSE(fs::exists(session(other_session_name))) << "sessions beside it are still cleaned";
  }
}

// The entries, each below the folder.
std::vector<std::string> below(std::string_view folder, const std::vector<std::string>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(std::string(folder) + "/" + entry);
  return paths;
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountedFolderTest,
    ::testing::Values(
        MountCase{"at_the_root", "", below(session_name, session_entries), {}},
        MountCase{"at_a_session_folder", std::string(session_name), session_entries, {}},
        // An empty "files" goes before "cache" is looked at; the marker stays.
        MountCase{"at_its_cache", below(session_name, {"cache"})[0], {".mount-lock"}, below(session_name, {".active"})},
        MountCase{"at_its_files", below(session_name, {"files"})[0], {},
                  below(session_name, {".active", "cache/.mount-lock"})}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A file system whose daemon never answers, mounted in a session or reached through a link in the
// root: the clean-up keeps it at once, without asking it anything, and still cleans the sessions
// beside it.
struct UnansweredCase {
  std::string_view name;
  std::string at;    // below the test's folder: where it is mounted
  std::string link;  // below the root: a link into it, or none
};

class UnansweredMountTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredMountTest, a_mount_that_never_answers_is_kept_at_once) {
  finished_session();
  finished_session(other_session_name);
  const fs::path at = folder_.host() / GetParam().at;
  if (!fs::exists(at)) fs::create_directories(at);
  auto mount = TestMount::unanswered(at);
  if (!mount) GTEST_SKIP() << mount.error();
  if (!GetParam().link.empty()) fs::create_directory_symlink(at / "files", root() / GetParam().link);

  std::expected<bool, std::string> cleaned;
  EXPECT_TRUE(win::testing::ends_within([&] { cleaned = clean(); }, {&*mount})) << "it waited for the file system";
  EXPECT_EQ(cleaned, true);
  EXPECT_FALSE(fs::exists(session(other_session_name))) << "sessions beside it are still cleaned";
  if (!GetParam().link.empty()) {
    EXPECT_TRUE(fs::is_symlink(root() / GetParam().link));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, UnansweredMountTest,
    ::testing::Values(UnansweredCase{"at_a_session_folder", "Sessions/" + std::string(session_name), {}},
                      UnansweredCase{"at_its_files", "Sessions/" + std::string(session_name) + "/files", {}},
                      UnansweredCase{"at_its_cache", "Sessions/" + std::string(session_name) + "/cache", {}},
                      UnansweredCase{"at_its_marker", "Sessions/" + std::string(session_name) + "/.active", {}},
                      UnansweredCase{"linked_as_a_session", "elsewhere", "00000000000000000000000000000000"},
                      UnansweredCase{"linked_under_another_name", "elsewhere", "notes"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A file system whose daemon never answers, put over the root while the clean-up works in it: the
// clean-up stays in the folder it opened, asks the new file system nothing when it looks where a
// session lies, and keeps the session, whose place in the root it can no longer show.
TEST_F(TemporaryCleanupTest, a_mount_that_never_answers_put_over_the_root_meanwhile_is_never_asked) {
  finished_session();
  fs::create_directories(outside());
  auto mount = TestMount::unanswered(outside());
  if (!mount) GTEST_SKIP() << mount.error();
  bool moved = false;
  const auto mount_over_the_root = [&](std::string_view) { moved = moved || mount->move_to(root()); };

  std::expected<bool, std::string> cleaned;
  const auto clean_while_mounted = [&] { cleaned = cleanup_stale_temporary_sessions(windows(root()), mount_over_the_root); };
  EXPECT_TRUE(win::testing::ends_within(clean_while_mounted, {&*mount})) << "it waited for the file system";
  EXPECT_TRUE(moved);
  EXPECT_EQ(cleaned, true);
}

// Only what is mounted inside the root is a boundary: a root in a cache folder that is itself
// where a file system is mounted is cleaned as any other.
TEST_F(TemporaryCleanupTest, sessions_in_a_mounted_cache_folder_are_cleaned) {
  const fs::path cache = folder_.host() / "cache";
  fs::create_directories(cache);
  auto mount = TestMount::memory(cache);
  if (!mount) GTEST_SKIP() << mount.error();
  make_entries(cache / ".staff-sessions" / session_name, session_entries);
  EXPECT_EQ(cleanup_stale_temporary_sessions(windows(cache / ".staff-sessions")), false);
  EXPECT_FALSE(fs::exists(cache / ".staff-sessions" / session_name));
}

// Another process that keeps exchanging a folder of a session with a link to a folder outside
// the root while the clean-up runs: whatever the clean-up inspected is what it works on, so the
// folder linked to never loses anything.
struct SwapCase {
  std::string_view name;
  std::string_view swapped;               // below the session folder; empty: the folder itself
  std::vector<std::string> outside;       // what the folder linked to holds
};

// The many rounds run on a memory file system where there is one, so that they take seconds.
class SwapRaceTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<SwapCase> {
 protected:
  SwapRaceTest() : TemporaryCleanupTest(win::testing::memory_backed_folder()) {}
};

// A clean-up that acts by path after checking loses outside files in 3 to 16 of every 100 rounds,
// the first time within 10 rounds.
constexpr int swap_rounds = 300;

// A session name of its own for each round.
std::string round_session_name(int round) {
  char name[33];
  std::snprintf(name, sizeof name, "%032x", static_cast<unsigned>(round));
  return name;
}

TEST_P(SwapRaceTest, a_folder_swapped_for_a_link_during_the_clean_up_never_leads_outside) {
  const fs::path target = outside() / "target";
  make_entries(target, GetParam().outside);
  EntrySwapper swapper;
  fs::path previous_session;
  fs::path previous_link;
  for (int round = 0; round < swap_rounds; ++round) {
    const std::string name = round_session_name(round);
    finished_session(name);
    // Never with a trailing separator, which would follow the link once it is in place.
    const fs::path swapped = GetParam().swapped.empty() ? session(name) : session(name) / GetParam().swapped;
    const fs::path link = outside() / ("link-" + name);
    fs::create_directory_symlink(target, link);
    swapper.swap(swapped, link);
    // The swapper has left the last round's pair: what the clean-up left of it can go.
    if (round > 0) {
      fs::remove_all(previous_session);
      fs::remove_all(previous_link);
    }

    (void)clean();  // kept, removed or failed: all fine, as long as nothing outside goes
    for (const auto& entry : GetParam().outside) {
      ASSERT_TRUE(fs::exists(target / entry)) << entry << " outside the root was removed in round " << round;
    }
    previous_session = session(name);
    previous_link = link;
  }
  EXPECT_GT(swapper.exchanges(), static_cast<std::uint64_t>(swap_rounds)) << "the swapper raced the clean-up";
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwapRaceTest,
    ::testing::Values(SwapCase{"session_folder", "", session_entries},
                      SwapCase{"cache_folder", "cache", {".mount-lock"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Another process that moves the session folder out of the root the moment the clean-up opens its
// marker or the cache's lock file a second time, once it has held it: nothing is opened between
// the last look at where the folder lies and the removal, so what was moved out keeps everything.
struct ReopenCase {
  std::string_view name;
  std::string_view watched;  // below the session folder
};

class ReopenedFileTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenedFileTest, a_session_moved_out_when_its_file_is_opened_again_loses_nothing) {
  finished_session();
  fs::create_directories(outside());
  const fs::path moved = outside() / "moved";
  std::vector<fs::path> moved_out;
  auto watcher = win::testing::OpenWatcher::watch(session() / GetParam().watched, [&](int opens) {
    if (opens != 2) return;
    fs::rename(session(), moved);
    for (const auto& entry : fs::recursive_directory_iterator(moved)) moved_out.push_back(entry.path());
  });
  if (!watcher) GTEST_SKIP() << watcher.error();

  (void)clean();  // kept, removed or failed: all fine, as long as nothing outside goes
  watcher->reset();
  for (const auto& entry : moved_out) EXPECT_TRUE(fs::exists(entry)) << "outside the root: " << entry;
}

INSTANTIATE_TEST_SUITE_P(Reopens, ReopenedFileTest,
                         ::testing::Values(ReopenCase{"marker", ".active"}, ReopenCase{"cache_lock", "cache/.mount-lock"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A session folder that another process moves out of the root once the clean-up has opened and
// checked it: what the clean-up holds now lies outside, and nothing in it is removed.
struct MoveCase {
  std::string_view name;
  bool exchange;  // exchanged with a folder outside that holds the same names, else moved out
};

class MovedSessionTest : public TemporaryCleanupTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MovedSessionTest, a_session_folder_moved_out_after_it_was_checked_loses_nothing) {
  finished_session();
  const fs::path moved = outside() / "moved";
  if (GetParam().exchange) make_entries(moved, session_entries);
  fs::create_directories(outside());
  const auto move_out = [&](std::string_view name) {
    const fs::path from = session(name);
    if (GetParam().exchange) {
      ASSERT_EQ(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, moved.c_str(), RENAME_EXCHANGE), 0) << from;
    } else {
      fs::rename(from, moved);
    }
  };

  EXPECT_EQ(cleanup_stale_temporary_sessions(windows(root()), move_out), true);
  for (const auto& entry : session_entries) EXPECT_TRUE(fs::exists(moved / entry)) << "outside the root: " << entry;
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedSessionTest,
                         ::testing::Values(MoveCase{"moved_out", false}, MoveCase{"exchanged", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace velmora::desktop
