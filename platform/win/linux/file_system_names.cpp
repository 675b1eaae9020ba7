#include "file_system_names.hpp"

#include <array>
#include <iterator>
#include <cstdio>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include <linux/magic.h>
#include <mntent.h>
#include <sys/vfs.h>

#include "system_error.hpp"

namespace velmora::win {
namespace {

constexpr std::size_t mount_entry_buffer_size = 4096;

struct TypeName {
  unsigned long magic;
  std::string_view name;
};

// The types a host root is likely to have, by the names the mount table uses for them.
constexpr std::array<TypeName, 24> known_types{{
    {EXT4_SUPER_MAGIC, "ext4"},  // ext2 and ext3 share the number
    {BTRFS_SUPER_MAGIC, "btrfs"},
    {XFS_SUPER_MAGIC, "xfs"},
    {F2FS_SUPER_MAGIC, "f2fs"},
    {0x2fc12fc1UL, "zfs"},
    {0xca451a4eUL, "bcachefs"},
    {REISERFS_SUPER_MAGIC, "reiserfs"},
    {NILFS_SUPER_MAGIC, "nilfs2"},
    {OVERLAYFS_SUPER_MAGIC, "overlay"},
    {TMPFS_MAGIC, "tmpfs"},
    {RAMFS_MAGIC, "ramfs"},
    {SQUASHFS_MAGIC, "squashfs"},
    {EROFS_SUPER_MAGIC_V1, "erofs"},
    {ISOFS_SUPER_MAGIC, "iso9660"},
    {UDF_SUPER_MAGIC, "udf"},
    {MSDOS_SUPER_MAGIC, "vfat"},
    {EXFAT_SUPER_MAGIC, "exfat"},
    {NFS_SUPER_MAGIC, "nfs"},
    {CIFS_SUPER_MAGIC, "cifs"},
    {SMB2_SUPER_MAGIC, "smb3"},
    {V9FS_MAGIC, "9p"},
    {FUSE_SUPER_MAGIC, "fuse"},
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
}};

// The type of the last mount over "/" in the table; none when the table cannot be read or no
// entry names "/".
std::optional<std::string> root_entry_type(const std::filesystem::path& mount_table) {
  std::unique_ptr<FILE, decltype(&::endmntent)> table(::setmntent(mount_table.c_str(), "r"), &::endmntent);
  if (!table) return std::nullopt;
  std::optional<std::string> file_system;
  struct mntent entry {};
  char buffer[mount_entry_buffer_size];
  while (::getmntent_r(table.get(), &entry, buffer, sizeof buffer) != nullptr) {
    if (std::string_view(entry.mnt_dir) == "/") file_system = entry.mnt_type;
  }
  return file_system;
}

}  // namespace

Result<std::string> host_root_file_system(const std::filesystem::path& mount_table) {
  if (auto named = root_entry_type(mount_table)) return *named;
  return own_file_system_type("/");
}

Result<std::string> own_file_system_type(const std::filesystem::path& path) {
  struct statfs volume {};
  if (::statfs(path.c_str(), &volume) != 0) return std::unexpected(last_error());
  const auto magic = static_cast<unsigned long>(volume.f_type) & 0xffffffffUL;
  for (const auto& known : known_types) {
    if (known.magic == magic) return std::string(known.name);
  }
  char digits[2 * sizeof magic];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), magic, 16);
  return "0x" + std::string(digits, written.ptr);
}

}  // namespace velmora::win
