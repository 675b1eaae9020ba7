#include "velmora/desktop/updates/update_folders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view first_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view second_uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Sets the entry's own modification time, a link not followed.
void set_last_write(const fs::path& path, win::FileTime time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  timespec times[2] = {{seconds.count(), (since_epoch - seconds).count()},
                       {seconds.count(), (since_epoch - seconds).count()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class UpdateFoldersTest : public ::testing::Test {
 protected:
  [[nodiscard]] win::Environment environment() const {
    return win::Environment::process()
        .with_variable("LOCALAPPDATA", folder_.windows("local"))
        .with_executable_path(folder_.windows("app\\VelmoraMount.exe"));
  }
  [[nodiscard]] fs::path root() const { return folder_.host() / "local" / "Ferrowind Mount" / "Updates"; }
  [[nodiscard]] std::string windows_root() const { return folder_.windows("local\\Ferrowind Mount\\Updates"); }

  // An update folder under the root holding result.txt with this text, its result written at time.
  fs::path finished_attempt(std::string_view name, std::string_view result, win::FileTime time) const {
    fs::path folder = root() / name;
    write_text(folder / "result.txt", result);
    write_text(folder / "package.exe", "installer");
    write_text(folder / "swapwright.exe", "helper");
    set_last_write(folder / "result.txt", time);
    return folder;
  }

  // An update folder without a result, last written at time.
  fs::path unfinished_attempt(std::string_view name, win::FileTime time) const {
    fs::path folder = root() / name;
    write_text(folder / "package.exe", "installer");
    set_last_write(folder, time);
    return folder;
  }

  const win::FileTime now_ = std::chrono::system_clock::now();
  win::testing::TemporaryFolder folder_;
};

TEST_F(UpdateFoldersTest, the_root_lies_under_local_app_data) {
  EXPECT_EQ(updates_root(environment()), windows_root());
  // An empty or relative value would put the root below the working folder.
  for (const std::optional<std::string>& unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("AppData\\Local")}) {
    EXPECT_EQ(updates_root(environment().with_variable("LOCALAPPDATA", unusable)),
              std::unexpected(std::string(local_app_data_missing_text)))
        << unusable.value_or("(not set)");
  }
}

TEST_F(UpdateFoldersTest, nothing_is_collected_without_local_app_data_or_a_root) {
  EXPECT_EQ(collect_update_results(environment().with_variable("LOCALAPPDATA", std::nullopt), now_), std::nullopt);
  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  write_text(folder_.host() / "local" / "Ferrowind Mount" / "Updates", "a file where the root should be");
  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
}

TEST_F(UpdateFoldersTest, the_later_result_wins_and_every_finished_folder_is_removed) {
  finished_attempt(first_uuid, "Update installed successfully.", now_ - 2h);
  finished_attempt(second_uuid, "Update installed. Windows needs a restart before mounting a drive.", now_ - 1h);
  fs::path stray = root() / "not-an-update";
  write_text(stray / "notes.txt", "kept");

  EXPECT_EQ(collect_update_results(environment(), now_),
            "Update installed. Windows needs a restart before mounting a drive.");
  EXPECT_FALSE(fs::exists(root() / first_uuid));
  EXPECT_FALSE(fs::exists(root() / second_uuid));
  EXPECT_TRUE(fs::exists(stray / "notes.txt"));
  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt) << "a result is reported once";
}

TEST_F(UpdateFoldersTest, at_equal_times_the_first_listed_result_wins) {
  finished_attempt(first_uuid, "first", now_ - 1h);
  finished_attempt(second_uuid, "second", now_ - 1h);
  auto listing = win::list_folder(windows_root());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2U);
  std::string expected = listing->front().name == first_uuid ? "first" : "second";

  EXPECT_EQ(collect_update_results(environment(), now_), expected);
}

TEST_F(UpdateFoldersTest, a_result_is_returned_exactly_as_stored) {
  std::string stored = "  Update installed successfully.\r\n\xC3\xA9";
  finished_attempt(first_uuid, stored, now_);
  EXPECT_EQ(collect_update_results(environment(), now_), stored);
}

