// A drive table entry as any program that can write the table's folder leaves it: an entry that
// reads names an absolute root without a NUL, and paths on its letter map into that root and back.
#include <fstream>

#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "velmora/win/drive_table.hpp"

using velmora::fuzz::expect;
namespace win = velmora::win;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = velmora::fuzz::drive_table_folder();
  {
    std::ofstream entry(folder.path() / "M.json", std::ios::binary | std::ios::trunc);
    const auto text = velmora::fuzz::input_text(data, size);
    entry.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto entry = win::read_drive_entry('m');
  if (!entry) return 0;
  expect(entry->letter == 'M', "the entry is its file's letter");
  expect(entry->root.is_absolute(), "an entry's root is absolute");
  expect(entry->root.native().find('\0') == std::string::npos, "an entry's root holds no NUL");

  const auto inside = win::host_path("M:\\folder\\..\\file.txt");
  expect(inside.has_value() && *inside == entry->root / "file.txt", "a path on the letter lies in its root");
  (void)win::windows_path(*inside);
  return 0;
}
