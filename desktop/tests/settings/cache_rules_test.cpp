#include "velmora/desktop/settings/cache_rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "test_support.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

using win::testing::ScopedVariable;
using win::testing::TemporaryFolder;

constexpr std::string_view choose_drive = "Choose a drive letter for the mount.";
constexpr std::string_view outside_mounted_drive = "Choose a local cache folder outside the mounted drive.";
constexpr std::string_view local_fixed_only =
    "The cache must be on a local fixed drive, including when using directory links.";
constexpr std::string_view server_suffix = ".servers.example";

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

// Folders below a private temporary folder and a private drive table whose letters map to them.
class CacheRulesTest : public ::testing::Test {
 protected:
  CacheRulesTest() : table_("VELMORA_DRIVES_DIR", (folder_.host() / "drives").string()) {}

  // A drive letter whose root is a fresh folder of that name.
  std::filesystem::path add_drive(char letter, win::DriveType type, const std::string& file_system) const {
    const auto root = folder_.host() / (std::string("drive-") + letter);
    std::filesystem::create_directories(root);
    EXPECT_TRUE(win::save_drive_entry({letter, root, type, file_system}));
    return root;
  }

  Settings settings_with(std::string cache, std::string drive = "M:") const {
    Settings settings;
    settings.cache_directory = std::move(cache);
    settings.drive = std::move(drive);
    return settings;
  }

  static void touch(const std::filesystem::path& file) { std::ofstream(file) << "x"; }

  TemporaryFolder folder_;
  ScopedVariable table_;
};

// --- validate_settings ----------------------------------------------------------------------

TEST_F(CacheRulesTest, drive_must_be_a_letter_and_a_colon) {
  const std::string cache = folder_.windows("cache");
  for (const auto* drive : {"M", R"(M:\)", "1:", "MM", "", ":M"}) {
    EXPECT_EQ(validate_settings(settings_with(cache, drive)), refused(choose_drive)) << drive;
  }
  EXPECT_TRUE(validate_settings(settings_with(cache, "m:")));
}

TEST_F(CacheRulesTest, cache_must_be_an_absolute_local_path_off_the_mount_drive) {
  const std::string cases[] = {
      R"(d:\cache)",  "cache", R"(D:cache)", R"(\\server\share\cache)", R"(\\?\C:\cache)", R"(\cache)",
      std::string(R"(C:\ca)") + '\0' + "che", "",
  };
  for (const auto& cache : cases) {
    EXPECT_EQ(validate_settings(settings_with(cache, "D:")), refused(outside_mounted_drive)) << cache;
  }
}

TEST_F(CacheRulesTest, valid_cache_is_created_and_keeps_no_probe) {
  const auto cache = folder_.host() / "a" / "b" / "cache";
  EXPECT_TRUE(validate_settings(settings_with(*win::windows_path(cache))));
  ASSERT_TRUE(std::filesystem::is_directory(cache));
  EXPECT_TRUE(std::filesystem::is_empty(cache));
}

TEST_F(CacheRulesTest, cache_that_links_into_the_mounted_drive_is_refused_after_it_was_created) {
  const auto mounted = add_drive('M', win::DriveType::fixed, "Velmora");
  std::filesystem::create_directories(mounted / "inside");
  const auto link = folder_.host() / "cache-link";
  std::filesystem::create_directory_symlink(mounted / "inside", link);
  EXPECT_EQ(validate_settings(settings_with(*win::windows_path(link / "cache"))), refused(local_fixed_only));
  EXPECT_TRUE(std::filesystem::is_directory(mounted / "inside" / "cache"));
}

