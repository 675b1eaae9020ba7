#include "velmora/win/files.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_system_recorder.hpp"
#include "velmora/win/drive_table.hpp"
#endif

#include "test_support.hpp"
#include "velmora/win/folder.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::win {
namespace {

using testing::ExclusiveHolder;
using testing::no_links_here;
using testing::TemporaryFolder;
#ifndef _WIN32
using testing::mode_of;
using testing::ScopedUmask;
#endif


class FilesTest : public ::testing::Test {
 protected:
  void make_file(const std::string& name, const std::string& content = "x") const {
    std::filesystem::create_directories((folder_.host() / name).parent_path());
    std::ofstream(folder_.host() / name, std::ios::binary) << content;
  }
  [[nodiscard]] std::string path(const std::string& name) const { return folder_.windows(name); }

  [[nodiscard]] bool make_folder_link(const std::string& link, const std::filesystem::path& target) const {
    return testing::make_folder_link(folder_.host() / link, target);
  }

  TemporaryFolder folder_;
};

TEST_F(FilesTest, link_info_describes_a_link_and_file_info_its_target) {
  make_file("file.txt", "12345");
  auto file = link_info(path("file.txt"));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->directory);
  EXPECT_FALSE(file->reparse_point);
  EXPECT_EQ(file->size, 5U);
  auto age = std::chrono::system_clock::now() - file->last_write;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));

  auto missing = file_info(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  std::filesystem::create_directories(folder_.host() / "target");
  if (!make_folder_link("link", folder_.host() / "target")) GTEST_SKIP() << no_links_here;
  auto link = link_info(path("link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->reparse_point);
  EXPECT_TRUE(link->name_surrogate);
#ifdef _WIN32
  EXPECT_TRUE(link->directory) << "a link made for a folder carries the directory attribute";
#else
  EXPECT_FALSE(link->directory) << "a link is never followed to learn what it points at";
#endif

  auto followed = file_info(path("link"));
  ASSERT_TRUE(followed);
  EXPECT_FALSE(followed->reparse_point);
  EXPECT_TRUE(followed->directory);
}

#ifndef _WIN32
// A folder where another file system is mounted is a name-surrogate reparse point, as a mounted
// folder or a junction is on Windows; what lies in it, and the folder a bind mount shows, are not.
// Linux alone mounts for one test; the Windows side shows a junction below.
struct MountedFolderCase {
  std::string_view name;
  bool bind;  // a bind mount of a folder beside it; otherwise a memory file system
};

class MountedFolderTest : public FilesTest, public ::testing::WithParamInterface<MountedFolderCase> {};

TEST_P(MountedFolderTest, a_mounted_folder_is_a_name_surrogate_reparse_point_and_what_it_holds_is_not) {
  std::filesystem::create_directories(folder_.host() / "source" / "inner");
  std::filesystem::create_directories(folder_.host() / "mounted");
  auto mount = GetParam().bind ? testing::TestMount::bind(folder_.host() / "source", folder_.host() / "mounted")
                               : testing::TestMount::memory(folder_.host() / "mounted");
  if (!mount) GTEST_SKIP() << mount.error();
  std::filesystem::create_directories(folder_.host() / "mounted" / "inner");

  auto own = link_info(path("mounted"));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->reparse_point);
  EXPECT_TRUE(own->name_surrogate);
  EXPECT_TRUE(own->directory);

  auto entries = list_folder(path(""));
  ASSERT_TRUE(entries);
  auto listed = std::ranges::find(*entries, "mounted", &FolderEntry::name);
  ASSERT_NE(listed, entries->end());
  EXPECT_TRUE(listed->info.reparse_point);
  EXPECT_TRUE(listed->info.name_surrogate);

  auto followed = file_info(path("mounted"));
  ASSERT_TRUE(followed);
  EXPECT_FALSE(followed->reparse_point) << "followed, it is the mounted file system's own folder";
  for (const char* plain : {R"(mounted\inner)", "source"}) {
    auto info = link_info(path(plain));
    ASSERT_TRUE(info) << plain;
    EXPECT_FALSE(info->reparse_point) << plain;
  }
  EXPECT_FALSE(link_info(R"(C:\)")->reparse_point) << "the root of everything is a drive's root, not a mounted folder";
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountedFolderTest,
                         ::testing::Values(MountedFolderCase{"bind_mount", true},
                                           MountedFolderCase{"memory_file_system", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A file system whose daemon never answers, mounted at a folder and at a file, with links into
// it: each is described, listed and refused at once, and nothing behind it is asked. A link is
// never followed to learn whether it points at a folder.
TEST_F(FilesTest, a_mount_that_never_answers_and_links_into_it_are_known_without_asking_it) {
  const std::filesystem::path root = folder_.host() / "root";
  std::filesystem::create_directories(root / "mounted");
  make_file(R"(root/marker)");
  auto mounted = testing::TestMount::unanswered(root / "mounted");
  if (!mounted) GTEST_SKIP() << mounted.error();
  auto marker = testing::TestMount::unanswered(root / "marker");
  if (!marker) GTEST_SKIP() << marker.error();
  std::filesystem::create_directory_symlink(root / "mounted", root / "into-the-mount");
  std::filesystem::create_directory_symlink(root / "mounted" / "inner", root / "into-what-it-holds");

  const auto look_at_everything = [&] {
    for (const char* name : {"mounted", "marker", "into-the-mount", "into-what-it-holds"}) {
      auto info = link_info(path(std::string(R"(root\)") + name));
      ASSERT_TRUE(info) << name;
      EXPECT_TRUE(info->reparse_point && info->name_surrogate) << name;
    }
    auto entries = list_folder(path("root"));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 4U);
    for (const auto& entry : *entries) EXPECT_TRUE(entry.info.reparse_point) << entry.name;

    auto opened = Folder::open(path("root"));
    ASSERT_TRUE(opened);
    for (const char* name : {"mounted", "into-the-mount"}) {
      EXPECT_EQ(opened->open_folder(name).error().code, error_code::directory_invalid) << name;
      EXPECT_EQ(opened->remove_empty_folder(name).error().code, error_code::directory_invalid) << name;
    }
    // A file where a file system is mounted is no file to hold or read, and deleting it asks nothing.
    EXPECT_EQ(opened->open_exclusive("marker").error().code, error_code::access_denied);
    EXPECT_EQ(opened->read_file("marker").error().code, error_code::access_denied);
    EXPECT_FALSE(opened->delete_file("marker"));
    EXPECT_EQ(Folder::open(path(R"(root\mounted)")).error().code, error_code::directory_invalid);
  };
  EXPECT_TRUE(testing::ends_within(look_at_everything, {&*mounted, &*marker})) << "it waited for the file system";
}
#endif

// A character beyond U+FFFF has one form here: its UTF-16 pair written as two encoded surrogates
// names no file, on Windows not even a missing one, and so never the file the real form names.
TEST_F(FilesTest, a_surrogate_pair_written_as_two_encoded_surrogates_names_no_file) {
  const std::string_view character = "\xF0\x90\x80\x80";  // U+10000
  const std::string_view as_two_surrogates = "\xED\xA0\x80\xED\xB0\x80";
  ASSERT_TRUE(write_file(path(std::string(character) + ".txt"), "x"));
  ASSERT_TRUE(link_info(path(std::string(character) + ".txt")));

  auto other_form = link_info(path(std::string(as_two_surrogates) + ".txt"));
  ASSERT_FALSE(other_form);
#ifdef _WIN32
  EXPECT_EQ(other_form.error().code, error_code::invalid_name);
#else
  EXPECT_TRUE(other_form.error().not_found()) << "here a name is its bytes";
#endif
}

TEST_F(FilesTest, written_bytes_read_back_whole) {
  std::string bytes(200000, '\0');
  for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<char>(index * 7);
  auto file = create_or_truncate(path("data.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(bytes));
  ASSERT_TRUE(file->flush());
  EXPECT_EQ(read_file(path("data.bin")), bytes);

  ASSERT_TRUE(write_file(path("data.bin"), "short"));
  EXPECT_EQ(read_file(path("data.bin")), "short") << "the file is truncated";
}

#ifndef _WIN32
// A downloaded installer written as package.exe must start as it would on Windows.
TEST_F(FilesTest, a_new_file_named_as_a_program_may_be_started_and_others_may_not) {
  ASSERT_TRUE(write_file(path("package.exe"), "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(write_file(path("SETUP.EXE"), "x"));
  ASSERT_TRUE(write_file(path("package.exe.txt"), "x"));
  EXPECT_EQ(::access((folder_.host() / "package.exe").c_str(), X_OK), 0);
  EXPECT_EQ(::access((folder_.host() / "SETUP.EXE").c_str(), X_OK), 0);
  EXPECT_NE(::access((folder_.host() / "package.exe.txt").c_str(), X_OK), 0);
}
#endif

TEST_F(FilesTest, reading_or_writing_a_folder_is_access_denied) {
  std::filesystem::create_directories(folder_.host() / "settings.json");
  EXPECT_EQ(read_file(path("settings.json")).error().code, error_code::access_denied);
  EXPECT_EQ(create_or_truncate(path("settings.json")).error().code, error_code::access_denied);
  EXPECT_EQ(delete_file(path("settings.json")).error().code, error_code::access_denied);
}

// Reading must neither block on a pipe nor go on without end on a device.
TEST_F(FilesTest, only_regular_files_are_read) {
  std::filesystem::create_directories(folder_.host() / "folder");
#ifdef _WIN32
  const std::string sources[] = {R"(\\.\NUL)", path("folder")};
#else
  ASSERT_EQ(::mkfifo((folder_.host() / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder_.host() / "zeros");
  const std::string sources[] = {path("pipe"), path("zeros"), path("folder")};
#endif
  for (const std::string& name : sources) {
    auto read = read_file(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().code, error_code::access_denied) << name;
  }
}

TEST_F(FilesTest, a_file_over_the_read_limit_is_refused_and_one_at_it_is_read_whole) {
  make_file("ten", "0123456789");
  EXPECT_EQ(read_file(path("ten"), 10), "0123456789");
  EXPECT_EQ(read_file(path("ten"), 9).error().code, error_code::file_too_large);

  // Sparse: refused by its size before a byte is read.
  make_file("huge", "");
  std::filesystem::resize_file(folder_.host() / "huge", default_read_limit + 1);
  EXPECT_EQ(read_file(path("huge")).error().code, error_code::file_too_large);

#ifndef _WIN32
  // A file whose size says nothing (the system's own files) is refused by what it holds.
  EXPECT_EQ(read_file(R"(C:\proc\self\maps)", 16).error().code, error_code::file_too_large);
#endif
}

#ifdef _WIN32
// Who besides the current user may open the path: the security identifiers its access list lets
// in, less the current user's own and the system's (Wine turns a list into permission bits and
// back, so that the system's account stands beside the owner there).
std::vector<std::wstring> others_allowed(const std::filesystem::path& path) {
  constexpr std::wstring_view local_system = L"S-1-5-18";
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot read the access list");
  }
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<std::uint8_t> user(256);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  ::CloseHandle(token);
  PSID current_user = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  std::vector<std::wstring> others;
  bool user_allowed = false;
  for (DWORD index = 0; list != nullptr && index < list->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(list, index, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    PSID allowed = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(allowed, &text);
    if (::EqualSid(allowed, current_user)) {
      user_allowed = true;
    } else if (text != local_system) {
      others.emplace_back(text);
    }
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  if (!user_allowed) others.emplace_back(L"(not the current user)");
  return others;
}

TEST_F(FilesTest, an_owner_only_file_is_the_current_users_alone_and_replaces_what_had_its_name) {
  make_file("stale.next", "stale");
  for (const char* name : {"new.next", "stale.next"}) {
    {
      auto file = create_or_truncate(path(name), Access::owner_only);
      ASSERT_TRUE(file) << name;
      ASSERT_TRUE(file->write_all("secret"));
    }
    EXPECT_EQ(others_allowed(folder_.host() / name), std::vector<std::wstring>{}) << name;
    EXPECT_EQ(read_file(path(name)), "secret") << name;
  }
  ASSERT_TRUE(create_or_truncate(path("plain"), Access::shared));
  EXPECT_NE(others_allowed(folder_.host() / "plain"), std::vector<std::wstring>{})
      << "shared files take what the folder passes on";
}

TEST_F(FilesTest, an_owner_only_folder_is_created_private_and_an_existing_one_is_left_as_it_is) {
  ASSERT_TRUE(create_folders(path(R"(parent\data)"), Access::owner_only));
  EXPECT_EQ(others_allowed(folder_.host() / "parent" / "data"), std::vector<std::wstring>{});
  EXPECT_NE(others_allowed(folder_.host() / "parent"), std::vector<std::wstring>{})
      << "parents are made as shared folders";

  std::filesystem::create_directory(folder_.host() / "existing");
  const auto before = others_allowed(folder_.host() / "existing");
  ASSERT_TRUE(create_folders(path("existing"), Access::owner_only));
  EXPECT_EQ(others_allowed(folder_.host() / "existing"), before);

  make_file("plain");
  EXPECT_EQ(create_folders(path("plain"), Access::owner_only).error().code, error_code::already_exists);
}
#else
TEST_F(FilesTest, an_owner_only_file_is_private_from_its_creation_and_replaces_what_had_its_name) {
  ScopedUmask no_mask(0);
  make_file("stale.next", "stale");
  const int earlier_reader = ::open((folder_.host() / "stale.next").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(earlier_reader, 0);
  make_file("elsewhere", "kept");
  std::filesystem::create_symlink(folder_.host() / "elsewhere", folder_.host() / "linked.next");

  for (const char* name : {"new.next", "stale.next", "linked.next"}) {
    auto file = create_or_truncate(path(name), Access::owner_only);
    ASSERT_TRUE(file) << name;
    ASSERT_TRUE(file->write_all("secret"));
    EXPECT_EQ(mode_of(folder_.host() / name), 0600U) << name;
    EXPECT_EQ(read_file(path(name)), "secret") << name;
  }
  char seen[16] = {};
  EXPECT_EQ(::read(earlier_reader, seen, sizeof seen), 5) << "the earlier reader still has the old file only";
  EXPECT_EQ(std::string(seen), "stale");
  ::close(earlier_reader);
  EXPECT_EQ(read_file(path("elsewhere")), "kept") << "a link in the way is replaced, not followed";

  ASSERT_TRUE(create_or_truncate(path("plain"), Access::shared));
  EXPECT_EQ(mode_of(folder_.host() / "plain"), 0666U) << "shared files follow the creation mask";
}

TEST_F(FilesTest, an_owner_only_folder_is_created_private_and_an_existing_one_is_left_as_it_is) {
  ScopedUmask no_mask(0);
  ASSERT_TRUE(create_folders(path(R"(parent\data)"), Access::owner_only));
  EXPECT_EQ(mode_of(folder_.host() / "parent" / "data"), 0700U);
  EXPECT_EQ(mode_of(folder_.host() / "parent"), 0777U) << "parents are made as shared folders";

  std::filesystem::create_directory(folder_.host() / "existing");
  std::filesystem::permissions(folder_.host() / "existing", std::filesystem::perms(0755));
  ASSERT_TRUE(create_folders(path("existing"), Access::owner_only));
  EXPECT_EQ(mode_of(folder_.host() / "existing"), 0755U);

  make_file("plain");
  EXPECT_EQ(create_folders(path("plain"), Access::owner_only).error().code, error_code::already_exists);
}
#endif

// On Windows the system flushes a write-through move itself; here the folder's flush is watched.
TEST_F(FilesTest, a_write_through_move_flushes_the_folder_after_the_rename) {
  make_file("settings.next", "new");
#ifndef _WIN32
  testing::start_recording_file_system();
#endif
  ASSERT_TRUE(move_replacing(path("settings.next"), path("settings.json"), MoveDurability::write_through));
#ifndef _WIN32
  EXPECT_TRUE(testing::moved_durably(folder_.host() / "settings.json"));
#endif
  EXPECT_EQ(read_file(path("settings.json")), "new");

  make_file("settings.next", "newer");
#ifndef _WIN32
  testing::start_recording_file_system();
#endif
  ASSERT_TRUE(move_replacing(path("settings.next"), path("settings.json")));
#ifndef _WIN32
  EXPECT_FALSE(testing::moved_durably(folder_.host() / "settings.json")) << "an ordinary move is not flushed";
#endif
  EXPECT_EQ(read_file(path("settings.json")), "newer");
}

TEST_F(FilesTest, create_new_fails_when_the_name_is_taken) {
  ASSERT_TRUE(create_new(path("probe")));
  auto again = create_new(path("probe"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, error_code::file_exists);
}

TEST_F(FilesTest, create_folders_makes_every_missing_parent) {
  ASSERT_TRUE(create_folders(path(R"(a\b\c)")));
  EXPECT_TRUE(std::filesystem::is_directory(folder_.host() / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(path(R"(a\b\c)"))) << "an existing folder is success";
  make_file("plain");
  EXPECT_FALSE(create_folders(path(R"(plain\sub)")));
}

TEST_F(FilesTest, move_replaces_files_and_renames_folders) {
  make_file("settings.next", "new");
  make_file("settings.json", "old");
  ASSERT_TRUE(move_replacing(path("settings.next"), path("settings.json")));
  EXPECT_EQ(read_file(path("settings.json")), "new");
  EXPECT_FALSE(std::filesystem::exists(folder_.host() / "settings.next"));

  make_file(R"(old/inner)");
  ASSERT_TRUE(move_replacing(path("old"), path("renamed")));
  EXPECT_TRUE(std::filesystem::exists(folder_.host() / "renamed" / "inner"));
}

TEST_F(FilesTest, move_never_replaces_a_folder) {
#ifdef _WIN32
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine answers 5 for a folder moved onto a folder and 32 for a file moved onto one";
  }
#endif
  std::filesystem::create_directories(folder_.host() / "old" / "inner");
  std::filesystem::create_directories(folder_.host() / "new");
  auto onto_folder = move_replacing(path("old"), path("new"));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().code, error_code::already_exists);
  EXPECT_TRUE(std::filesystem::exists(folder_.host() / "old" / "inner"));

  make_file("file");
  EXPECT_EQ(move_replacing(path("file"), path("new")).error().code, error_code::access_denied);
}

TEST_F(FilesTest, delete_file_removes_a_link_and_keeps_its_target) {
  EXPECT_TRUE(delete_file(path("missing")).error().not_found());
  make_file("target", "kept");
  if (!testing::make_file_link(folder_.host() / "link", folder_.host() / "target")) {
    GTEST_SKIP() << "no file link can be made here";
  }
  ASSERT_TRUE(delete_file(path("link")));
  EXPECT_FALSE(std::filesystem::is_symlink(folder_.host() / "link"));
  EXPECT_EQ(read_file(path("target")), "kept");
}

TEST_F(FilesTest, remove_empty_folder_answers_145_while_anything_is_inside) {
  make_file(R"(files/edit.txt)");
  auto not_empty = remove_empty_folder(path("files"));
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().code, error_code::dir_not_empty);
  EXPECT_TRUE(std::filesystem::exists(folder_.host() / "files" / "edit.txt"));

  std::filesystem::remove(folder_.host() / "files" / "edit.txt");
  EXPECT_TRUE(remove_empty_folder(path("files")));
  EXPECT_FALSE(std::filesystem::exists(folder_.host() / "files"));
  make_file("plain");
  EXPECT_EQ(remove_empty_folder(path("plain")).error().code, error_code::directory_invalid);
}

TEST_F(FilesTest, list_folder_reports_each_entry_itself) {
  EXPECT_TRUE(list_folder(path("missing")).error().not_found());
  make_file("a.data");
  std::filesystem::create_directories(folder_.host() / "sub" / "deeper");
  const bool linked = make_folder_link("dangling", folder_.host() / "nonexistent-target");
  auto entries = list_folder(path(""));
  ASSERT_TRUE(entries);
  std::ranges::sort(*entries, {}, &FolderEntry::name);
  ASSERT_EQ(entries->size(), linked ? 3U : 2U);
  EXPECT_EQ(entries->front().name, "a.data");
  EXPECT_FALSE(entries->front().info.directory);
  EXPECT_EQ(entries->back().name, "sub");
  EXPECT_TRUE(entries->back().info.directory);
  EXPECT_FALSE(entries->back().info.reparse_point);
  if (!linked) GTEST_SKIP() << no_links_here;
  EXPECT_EQ((*entries)[1].name, "dangling");
  EXPECT_TRUE((*entries)[1].info.reparse_point);
  EXPECT_TRUE((*entries)[1].info.name_surrogate);
}

#ifdef _WIN32
TEST_F(FilesTest, canonical_path_resolves_dots_and_links_into_the_final_path) {
  std::filesystem::create_directories(folder_.host() / "real" / "cache");
  auto direct = canonical_path(path(R"(real\cache)"));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(is_absolute_path(*direct) && !direct->starts_with(R"(\\?\)")) << *direct;
  EXPECT_EQ(canonical_path(path(R"(real\..\real\.\CACHE)")), direct);
  EXPECT_TRUE(canonical_path(path("missing")).error().not_found());

  if (!make_folder_link("link", folder_.host() / "real")) GTEST_SKIP() << no_links_here;
  EXPECT_EQ(canonical_path(path(R"(link\cache)")), direct);
}

// A junction is a name surrogate: removing it as an empty folder takes the link away and leaves
// its target and what the target holds.
TEST_F(FilesTest, removing_a_junction_removes_the_link_alone) {
  make_file(R"(real\edit.txt)", "kept");
  if (!make_folder_link("link", folder_.host() / "real")) GTEST_SKIP() << no_links_here;
  auto link = link_info(path("link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->reparse_point && link->name_surrogate && link->directory);
  ASSERT_TRUE(remove_empty_folder(path("link")));
  EXPECT_FALSE(std::filesystem::exists(folder_.host() / "link"));
  EXPECT_EQ(read_file(path(R"(real\edit.txt)")), "kept");
}
#else
TEST_F(FilesTest, canonical_path_resolves_links_into_windows_form) {
  std::filesystem::create_directories(folder_.host() / "real" / "cache");
  std::filesystem::create_directory_symlink(folder_.host() / "real", folder_.host() / "link");
  auto canonical = canonical_path(path(R"(link\cache)"));
  ASSERT_TRUE(canonical);
  auto expected = windows_path(std::filesystem::canonical(folder_.host() / "real" / "cache"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*canonical, *expected);
  EXPECT_TRUE(canonical->starts_with(R"(C:\)"));
  EXPECT_TRUE(canonical_path(path("missing")).error().not_found());
}
#endif

TEST_F(FilesTest, copy_file_replaces_the_target_and_keeps_the_program_runnable) {
  make_file("swapwright.exe", "#!/bin/sh\n");
  std::filesystem::permissions(folder_.host() / "swapwright.exe", std::filesystem::perms::owner_all);
  make_file(R"(update/swapwright.exe)", "stale");
  ASSERT_TRUE(copy_file(path("swapwright.exe"), path(R"(update\swapwright.exe)")));
  EXPECT_EQ(read_file(path(R"(update\swapwright.exe)")), "#!/bin/sh\n");
#ifndef _WIN32
  EXPECT_EQ(::access((folder_.host() / "update" / "swapwright.exe").c_str(), X_OK), 0);
#endif
  EXPECT_TRUE(copy_file(path("missing.dll"), path(R"(update\missing.dll)")).error().not_found());
}

TEST_F(FilesTest, an_exclusive_open_held_by_another_process_is_in_use_until_it_ends) {
  ExclusiveHolder holder(path(".active"));
  auto while_held = open_exclusive(path(".active"), ExclusiveDisposition::open_existing);
  ASSERT_FALSE(while_held);
  EXPECT_EQ(while_held.error().code, error_code::sharing_violation);
  EXPECT_TRUE(while_held.error().in_use());
#ifdef _WIN32
  // No sharing keeps every other open out, reading included.
  EXPECT_TRUE(read_file(path(".active")).error().in_use());
  EXPECT_TRUE(link_info(path(".active"))) << "its attributes can still be read";
#else
  EXPECT_TRUE(read_file(path(".active"))) << "ordinary opens are not refused";
#endif

  holder.let_go();
  EXPECT_TRUE(open_exclusive(path(".active"), ExclusiveDisposition::open_existing));
}

TEST_F(FilesTest, exclusive_opens_exclude_each_other_within_one_process_too) {
  auto first = open_exclusive(path(".mount-lock"), ExclusiveDisposition::open_always);
  ASSERT_TRUE(first);
  EXPECT_TRUE(open_exclusive(path(".mount-lock"), ExclusiveDisposition::open_existing).error().in_use());
  first = open_exclusive(path("other"), ExclusiveDisposition::open_always);
  EXPECT_TRUE(open_exclusive(path(".mount-lock"), ExclusiveDisposition::open_existing)) << "closing releases";
}

TEST_F(FilesTest, an_exclusive_open_of_a_missing_file_or_a_folder_is_not_in_use) {
  auto missing = open_exclusive(path(".active"), ExclusiveDisposition::open_existing);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(std::filesystem::exists(folder_.host() / ".active"));

  std::filesystem::create_directories(folder_.host() / "folder");
  auto folder = open_exclusive(path("folder"), ExclusiveDisposition::open_existing);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().in_use());
}

TEST_F(FilesTest, a_file_held_by_an_exclusive_open_cannot_be_deleted_until_it_is_let_go) {
  ExclusiveHolder holder(path("vcruntime140.dll"));
  auto deleted = delete_file(path("vcruntime140.dll"));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().in_use());
  EXPECT_TRUE(std::filesystem::exists(folder_.host() / "vcruntime140.dll"));

  holder.let_go();
  EXPECT_TRUE(delete_file(path("vcruntime140.dll")));
  EXPECT_FALSE(std::filesystem::exists(folder_.host() / "vcruntime140.dll"));
}

}  // namespace
}  // namespace velmora::win
