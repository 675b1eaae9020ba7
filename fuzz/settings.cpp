// settings.json as the user (or anything else) left it in the data folder: what loads is written
// and loads again unchanged, but for the device id, which is read and never written.
#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "velmora/desktop/settings/settings.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

using velmora::fuzz::expect;
namespace desktop = velmora::desktop;
namespace win = velmora::win;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmora::fuzz::ScratchFolder scratch;
  static const std::string data_dir = win::windows_path(scratch.path()).value();
  static const std::string settings_file = win::join_path(data_dir, desktop::settings_file_name);

  expect(win::write_file(settings_file, velmora::fuzz::input_text(data, size)).has_value(),
         "the harness writes settings.json");
  auto loaded = desktop::load_settings(data_dir);
  if (!loaded) return 0;

  loaded->device_id.clear();
  expect(desktop::write_settings(data_dir, *loaded).has_value(), "loaded settings can be written");
  const auto reloaded = desktop::load_settings(data_dir);
  expect(reloaded.has_value(), "written settings load");
  expect(*reloaded == *loaded, "written settings load as they were");
  return 0;
}
