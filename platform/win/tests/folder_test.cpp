#include "velmora/win/folder.hpp"

#include <algorithm>
#include <expected>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::win {
namespace {

namespace fs = std::filesystem;
using testing::ExclusiveHolder;
using testing::make_file_link;
using testing::make_folder_link;
using testing::no_links_here;
using testing::TemporaryFolder;


#ifdef _WIN32
// A junction is a mounted folder's reparse point (IO_REPARSE_TAG_MOUNT_POINT).
struct MountedFolder {};
std::expected<MountedFolder, std::string> mount_folder(const fs::path& source, const fs::path& target) {
  if (!testing::make_junction(target, source)) return std::unexpected(std::string(no_links_here));
  return MountedFolder{};
}
#else
std::expected<testing::TestMount, std::string> mount_folder(const fs::path& source, const fs::path& target) {
  return testing::TestMount::bind(source, target);
}
#endif

class FolderTest : public ::testing::Test {
 protected:
  void make_file(const std::string& name, const std::string& content = "x") const {
    fs::create_directories((folder_.host() / name).parent_path());
    std::ofstream(folder_.host() / name) << content;
  }
  [[nodiscard]] fs::path host(const std::string& name) const { return folder_.host() / name; }
  [[nodiscard]] std::string path(const std::string& name) const { return folder_.windows(name); }

  [[nodiscard]] Folder open(const std::string& name) const {
    auto folder = Folder::open(path(name));
    if (!folder) throw std::runtime_error("cannot open " + name);
    return std::move(*folder);
  }

  TemporaryFolder folder_;
};

struct OpenCase {
  std::string_view name;
  // Makes the entry, or answers false where this system cannot make it.
  bool (*arrange)(const fs::path& entry, const fs::path& beside);
  std::uint32_t error;  // 0: opens
};

class FolderOpenTest : public FolderTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FolderOpenTest, only_a_plain_folder_opens) {
  if (!GetParam().arrange(host("entry"), host("beside"))) GTEST_SKIP() << no_links_here;
  auto opened = Folder::open(path("entry"));
  if (GetParam().error == 0) {
    EXPECT_TRUE(opened);
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FolderOpenTest,
    ::testing::Values(
        OpenCase{"plain_folder", [](const fs::path& entry, const fs::path&) { return fs::create_directories(entry); }, 0},
        OpenCase{"file",
                 [](const fs::path& entry, const fs::path&) { return static_cast<bool>(std::ofstream(entry) << "x"); },
                 error_code::directory_invalid},
        OpenCase{"link_to_a_folder",
                 [](const fs::path& entry, const fs::path& beside) {
                   fs::create_directories(beside);
                   return make_folder_link(entry, beside);
                 },
                 error_code::directory_invalid},
        OpenCase{"dangling_link",
                 [](const fs::path& entry, const fs::path& beside) { return make_folder_link(entry, beside); },
                 error_code::directory_invalid},
        OpenCase{"missing", [](const fs::path&, const fs::path&) { return true; }, error_code::file_not_found}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Another process moves the folder away and puts a link to another folder in its place (where no
// link can be made, the other folder itself): work by the handle goes on in the folder that was
// opened and never reaches the other one.
TEST_F(FolderTest, work_by_handle_stays_in_the_opened_folder_when_its_name_is_taken_by_a_link) {
#ifdef _WIN32
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine 8.0 reaches a folder handle's entries by the name it was opened under, not by the handle";
  }
#endif
  make_file(R"(session/.active)");
  fs::create_directories(host("session") / "cache");
  make_file(R"(elsewhere/.active)", "user data");
  fs::create_directories(host("elsewhere") / "cache");
  const Folder session = open("session");
  fs::rename(host("session"), host("moved"));
  if (!make_folder_link(host("session"), host("elsewhere"))) fs::rename(host("elsewhere"), host("session"));

  auto entries = session.list();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2U);
  ASSERT_TRUE(session.open_exclusive(".active"));
  EXPECT_TRUE(session.delete_file(".active"));
  EXPECT_TRUE(session.remove_empty_folder("cache"));
  EXPECT_FALSE(fs::exists(host("moved") / ".active"));
  EXPECT_FALSE(fs::exists(host("moved") / "cache"));
  EXPECT_TRUE(fs::exists(host("session") / ".active"));
  EXPECT_TRUE(fs::exists(host("session") / "cache"));

  auto canonical = session.canonical_path();
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, canonical_path(path("moved"))) << "where the path form finds the moved folder";
}

TEST_F(FolderTest, a_held_folder_lies_in_its_parent_until_it_is_moved_out) {
  fs::create_directories(host("root") / "session");
  fs::create_directories(host("outside"));
  const Folder root = open("root");
  const Folder session = root.open_folder("session").value();

  EXPECT_EQ(session.lies_in(root), true);
  EXPECT_EQ(session.lies_in(open("outside")), false);
  EXPECT_EQ(root.lies_in(session), false);
#ifdef _WIN32
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine 8.0 keeps a folder handle's path as it was opened, not where the folder went";
  }
#endif
  fs::rename(host("root") / "session", host("outside") / "session");
  EXPECT_EQ(session.lies_in(root), false);
}