TEST_F(UpdateFoldersTest, a_folder_without_a_result_is_removed_once_it_is_old_enough) {
  struct Case {
    std::string_view name;
    win::FileTime last_write;
    bool removed;
  };
  const win::FileTime now = now_;
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", now - 86'400s, false},
      {"1f8fad5b-d9cb-469f-a165-70867728950e", now - 86'401s, true},
      {"2f8fad5b-d9cb-469f-a165-70867728950e", now - 86'401s + 1ms, false},
      {"3f8fad5b-d9cb-469f-a165-70867728950e", now - 30 * 24h, true},
      {"4f8fad5b-d9cb-469f-a165-70867728950e", now + 1h, false},
      {"not-a-uuid", now - 30 * 24h, false},
  };
  for (const Case& item : cases) unfinished_attempt(item.name, item.last_write);

  EXPECT_EQ(collect_update_results(environment(), now), std::nullopt);
  for (const Case& item : cases) EXPECT_EQ(fs::exists(root() / item.name), !item.removed) << item.name;
}

TEST_F(UpdateFoldersTest, a_folder_dated_centuries_ahead_lies_in_the_future_and_stays) {
  const fs::path folder = unfinished_attempt(first_uuid, now_);
  // 2400-01-01: later than the nanosecond clock reaches, within what the file system keeps.
  const timespec year_2400{.tv_sec = 13'569'465'600, .tv_nsec = 0};
  const timespec times[2] = {year_2400, year_2400};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "package.exe"));
}

TEST_F(UpdateFoldersTest, a_result_that_is_not_utf8_counts_as_missing) {
  fs::path young = finished_attempt(first_uuid, "Update \xFF installed", now_);
  set_last_write(young, now_ - 1h);
  fs::path old = finished_attempt(second_uuid, "\xC3", now_);
  set_last_write(old, now_ - 86'401s);

  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  EXPECT_TRUE(fs::exists(young / "result.txt"));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(UpdateFoldersTest, a_result_in_a_folder_not_named_by_a_uuid_counts_but_the_folder_stays) {
  fs::path folder = finished_attempt("manual-copy", "Update installed successfully.", now_);
  EXPECT_EQ(collect_update_results(environment(), now_), "Update installed successfully.");
  EXPECT_EQ(collect_update_results(environment(), now_), "Update installed successfully.") << "every start";
  EXPECT_TRUE(fs::exists(folder / "result.txt"));
  EXPECT_TRUE(fs::exists(folder / "package.exe"));
}

// What a link leads to may lie in a file system that never answers: start-up reads nothing
// through it, and it is never removed.
TEST_F(UpdateFoldersTest, a_link_named_by_a_uuid_is_neither_read_through_nor_removed) {
  fs::path target = folder_.host() / "elsewhere";
  write_text(target / "result.txt", "Update installed successfully.");
  write_text(target / "package.exe", "keep me");
  fs::create_directories(root());
  fs::create_directory_symlink(target, root() / first_uuid);
  set_last_write(root() / first_uuid, now_ - 30 * 24h);

  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(root() / first_uuid));
  EXPECT_TRUE(fs::exists(target / "result.txt"));
  EXPECT_TRUE(fs::exists(target / "package.exe"));
}

// The root itself may be a link (the user moved it to another disk): folders are prepared in the
// folder it leads to, so they are removed there too, after a failed preparation and once their
// result has been read, rather than left behind at every start.
TEST_F(UpdateFoldersTest, a_root_that_is_a_link_is_cleaned_up_where_folders_are_prepared) {
  const fs::path moved_root = folder_.host() / "other-disk" / "Updates";
  fs::create_directories(moved_root);
  fs::create_directories(root().parent_path());
  fs::create_directory_symlink(moved_root, root());

  EXPECT_EQ(prepare_update_folder("installer", environment()), std::unexpected(std::string(update_not_prepared_text)))
      << "no helper beside the executable";
  EXPECT_TRUE(fs::is_empty(moved_root)) << "the half-prepared folder is removed";

  finished_attempt(first_uuid, "Update installed successfully.", now_);
  EXPECT_EQ(collect_update_results(environment(), now_), "Update installed successfully.");
  EXPECT_TRUE(fs::is_empty(moved_root)) << "the finished folder is removed";
  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(root()));
}