TEST_F(CacheRulesTest, cache_on_a_drive_that_is_not_local_and_fixed_is_refused_after_it_was_created) {
  struct Case {
    char letter;
    win::DriveType type;
    std::string file_system;
  };
  const Case cases[] = {
      {'E', win::DriveType::removable, "vfat"},  {'N', win::DriveType::remote, "cifs"},
      {'D', win::DriveType::cdrom, "UDF"},       {'V', win::DriveType::fixed, "vELMORA"},
      {'F', win::DriveType::fixed, "FERROWIND"},
  };
  for (const auto& test : cases) {
    const auto root = add_drive(test.letter, test.type, test.file_system);
    const std::string cache = std::string{test.letter} + R"(:\cache)";
    EXPECT_EQ(validate_settings(settings_with(cache)), refused(local_fixed_only)) << test.letter;
    EXPECT_TRUE(std::filesystem::is_directory(root / "cache")) << test.letter;
  }
}

TEST_F(CacheRulesTest, cache_on_another_fixed_drive_is_accepted) {
  const auto root = add_drive('K', win::DriveType::fixed, "ext4");
  EXPECT_TRUE(validate_settings(settings_with(R"(K:\cache)")));
  EXPECT_TRUE(std::filesystem::is_empty(root / "cache"));
}

TEST_F(CacheRulesTest, cache_that_cannot_be_created_or_written_is_refused) {
  const auto file = folder_.host() / "a-file";
  touch(file);
  EXPECT_EQ(validate_settings(settings_with(*win::windows_path(file / "cache"))),
            refused("Could not create the cache directory."));
  // No file can be created in a process's own folder of the proc file system, not even by root.
  EXPECT_EQ(validate_settings(settings_with(R"(C:\proc\self)")),
            refused("The selected cache directory is not writable."));
}

// --- is_local_fixed_drive and list_local_drives ------------------------------------------------

TEST_F(CacheRulesTest, drives_list_only_local_fixed_disks_that_are_not_mount_volumes) {
  add_drive('D', win::DriveType::cdrom, "UDF");
  add_drive('M', win::DriveType::fixed, "Velmora");
  add_drive('N', win::DriveType::remote, "cifs");
  ASSERT_TRUE(win::save_drive_entry({'G', folder_.host() / "gone", win::DriveType::fixed, "ext4"}));

  const auto drives = list_local_drives();
  ASSERT_EQ(drives.size(), 1U);
  EXPECT_EQ(drives[0].path, R"(C:\)");
  EXPECT_GT(drives[0].available, 0U);

  add_drive('K', win::DriveType::fixed, "ext4");
  const auto with_k = list_local_drives();
  ASSERT_EQ(with_k.size(), 2U);
  EXPECT_EQ(with_k[1].path, R"(K:\)");
  EXPECT_TRUE(is_local_fixed_drive(R"(k:\)"));
  EXPECT_FALSE(is_local_fixed_drive(R"(M:\)"));
  EXPECT_FALSE(is_local_fixed_drive("K:"));
}

// --- has_recovery_files ---------------------------------------------------------------------

TEST_F(CacheRulesTest, recovery_files_are_entries_whose_extension_is_exactly_data) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool unsaved;
  };
  const Case cases[] = {
      {{"notes.data"}, {}, true},
      {{"a.b.data"}, {}, true},
      {{".data", "x.DATA", "a.data.", "data", "a.dat"}, {}, false},
      {{}, {"old.data"}, true},
      {{}, {"sub"}, false},
      {{}, {}, false},
  };
  int index = 0;
  for (const auto& test : cases) {
    const auto folder = folder_.host() / ("case-" + std::to_string(index++));
    std::filesystem::create_directories(folder);
    for (const auto& name : test.files) touch(folder / name);
    for (const auto& name : test.folders) std::filesystem::create_directories(folder / name);
    EXPECT_EQ(has_recovery_files(*win::windows_path(folder)), test.unsaved) << folder;
  }
}

TEST_F(CacheRulesTest, recovery_files_deeper_down_do_not_count_and_a_missing_folder_holds_none) {
  std::filesystem::create_directories(folder_.host() / "cache" / "sub");
  touch(folder_.host() / "cache" / "sub" / "deep.data");
  EXPECT_EQ(has_recovery_files(folder_.windows("cache")), false);
  EXPECT_EQ(has_recovery_files(folder_.windows("missing")), false);
}