// Held without delete sharing, the folders the clean-ups work in cannot be moved away by another
// process while they are held; once let go they can.
TEST_F(FolderTest, another_process_cannot_move_a_held_folder) {
#ifndef _WIN32
  GTEST_SKIP() << "Linux has no share modes: a held folder can always be moved, so the clean-ups look where it "
                  "lies before each removal";
#else
  fs::create_directories(host("root") / "session" / "cache");
  {
    const Folder root = open("root");
    const Folder session = root.open_folder("session").value();
    const Folder cache = session.open_folder("cache").value();
    for (const char* held : {"root", R"(root\session)", R"(root\session\cache)"}) {
      EXPECT_EQ(testing::move_in_another_process(path(held), path("moved")), error_code::sharing_violation) << held;
    }
  }
  EXPECT_EQ(testing::move_in_another_process(path(R"(root\session)"), path("moved")), 0U) << "let go, it moves";
#endif
}

// Held without delete sharing on Windows, a folder can be removed through its parent only once it
// is let go; here nothing stops it earlier.
TEST_F(FolderTest, a_held_folder_is_removed_through_its_parent_once_it_is_let_go) {
  fs::create_directories(host("root") / "session");
  const Folder root = open("root");
  {
    const Folder session = root.open_folder("session").value();
#ifdef _WIN32
    EXPECT_EQ(root.remove_empty_folder("session").error().code, error_code::sharing_violation);
    EXPECT_TRUE(fs::exists(host("root") / "session"));
#endif
  }
  EXPECT_TRUE(root.remove_empty_folder("session"));
  EXPECT_FALSE(fs::exists(host("root") / "session"));
}

// The parent is found by the held folder's path as it is, whatever a Win32 path would make of
// it: a trailing dot or space stays, and no length limit applies.
struct ParentPathCase {
  std::string_view name;
  std::string parent;
  std::string_view wine_gap;  // why Wine cannot show the row; empty where it can
};

class ParentPathTest : public FolderTest, public ::testing::WithParamInterface<ParentPathCase> {};