// A folder where another file system is mounted is a reparse point, as a mounted folder is on
// Windows: what it shows lies elsewhere and is neither read nor removed.
TEST_F(UpdateFoldersTest, a_mounted_folder_named_by_a_uuid_is_neither_read_through_nor_removed) {
  fs::path target = folder_.host() / "elsewhere";
  write_text(target / "result.txt", "Update installed successfully.");
  write_text(target / "package.exe", "keep me");
  fs::create_directories(root() / first_uuid);
  auto mount = win::testing::TestMount::bind(target, root() / first_uuid);
  if (!mount) GTEST_SKIP() << mount.error();

  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  EXPECT_TRUE(fs::exists(target / "result.txt"));
  EXPECT_TRUE(fs::exists(target / "package.exe"));
}

// A file system whose daemon never answers, mounted at an update folder, with links into it under
// the root: start-up and the removal of a failed hand-off's folder pass over them at once and
// leave them alone, and the result beside them still counts.
TEST_F(UpdateFoldersTest, a_mount_that_never_answers_and_links_into_it_hold_up_nothing) {
  constexpr std::string_view linked_uuid = "9c9e6679-7425-40de-944b-e07fc1f90ae7";
  finished_attempt(second_uuid, "Update installed successfully.", now_ - 1h);
  fs::create_directories(root() / first_uuid);
  auto mount = win::testing::TestMount::unanswered(root() / first_uuid);
  if (!mount) GTEST_SKIP() << mount.error();
  fs::create_directory_symlink(root() / first_uuid, root() / linked_uuid);
  fs::create_directory_symlink(root() / first_uuid / "logs", root() / "notes");
  for (const std::string_view link : {linked_uuid, std::string_view("notes")}) {
    set_last_write(root() / link, now_ - 30 * 24h);
  }

  std::optional<std::string> collected;
  const auto start_up_and_failed_hand_off = [&] {
    collected = collect_update_results(environment(), now_);
    remove_update_folder(win::join_path(windows_root(), first_uuid), environment());
  };
  EXPECT_TRUE(win::testing::ends_within(start_up_and_failed_hand_off, {&*mount})) << "it waited for the file system";
  EXPECT_EQ(collected, "Update installed successfully.");
  EXPECT_FALSE(fs::exists(root() / second_uuid));
  for (const std::string_view link : {linked_uuid, std::string_view("notes")}) {
    EXPECT_TRUE(fs::is_symlink(root() / link)) << link;
  }
}

// A file system whose daemon never answers where start-up looks in the root: at a folder's result,
// or at another known file of an old folder that the age rule removes. Start-up passes over it at
// once, and the result beside it still counts.
struct UnansweredCase {
  std::string_view name;
  std::optional<std::string_view> collected;
  // Lays out the root and answers where the file system is to be mounted.
  fs::path (*arrange)(const fs::path& root, win::FileTime now);
};

class UnansweredUpdateMountTest : public UpdateFoldersTest, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredUpdateMountTest, start_up_waits_for_no_file_system) {
  const fs::path mounted = GetParam().arrange(root(), now_);
  auto mount = win::testing::TestMount::unanswered(mounted);
  if (!mount) GTEST_SKIP() << mount.error();

  std::optional<std::string> collected;
  EXPECT_TRUE(win::testing::ends_within([&] { collected = collect_update_results(environment(), now_); }, {&*mount}))
      << "it waited for the file system";
  EXPECT_EQ(collected, GetParam().collected);
}

constexpr std::string_view installed_text = "Update installed successfully.";