TEST_F(CacheRulesTest, recovery_check_of_something_that_cannot_be_listed_fails) {
  touch(folder_.host() / "plain-file");
  EXPECT_EQ(has_recovery_files(folder_.windows("plain-file")), refused("Cannot inspect recovery files."));
}

// --- migrate_server_cache -------------------------------------------------------------------

class MigrateServerCache : public CacheRulesTest {
 protected:
  MigrateServerCache() { std::filesystem::create_directories(cache_); }

  std::expected<void, std::string> migrate(const Server& server = a_server()) const {
    return migrate_server_cache(*win::windows_path(cache_), server, server_suffix);
  }

  static Server a_server() { return Server{"srv-1", "Server", "oldname.servers.example", "", ""}; }

  std::filesystem::path cache_ = folder_.host() / "cache";
  std::filesystem::path old_ = cache_ / "oldname";
  std::filesystem::path new_ = cache_ / "srv-1";
};

TEST_F(MigrateServerCache, renames_the_folder_of_the_host_label_to_the_id) {
  std::filesystem::create_directories(old_);
  touch(old_ / "cached.bin");
  EXPECT_TRUE(migrate());
  EXPECT_FALSE(std::filesystem::exists(old_));
  EXPECT_TRUE(std::filesystem::exists(new_ / "cached.bin"));
}

TEST_F(MigrateServerCache, does_nothing_when_the_label_is_the_id_or_a_folder_is_missing_or_taken) {
  Server same = a_server();
  same.host = "srv-1.servers.example";
  std::filesystem::create_directories(new_);
  EXPECT_TRUE(migrate(same));

  EXPECT_TRUE(migrate());  // no old folder

  std::filesystem::create_directories(old_);
  touch(old_ / "old.bin");
  touch(new_ / "new.bin");
  EXPECT_TRUE(migrate());
  EXPECT_TRUE(std::filesystem::exists(old_ / "old.bin"));
  EXPECT_TRUE(std::filesystem::exists(new_ / "new.bin"));
}

TEST_F(MigrateServerCache, refuses_a_linked_or_ambiguous_old_folder_and_leaves_it) {
  const auto elsewhere = folder_.host() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, old_);
  EXPECT_EQ(migrate(), refused("The previous cache is linked or ambiguous. Choose another cache folder."));
  EXPECT_TRUE(std::filesystem::is_symlink(old_));
  EXPECT_FALSE(std::filesystem::exists(new_));

  std::filesystem::remove(old_);
  touch(old_);
  EXPECT_EQ(migrate(), refused("The previous cache is linked or ambiguous. Choose another cache folder."));
}

// A folder where another file system is mounted is linked, as a mounted folder is on Windows.
TEST_F(MigrateServerCache, refuses_an_old_folder_where_a_file_system_is_mounted_and_leaves_it) {
  const auto elsewhere = folder_.host() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  touch(elsewhere / "cached.bin");
  std::filesystem::create_directories(old_);
  auto mount = win::testing::TestMount::bind(elsewhere, old_);
  if (!mount) GTEST_SKIP() << mount.error();
  EXPECT_EQ(migrate(), refused("The previous cache is linked or ambiguous. Choose another cache folder."));
  EXPECT_TRUE(std::filesystem::exists(old_ / "cached.bin"));
  EXPECT_FALSE(std::filesystem::exists(new_));
}

TEST_F(MigrateServerCache, keeps_an_old_folder_with_unsaved_edits_and_names_it) {
  std::filesystem::create_directories(old_);
  touch(old_ / "x.data");
  EXPECT_EQ(migrate(), refused("Unsaved edits remain in the previous cache at " + *win::windows_path(old_) +
                               ". Recover them before reconnecting this server."));
  EXPECT_TRUE(std::filesystem::exists(old_ / "x.data"));
}

TEST_F(MigrateServerCache, refuses_a_server_whose_host_breaks_the_rules) {
  Server other = a_server();
  other.host = "oldname.elsewhere.example";
  EXPECT_EQ(migrate(other), refused("The account returned an invalid server hostname."));
  Server bad_id = a_server();
  bad_id.id = "..";
  EXPECT_EQ(migrate(bad_id), refused("The account returned an invalid server address."));
}