TEST_P(ParentPathTest, a_held_folder_lies_in_a_parent_whose_path_win32_would_change) {
#ifdef _WIN32
  if (!GetParam().wine_gap.empty() && testing::running_under_wine()) GTEST_SKIP() << GetParam().wine_gap;
#endif
  const std::string verbatim = R"(\\?\)" + path(GetParam().parent);
  ASSERT_TRUE(create_folders(join_path(verbatim, "session"))) << verbatim;
  {
    const Folder above = Folder::open(verbatim).value();
    const Folder session = above.open_folder("session").value();
    EXPECT_EQ(session.lies_in(above), true);
  }
  // Removed in the same form, which the test folder's own removal does not use: "session", then
  // each folder of the parent.
  const auto created = std::ranges::count(GetParam().parent, '\\') + 2;
  std::string folder = join_path(verbatim, "session");
  for (auto removed = 0; removed < created; ++removed, folder = parent_path(folder).value_or("")) {
    EXPECT_TRUE(remove_empty_folder(folder)) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parents, ParentPathTest,
    ::testing::Values(
        ParentPathCase{"trailing_space", "parent ", {}},
        ParentPathCase{"trailing_dot", "parent.",
                       "Wine 8.0's GetFinalPathNameByHandleW drops a trailing dot from the names it gives"},
        ParentPathCase{"longer_than_max_path",
                       std::string(R"(deep\)") + std::string(100, 'a') + R"(\)" + std::string(100, 'b') + R"(\)" +
                           std::string(100, 'c'),
                       "Wine 8.0's GetFinalPathNameByHandleW answers 234 for a path longer than MAX_PATH"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(FolderTest, a_link_in_place_of_a_child_is_never_followed) {
  make_file(R"(outside/notes.txt)", "user data");
  fs::create_directories(host("outside") / "empty");
  fs::create_directories(host("session"));
  if (!make_file_link(host("session") / "linked-file", host("outside") / "notes.txt") ||
      !make_folder_link(host("session") / "linked-folder", host("outside") / "empty")) {
    GTEST_SKIP() << no_links_here;
  }
  const Folder session = open("session");

  auto info = session.entry_info("linked-folder");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->reparse_point);
#ifdef _WIN32
  EXPECT_TRUE(info->directory) << "a link made for a folder carries the directory attribute";
#endif
  auto opened = session.open_exclusive("linked-file");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().in_use());
  EXPECT_FALSE(session.read_file("linked-file"));
  EXPECT_EQ(session.open_folder("linked-folder").error().code, error_code::directory_invalid);
  EXPECT_EQ(session.remove_empty_folder("linked-folder").error().code, error_code::directory_invalid);
  EXPECT_TRUE(session.entry_info("linked-folder")->reparse_point) << "the link stays";
  EXPECT_TRUE(session.delete_file("linked-file"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(host("session") / "linked-file"))) << "the link itself goes";

  EXPECT_TRUE(fs::exists(host("outside") / "notes.txt"));
  EXPECT_TRUE(fs::exists(host("outside") / "empty"));
}

TEST_F(FolderTest, a_mounted_child_folder_is_a_reparse_point_that_is_neither_entered_nor_removed) {
  fs::create_directories(host("source"));
  fs::create_directories(host("session") / "files");
  auto mount = mount_folder(host("source"), host("session") / "files");
  if (!mount) GTEST_SKIP() << mount.error();
  const Folder session = open("session");

  auto info = session.entry_info("files");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->reparse_point);
  EXPECT_TRUE(info->name_surrogate);
  EXPECT_EQ(session.open_folder("files").error().code, error_code::directory_invalid);
  EXPECT_EQ(Folder::open(path(R"(session\files)")).error().code, error_code::directory_invalid);
  EXPECT_EQ(session.remove_empty_folder("files").error().code, error_code::directory_invalid);
  EXPECT_TRUE(fs::is_directory(host("source")));
}

// A listing longer than one answer of the system is read whole, each entry as the path form
// reports it.
TEST_F(FolderTest, the_listing_by_handle_is_the_listing_by_path_however_long) {
  constexpr int file_count = 1000;
  const std::string long_name(40, 'n');
  make_file(R"(session/notes.txt)", "12345");
  for (int index = 0; index < file_count; ++index) std::ofstream(host("session") / (long_name + std::to_string(index)));
  fs::create_directories(host("session") / "cache");
  const Folder session = open("session");

  auto by_handle = session.list();
  auto by_path = list_folder(path("session"));
  ASSERT_TRUE(by_handle);
  ASSERT_TRUE(by_path);
  const auto summary = [](std::vector<FolderEntry> entries) {
    std::vector<std::tuple<std::string, bool, bool, std::uint64_t>> rows;
    for (const auto& entry : entries) {
      rows.emplace_back(entry.name, entry.info.directory, entry.info.reparse_point, entry.info.size);
    }
    std::ranges::sort(rows);
    return rows;
  };
  EXPECT_EQ(by_handle->size(), file_count + 2U);
  EXPECT_EQ(summary(*by_handle), summary(*by_path));
}

// Only one entry's own name is taken; nothing a name with separators or dots would reach is touched.
TEST_F(FolderTest, a_name_that_is_not_one_entry_is_refused) {
  make_file(R"(session/sub/file)");
  make_file("file");
  fs::create_directories(host("session") / "sub" / "empty");
  const Folder session = open("session");
  for (const char* name : {"", ".", "..", "sub/file", R"(sub\file)", "../file", "sub/empty"}) {
    EXPECT_EQ(session.entry_info(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.open_folder(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.open_exclusive(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.delete_file(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.remove_empty_folder(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.create_folder(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.create_new(name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.copy_file(path("file"), name).error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.rename_entry(name, "renamed").error().code, error_code::invalid_name) << name;
    EXPECT_EQ(session.rename_entry("sub", name).error().code, error_code::invalid_name) << name;
  }
  EXPECT_TRUE(fs::exists(host("session") / "sub" / "file"));
  EXPECT_TRUE(fs::exists(host("session") / "sub" / "empty"));
  EXPECT_TRUE(fs::exists(host("file")));
}

TEST_F(FolderTest, removals_by_handle_answer_as_the_path_forms_do) {
  make_file(R"(session/.active)");
  make_file(R"(session/files/report.docx)");
  const Folder session = open("session");
  {
    ExclusiveHolder program(path(R"(session\.active)"));
    EXPECT_TRUE(session.open_exclusive(".active").error().in_use());
    EXPECT_EQ(session.delete_file(".active").error().code, error_code::sharing_violation);
    EXPECT_TRUE(fs::exists(host("session") / ".active"));
  }
  EXPECT_EQ(session.remove_empty_folder("files").error().code, error_code::dir_not_empty);
  EXPECT_EQ(session.remove_empty_folder(".active").error().code, error_code::directory_invalid);
  EXPECT_EQ(session.delete_file("files").error().code, error_code::access_denied);
  EXPECT_EQ(session.read_file("files").error().code, error_code::access_denied);
  EXPECT_TRUE(session.entry_info("missing").error().not_found());
  EXPECT_TRUE(session.open_exclusive("missing").error().not_found());
  EXPECT_TRUE(session.read_file("missing").error().not_found());
  EXPECT_TRUE(session.delete_file(".active"));
  EXPECT_FALSE(fs::exists(host("session") / ".active"));
}

std::string read_bytes(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST_F(FolderTest, a_new_child_folder_is_held_and_new_files_are_made_in_it_by_handle) {
  // More than one read of the copy, in bytes that show a misplaced chunk.
  std::string helper;
  for (int index = 0; helper.size() < 200'000; ++index) helper += std::to_string(index) + ' ';
  make_file(R"(app/swapwright.exe)", helper);
  fs::create_directories(host("root"));
  const Folder root = open("root");
#ifndef _WIN32
  const testing::ScopedUmask umask(022);
  fs::permissions(host("app") / "swapwright.exe", fs::perms(0750));
#endif

  auto update = root.create_folder("update");
  ASSERT_TRUE(update);
  {
    auto package = update->create_new("package.exe");
    ASSERT_TRUE(package);
    ASSERT_TRUE(package->write_all("installer"));
  }
  ASSERT_TRUE(update->copy_file(path(R"(app\swapwright.exe)"), "swapwright.exe"));

  EXPECT_EQ(read_bytes(host("root") / "update" / "package.exe"), "installer");
  EXPECT_TRUE(read_bytes(host("root") / "update" / "swapwright.exe") == helper) << "the copy differs";
  EXPECT_EQ(update->read_file("package.exe"), "installer");
  EXPECT_TRUE(update->read_file("swapwright.exe") == helper) << "read back by handle, it differs";
  EXPECT_EQ(update->read_file("swapwright.exe", helper.size() - 1).error().code, error_code::file_too_large);
  EXPECT_EQ(update->identity(), root.open_folder("update")->identity());
  EXPECT_NE(update->identity(), root.identity());
#ifndef _WIN32
  EXPECT_EQ(testing::mode_of(host("root") / "update" / "package.exe") & 0777, 0755U) << "a program, as create_new";
  EXPECT_EQ(testing::mode_of(host("root") / "update" / "swapwright.exe") & 0777, 0750U) << "the source's";
#endif
}

struct TakenCase {
  std::string_view name;
  // Puts something at entry, or answers false where this system cannot make it; outside is a
  // file outside the folder holding "user data".
  bool (*arrange)(const fs::path& entry, const fs::path& outside);
};

class FolderTakenNameTest : public FolderTest, public ::testing::WithParamInterface<TakenCase> {};

// Whatever has the name stays as it is, and nothing it leads to is written.
TEST_P(FolderTakenNameTest, creating_under_a_taken_name_fails_and_changes_nothing) {
  make_file(R"(outside/notes.txt)", "user data");
  make_file(R"(app/swapwright.exe)", "helper");
  fs::create_directories(host("root"));
  const std::vector<fs::path> entries = {host("root") / "package.exe", host("root") / "swapwright.exe",
                                         host("root") / "update"};
  for (const auto& entry : entries) {
    if (!GetParam().arrange(entry, host("outside") / "notes.txt")) GTEST_SKIP() << no_links_here;
  }
  const auto type_of = [](const fs::path& entry) { return fs::symlink_status(entry).type(); };
  std::vector<fs::file_type> types;
  std::ranges::transform(entries, std::back_inserter(types), type_of);
  const Folder root = open("root");

  EXPECT_EQ(root.create_new("package.exe").error().code, error_code::file_exists);
  EXPECT_EQ(root.copy_file(path(R"(app\swapwright.exe)"), "swapwright.exe").error().code, error_code::file_exists);
  EXPECT_EQ(root.create_folder("update").error().code, error_code::already_exists);

  EXPECT_EQ(read_bytes(host("outside") / "notes.txt"), "user data");
  for (std::size_t index = 0; index < entries.size(); ++index) {
    EXPECT_EQ(type_of(entries[index]), types[index]) << entries[index];
    if (fs::is_regular_file(entries[index])) {
      EXPECT_EQ(read_bytes(entries[index]), "user data") << entries[index];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FolderTakenNameTest,
    ::testing::Values(
        TakenCase{"file",
                  [](const fs::path& entry, const fs::path&) {
                    return static_cast<bool>(std::ofstream(entry) << "user data");
                  }},
        TakenCase{"folder", [](const fs::path& entry, const fs::path&) { return fs::create_directory(entry); }},
        TakenCase{"hard_link_to_a_file_outside",
                  [](const fs::path& entry, const fs::path& outside) {
                    fs::create_hard_link(outside, entry);
                    return true;
                  }},
        TakenCase{"link_to_a_file_outside",
                  [](const fs::path& entry, const fs::path& outside) { return make_file_link(entry, outside); }},
        TakenCase{"dangling_link",
                  [](const fs::path& entry, const fs::path& outside) {
                    return make_file_link(entry, outside.parent_path() / "missing");
                  }},
        TakenCase{"link_to_a_folder_outside",
                  [](const fs::path& entry, const fs::path& outside) {
                    return make_folder_link(entry, outside.parent_path());
                  }}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(FolderTest, only_a_file_is_copied_and_nothing_is_created_for_anything_else) {
  fs::create_directories(host("root"));
  fs::create_directories(host("app") / "folder");
  const Folder root = open("root");
  EXPECT_TRUE(root.copy_file(path(R"(app\missing.dll)"), "missing.dll").error().not_found());
  EXPECT_EQ(root.copy_file(path(R"(app\folder)"), "folder").error().code, error_code::access_denied);
#ifndef _WIN32
  testing::make_socket_file(host("app") / "socket");
  EXPECT_EQ(root.copy_file(path(R"(app\socket)"), "socket").error().code, error_code::access_denied);
#endif
  EXPECT_TRUE(fs::is_empty(host("root")));
}

TEST_F(FolderTest, an_entry_is_renamed_only_onto_a_free_name) {
  make_file(R"(cache/old/cached.bin)");
  make_file(R"(cache/taken-file)");
  fs::create_directories(host("cache") / "taken-folder");
  const Folder cache = open("cache");
  const auto inspected = cache.open_folder("old")->identity();

  EXPECT_EQ(cache.rename_entry("old", "taken-file").error().code, error_code::already_exists);
  EXPECT_EQ(cache.rename_entry("old", "taken-folder").error().code, error_code::already_exists);
  EXPECT_TRUE(cache.rename_entry("missing", "other").error().not_found());
  EXPECT_TRUE(fs::exists(host("cache") / "old" / "cached.bin"));
  EXPECT_TRUE(fs::is_regular_file(host("cache") / "taken-file"));
  EXPECT_TRUE(fs::is_empty(host("cache") / "taken-folder"));

  ASSERT_TRUE(cache.rename_entry("old", "new"));
  EXPECT_EQ(cache.open_folder("new")->identity(), inspected);
  EXPECT_TRUE(fs::exists(host("cache") / "new" / "cached.bin"));
  EXPECT_FALSE(fs::exists(host("cache") / "old"));
}

TEST_F(FolderTest, a_link_is_renamed_itself_and_what_it_leads_to_stays) {
  make_file(R"(outside/notes.txt)", "user data");
  fs::create_directories(host("cache"));
  if (!make_folder_link(host("cache") / "old", host("outside"))) GTEST_SKIP() << no_links_here;
  const Folder cache = open("cache");

  ASSERT_TRUE(cache.rename_entry("old", "new"));
  EXPECT_TRUE(cache.entry_info("new")->reparse_point);
  EXPECT_EQ(cache.open_folder("new").error().code, error_code::directory_invalid);
  EXPECT_EQ(read_bytes(host("outside") / "notes.txt"), "user data");
}

TEST_F(FolderTest, a_folder_opened_through_links_is_the_folder_they_lead_to) {
  make_file(R"(target/notes.txt)");
  make_file("file");
  const auto target = open("target").identity();
  ASSERT_TRUE(target);
  EXPECT_EQ(Folder::open_resolved(path("target"))->identity(), target);
  EXPECT_EQ(Folder::open_resolved(path("file")).error().code, error_code::directory_invalid);
  EXPECT_TRUE(Folder::open_resolved(path("missing")).error().not_found());

  if (!make_folder_link(host("link"), host("target"))) GTEST_SKIP() << no_links_here;
  auto through = Folder::open_resolved(path("link"));
  ASSERT_TRUE(through);
  EXPECT_EQ(through->identity(), target);
  EXPECT_EQ(Folder::open(path("link")).error().code, error_code::directory_invalid) << "where open refuses it";
}

}  // namespace
}  // namespace velmora::win