void write_attempt(const fs::path& folder, std::optional<std::string_view> result, win::FileTime last_write) {
  write_text(folder / "package.exe", "installer");
  if (result) write_text(folder / "result.txt", *result);
  set_last_write(folder, last_write);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, UnansweredUpdateMountTest,
    ::testing::Values(
        UnansweredCase{"at_a_result", installed_text,
                       [](const fs::path& root, win::FileTime now) {
                         write_attempt(root / second_uuid, installed_text, now - 1h);
                         write_attempt(root / first_uuid, "another", now - 1h);
                         return root / first_uuid / "result.txt";
                       }},
        UnansweredCase{"at_a_known_file_of_an_old_folder", installed_text,
                       [](const fs::path& root, win::FileTime now) {
                         write_attempt(root / second_uuid, installed_text, now - 1h);
                         write_attempt(root / first_uuid, std::nullopt, now - 30 * 24h);
                         return root / first_uuid / "package.exe";
                       }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Another process that swaps the next update folder for a link into a file system that never
// answers the moment start-up opens a result: what the listing showed as a plain folder is
// opened as itself, so start-up reads nothing through the link and leaves it.
TEST_F(UpdateFoldersTest, a_folder_swapped_for_a_link_after_the_listing_is_not_read_through) {
  write_attempt(root() / first_uuid, "first", now_ - 1h);
  write_attempt(root() / second_uuid, "second", now_ - 1h);
  const fs::path elsewhere = folder_.host() / "elsewhere";
  fs::create_directories(elsewhere);
  auto mount = win::testing::TestMount::unanswered(elsewhere);
  if (!mount) GTEST_SKIP() << mount.error();
  // Whichever result is opened first, the other folder is swapped.
  const auto swap = [&](std::string_view other) {
    return [this, other, elsewhere](int opens) {
      if (opens != 1) return;
      fs::rename(root() / other, folder_.host() / "moved");
      fs::create_directory_symlink(elsewhere / "inner", root() / other);
    };
  };
  auto first = win::testing::OpenWatcher::watch(root() / first_uuid / "result.txt", swap(second_uuid));
  if (!first) GTEST_SKIP() << first.error();
  auto second = win::testing::OpenWatcher::watch(root() / second_uuid / "result.txt", swap(first_uuid));
  if (!second) GTEST_SKIP() << second.error();

  std::optional<std::string> collected;
  EXPECT_TRUE(win::testing::ends_within([&] { collected = collect_update_results(environment(), now_); }, {&*mount}))
      << "it waited for the file system";
  EXPECT_TRUE(collected == "first" || collected == "second") << collected.value_or("(none)");
  EXPECT_NE(fs::is_symlink(root() / first_uuid), fs::is_symlink(root() / second_uuid)) << "the link stays";
}

// Another process that moves an update folder out of the root the moment the removal opens one of
// its files: once the folder lies outside, the removal deletes nothing there.
TEST_F(UpdateFoldersTest, a_folder_moved_out_when_a_file_of_it_is_opened_loses_nothing_there) {
  const fs::path folder = finished_attempt(first_uuid, installed_text, now_);
  const fs::path moved = folder_.host() / "elsewhere";
  auto mover = win::testing::OpenWatcher::watch(folder / "package.exe", [&](int opens) {
    if (opens == 1) fs::rename(folder, moved);
  });
  if (!mover) GTEST_SKIP() << mover.error();

  remove_update_folder(win::join_path(windows_root(), first_uuid), environment());
  mover->reset();
  for (const char* name : {"package.exe", "swapwright.exe", "result.txt"}) {
    EXPECT_TRUE(fs::exists(moved / name)) << name << " was deleted outside the root";
  }
}

TEST_F(UpdateFoldersTest, a_folder_whose_file_is_held_open_stays_until_the_age_rule_takes_it) {
  fs::path folder = finished_attempt(first_uuid, "Update installed successfully.", now_);
  write_text(folder / "vcruntime140.dll", "library");
  std::string library = win::join_path(win::join_path(windows_root(), first_uuid), "vcruntime140.dll");
  {
    auto held = win::open_exclusive(library, win::ExclusiveDisposition::open_existing);
    ASSERT_TRUE(held);
    EXPECT_EQ(collect_update_results(environment(), now_), "Update installed successfully.");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"vcruntime140.dll"});
  }
  EXPECT_EQ(collect_update_results(environment(), now_), std::nullopt);
  EXPECT_TRUE(fs::exists(folder)) << "too young for the age rule";
  EXPECT_EQ(collect_update_results(environment(), std::chrono::system_clock::now() + 86'401s), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(UpdateFoldersTest, only_the_known_files_are_removed) {
  fs::path folder = finished_attempt(first_uuid, "Update installed successfully.", now_);
  write_text(folder / "vcruntime140.dll", "library");
  write_text(folder / "vcruntime140_1.dll", "library");
  write_text(folder / "installer.log", "kept");
  fs::create_directories(folder / "logs");

  EXPECT_EQ(collect_update_results(environment(), now_), "Update installed successfully.");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"installer.log", "logs"}));
}