// A cache folder, a folder outside it, and for each round an earlier cache folder with a file in
// it and a link beside the folder outside that leads to that folder.
class MigrateServerCacheSwapRaceTest : public ::testing::Test {
 protected:
  struct Round {
    Server server;
    std::filesystem::path old_folder;
    std::filesystem::path link;
  };

  MigrateServerCacheSwapRaceTest() {
    std::filesystem::create_directories(cache_);
    std::filesystem::create_directories(target_);
    std::ofstream(target_ / "outside.bin") << "user data";
  }

  Round next_round(int round) const {
    const std::string old_name = "old" + std::to_string(round);
    Round next{{"srv-" + std::to_string(round), "Server", old_name + std::string(server_suffix), "", ""},
               cache_ / old_name,
               target_.parent_path() / ("link-" + old_name)};
    std::filesystem::create_directories(next.old_folder);
    std::ofstream(next.old_folder / "cached.bin") << "cached";
    std::filesystem::create_directory_symlink(target_, next.link);
    return next;
  }

  std::expected<void, std::string> migrate(const Server& server) const {
    return migrate_server_cache(*win::windows_path(cache_), server, server_suffix);
  }

  const TemporaryFolder folder_{win::testing::memory_backed_folder()};
  const std::filesystem::path cache_ = folder_.host() / "cache";
  const std::filesystem::path target_ = folder_.host() / "elsewhere" / "target";
};

// Another process that keeps exchanging the earlier cache folder with a link to a folder outside
// while the cache is migrated: whatever was inspected is what moves, so the per-server cache is
// never the link, and the folder it leads to is never adopted or changed. A migration that checks
// by path and then renames by path adopts the link within a few rounds.
TEST_F(MigrateServerCacheSwapRaceTest, an_earlier_cache_swapped_for_a_link_is_never_adopted) {
  constexpr int swap_rounds = 300;
  win::testing::EntrySwapper swapper;
  for (int round = 0; round < swap_rounds; ++round) {
    const Round next = next_round(round);
    swapper.swap(next.old_folder, next.link);

    const auto migrated = migrate(next.server);
    const std::filesystem::path adopted = cache_ / next.server.id;
    ASSERT_FALSE(std::filesystem::is_symlink(adopted)) << "the link became the cache in round " << round;
    if (migrated) {
      EXPECT_TRUE(std::filesystem::exists(adopted / "cached.bin")) << "round " << round;
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(adopted))) << "round " << round;
    }
    ASSERT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(target_), {}),
              std::vector<std::filesystem::path>{target_ / "outside.bin"})
        << "the folder outside changed in round " << round;
  }
  EXPECT_GT(swapper.exchanges(), static_cast<std::uint64_t>(swap_rounds)) << "the swapper raced the migration";
}

// As above, and whenever the earlier name is free the other process takes it again with a new
// folder, so that a link the rename moved cannot be put back. It does not stay as the per-server
// cache, where the next connect would find the new name taken and use it.
TEST_F(MigrateServerCacheSwapRaceTest, a_link_moved_by_the_rename_is_not_left_when_it_cannot_be_put_back) {
  constexpr int swap_rounds = 500;
  for (int round = 0; round < swap_rounds; ++round) {
    const Round next = next_round(round);
    std::atomic<bool> exchanged{false};
    std::jthread other([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (::renameat2(AT_FDCWD, next.old_folder.c_str(), AT_FDCWD, next.link.c_str(), RENAME_EXCHANGE) == 0) {
          exchanged = true;
        } else if (errno == ENOENT) {
          (void)::mkdir(next.old_folder.c_str(), 0700);
        }
      }
    });
    while (!exchanged) std::this_thread::yield();

    (void)migrate(next.server);
    other.request_stop();
    other.join();
    ASSERT_FALSE(std::filesystem::is_symlink(cache_ / next.server.id)) << "the link became the cache in round " << round;
    ASSERT_TRUE(std::filesystem::exists(target_ / "outside.bin")) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora::desktop
