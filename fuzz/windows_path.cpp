// Windows-form path texts as the user types them and stored files hold them: the input is two
// paths separated by a line feed. Comparison is an order, a parent is as absolute as its child, a
// joined name is the last name (or completes a network root that lacked its share), and the host
// path of a relative path stays relative.
#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/paths.hpp"

using velmora::fuzz::expect;
namespace win = velmora::win;

namespace {

void check_order(std::string_view left, std::string_view right) {
  const auto forward = win::compare_paths(left, right);
  const auto backward = win::compare_paths(right, left);
  expect((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0),
         "comparing paths the other way round gives the opposite order");
  expect(win::paths_equal(left, left), "a path equals itself");
  expect(win::path_starts_with(left, left), "a path starts with itself");
}

void check_parent(std::string_view path) {
  const auto parent = win::parent_path(path);
  if (!parent) return;
  expect(win::is_absolute_path(*parent) == win::is_absolute_path(path),
         "a parent is absolute exactly when its path is");
  expect(win::drive_letter(*parent) == win::drive_letter(path), "a parent keeps its path's drive");
}

void check_join(std::string_view base) {
  constexpr std::string_view name = "name.txt";
  const auto joined = win::join_path(base, name);
  if (win::last_name(joined) == name) return;
  // A network or device root that lacks its share or device name ("\\server", "\\?\UNC\server",
  // "\\.\") takes the name as that part, as Windows reads "\\server\name.txt": the joined path is
  // then a root that ends with the name.
  expect(!win::last_name(base) && !win::parent_path(joined) && joined.ends_with(name),
         "a joined name is the last name, or completes a root that lacked it");
}

void check_host_path(std::string_view path) {
  const auto host = win::host_path(path);
  if (!host) return;
  const bool rooted = !path.empty() && (path.front() == '\\' || path.front() == '/');
  if (!win::drive_letter(path) && !rooted) expect(host->is_relative(), "a relative path stays relative");
  if (host->is_absolute()) (void)win::windows_path(*host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmora::fuzz::drive_table_folder();
  const auto [left, right] = velmora::fuzz::split_once(velmora::fuzz::input_text(data, size), '\n');
  check_order(left, right);
  check_parent(left);
  check_join(left);
  check_host_path(left);
  (void)win::last_name(left);
  return 0;
}