TEST_F(UpdateFoldersTest, removal_takes_every_uuid_form_directly_under_the_root_only) {
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
  };
  for (const Case& item : cases) {
    fs::path folder = root() / item.name;
    write_text(folder / "package.exe", "installer");
    remove_update_folder(win::join_path(windows_root(), item.name), environment());
    EXPECT_EQ(fs::exists(folder), !item.removed) << item.name;
  }
}

TEST_F(UpdateFoldersTest, the_parent_must_be_the_root_compared_by_components) {
  fs::path nested = root() / "nested" / first_uuid;
  fs::path outside = folder_.host() / "local" / first_uuid;
  fs::path inside = root() / second_uuid;
  for (const fs::path& folder : {nested, outside, inside}) write_text(folder / "package.exe", "installer");
  const std::string first(first_uuid);
  const std::string second(second_uuid);

  remove_update_folder(windows_root() + "\\nested\\" + first, environment());
  remove_update_folder(folder_.windows("local\\" + first), environment());
  remove_update_folder(windows_root() + "\\nested\\..\\" + second, environment());
  EXPECT_TRUE(fs::exists(nested / "package.exe"));
  EXPECT_TRUE(fs::exists(outside / "package.exe"));
  EXPECT_TRUE(fs::exists(inside / "package.exe")) << "\"..\" is a component of its own";

  remove_update_folder(folder_.windows("local\\\\Ferrowind Mount\\.\\Updates\\") + "/" + second, environment());
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(UpdateFoldersTest, a_prepared_folder_holds_the_installer_and_what_lies_beside_the_executable) {
  struct Case {
    std::string_view label;
    std::vector<std::string> beside_executable;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"helper only", {"swapwright.exe"}, {"package.exe", "swapwright.exe"}},
      {"with both runtime libraries",
       {"swapwright.exe", "vcruntime140.dll", "vcruntime140_1.dll", "VelmoraMount.Windows.exe"},
       {"package.exe", "swapwright.exe", "vcruntime140.dll", "vcruntime140_1.dll"}},
  };
  const std::string installer("MZ\0\xFFinstaller", 12);
  for (const Case& item : cases) {
    fs::remove_all(folder_.host() / "app");
    for (const auto& name : item.beside_executable) write_text(folder_.host() / "app" / name, name + " bytes");

    auto folder = prepare_update_folder(installer, environment());
    ASSERT_TRUE(folder) << item.label << ": " << folder.error();
    EXPECT_EQ(win::parent_path(*folder), windows_root());
    std::string name = win::last_name(*folder).value_or("");
    EXPECT_EQ(name.size(), 36U) << name;
    EXPECT_EQ(name[14], '4') << name;
    EXPECT_TRUE(std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) << name;

    fs::path host = root() / name;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(host)) files.push_back(entry.path().filename().string());
    std::ranges::sort(files);
    EXPECT_EQ(files, item.expected) << item.label;
    EXPECT_EQ(read_text(host / "package.exe"), installer);
    EXPECT_EQ(read_text(host / "swapwright.exe"), "swapwright.exe bytes");
  }
}

TEST_F(UpdateFoldersTest, each_failure_to_prepare_has_its_sentence_and_leaves_no_folder) {
  write_text(folder_.host() / "app" / "swapwright.exe", "helper");
  const win::Environment no_local_app_data = environment().with_variable("LOCALAPPDATA", std::nullopt);
  const win::Environment no_executable = environment().with_executable_path(std::nullopt);
  EXPECT_EQ(prepare_update_folder("x", no_local_app_data), std::unexpected(std::string(local_app_data_missing_text)));
  EXPECT_EQ(prepare_update_folder("x", no_executable),
            std::unexpected(std::string(installed_application_missing_text)));

  fs::remove(folder_.host() / "app" / "swapwright.exe");
  EXPECT_EQ(prepare_update_folder("x", environment()), std::unexpected(std::string(update_not_prepared_text)));
  EXPECT_TRUE(fs::is_empty(root())) << "the half-prepared folder is removed";

  fs::remove_all(folder_.host() / "local");
  write_text(folder_.host() / "local" / "Ferrowind Mount", "a file where a folder belongs");
  EXPECT_EQ(prepare_update_folder("x", environment()),
            std::unexpected(std::string(update_folder_not_created_text)));
}

// Another process that keeps exchanging an update folder with a link to a folder outside while
// it is removed: whatever the removal inspected is what it works on, so the folder linked to
// never loses a file. A removal that deletes by path after checking loses them within a few
// rounds.
TEST(UpdateFolderSwapRaceTest, a_folder_swapped_for_a_link_during_removal_never_leads_outside) {
  constexpr int swap_rounds = 300;
  const win::testing::TemporaryFolder folder(win::testing::memory_backed_folder());
  const fs::path root = folder.host() / "local" / "Ferrowind Mount" / "Updates";
  const fs::path target = folder.host() / "elsewhere" / "target";
  const std::vector<std::string> known = {"package.exe", "swapwright.exe", "vcruntime140.dll", "vcruntime140_1.dll",
                                          "result.txt"};
  for (const auto& name : known) write_text(target / name, "keep me");
  const auto environment = win::Environment::process().with_variable("LOCALAPPDATA", folder.windows("local"));
  win::testing::EntrySwapper swapper;
  fs::path previous_folder;
  fs::path previous_link;
  for (int round = 0; round < swap_rounds; ++round) {
    char name[37];
    std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(round));
    const fs::path update_folder = root / name;
    for (const auto& file : known) write_text(update_folder / file, "installer");
    const fs::path link = target.parent_path() / (std::string("link-") + name);
    fs::create_directory_symlink(target, link);
    swapper.swap(update_folder, link);
    if (round > 0) {
      fs::remove_all(previous_folder);
      fs::remove_all(previous_link);
    }

    remove_update_folder(win::join_path(win::join_path(folder.windows("local"), "Ferrowind Mount\\Updates"), name),
                         environment);
    for (const auto& file : known) {
      ASSERT_TRUE(fs::exists(target / file)) << file << " outside the root was removed in round " << round;
    }
    previous_folder = update_folder;
    previous_link = link;
  }
  EXPECT_GT(swapper.exchanges(), static_cast<std::uint64_t>(swap_rounds)) << "the swapper raced the removal";
}

enum class LinkKind : std::uint8_t { symbolic, hard };

// A descriptor closed when dropped.
struct Descriptor {
  explicit Descriptor(int opened) : value(opened) {
    if (value < 0) throw std::runtime_error("cannot open a descriptor for the link planter");
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(value); }
  int value;
};

// Another process watching a folder: as soon as a folder appears in it, links with the given names
// are planted in that folder, each leading to a file outside, before anybody else can write there.
// It runs until dropped.
class LinkPlanter {
 public:
  LinkPlanter(fs::path watched, std::vector<std::pair<std::string, fs::path>> links, LinkKind kind)
      : watched_(std::move(watched)), links_(std::move(links)), kind_(kind) {
    if (::inotify_add_watch(changes_.value, watched_.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
      throw std::runtime_error("cannot watch " + watched_.string());
    }
    thread_ = std::thread([this] { run(); });
  }
  LinkPlanter(const LinkPlanter&) = delete;
  LinkPlanter& operator=(const LinkPlanter&) = delete;
  ~LinkPlanter() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.value, &one, sizeof one);
    thread_.join();
  }

 private:
  void run() const {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::array<pollfd, 2> waits = {pollfd{changes_.value, POLLIN, 0}, pollfd{stop_.value, POLLIN, 0}};
    while (::poll(waits.data(), waits.size(), -1) >= 0 && (waits[1].revents & POLLIN) == 0) {
      const ssize_t length = ::read(changes_.value, buffer.data(), buffer.size());
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        if ((event->mask & IN_ISDIR) != 0 && event->len > 0) plant(watched_ / event->name);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void plant(const fs::path& folder) const {
    std::error_code ignored;
    for (const auto& [name, target] : links_) {
      if (kind_ == LinkKind::symbolic) {
        fs::create_symlink(target, folder / name, ignored);
      } else {
        fs::create_hard_link(target, folder / name, ignored);
      }
    }
  }

  fs::path watched_;
  std::vector<std::pair<std::string, fs::path>> links_;
  LinkKind kind_;
  Descriptor changes_{::inotify_init1(IN_CLOEXEC)};
  Descriptor stop_{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread_;
};

class UpdateFolderPlantRaceTest : public ::testing::TestWithParam<LinkKind> {};

// Another process plants links to files outside in each new update folder, racing the preparation
// to its files: the preparation never writes through one. Where a link was there first it fails
// with its sentence; otherwise the folder holds its own new files. A preparation that writes by
// path (truncating, following links) overwrites the files outside within a few rounds.
TEST_P(UpdateFolderPlantRaceTest, links_planted_in_a_new_update_folder_are_never_written_through) {
  constexpr int rounds = 300;
  // Large enough that writing it leaves the planter time to reach the helper's name.
  const std::string installer(512 * 1024, 'I');
  const win::testing::TemporaryFolder folder(win::testing::memory_backed_folder());
  const fs::path root = folder.host() / "local" / "Ferrowind Mount" / "Updates";
  const fs::path outside = folder.host() / "outside";
  write_text(outside / "installer-target", "user data");
  write_text(outside / "helper-target", "user data");
  write_text(folder.host() / "app" / "swapwright.exe", "helper bytes");
  fs::create_directories(root);
  const auto environment = win::Environment::process()
                               .with_variable("LOCALAPPDATA", folder.windows("local"))
                               .with_executable_path(folder.windows("app\\VelmoraMount.exe"));
  int refused = 0;
  {
    const LinkPlanter planter(root,
                              {{"package.exe", outside / "installer-target"},
                               {"swapwright.exe", outside / "helper-target"}},
                              GetParam());
    for (int round = 0; round < rounds; ++round) {
      auto prepared = prepare_update_folder(installer, environment);
      if (prepared) {
        const fs::path host = root / win::last_name(*prepared).value_or("");
        for (const char* name : {"package.exe", "swapwright.exe"}) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(host / name))) << name << " in round " << round;
          EXPECT_EQ(fs::hard_link_count(host / name), 1U) << name << " in round " << round;
        }
        EXPECT_EQ(read_text(host / "package.exe"), installer) << "round " << round;
        remove_update_folder(*prepared, environment);
      } else {
        EXPECT_EQ(prepared.error(), update_not_prepared_text) << "round " << round;
        ++refused;
      }
      ASSERT_EQ(read_text(outside / "installer-target"), "user data") << "written through in round " << round;
      ASSERT_EQ(read_text(outside / "helper-target"), "user data") << "written through in round " << round;
    }
  }
  EXPECT_GT(refused, 0) << "the planter raced the preparation";
}

INSTANTIATE_TEST_SUITE_P(Links, UpdateFolderPlantRaceTest, ::testing::Values(LinkKind::symbolic, LinkKind::hard),
                         [](const auto& tested) {
                           return tested.param == LinkKind::symbolic ? "symbolic" : "hard";
                         });

}  // namespace
}  // namespace velmora::desktop
