#include "run_update.hpp"

#include <cstdint>

#include "installer_rules.hpp"
#include "velmora/win/console.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/processes.hpp"

namespace velmora::swapwright {
namespace {

constexpr std::size_t expected_argument_count = 2;

// What the two arguments and the helper's own place say about this run.
struct Installation {
  std::uint32_t desktop_process_id = 0;
  std::string desktop_executable;
  std::string helper_folder;
  std::string installer;
  std::string installer_parameters;
};

// Steps 1 to 7: none when the run must be given up.
std::optional<Installation> read_installation(const std::vector<std::optional<std::string>>& arguments,
                                              const win::Environment& environment) {
  if (arguments.size() != expected_argument_count || !arguments[0] || !arguments[1]) return std::nullopt;
  auto process_id = parse_process_id(*arguments[0]);
  if (!process_id) return std::nullopt;
  const std::string& desktop_executable = *arguments[1];
  if (!is_desktop_executable_path(desktop_executable)) return std::nullopt;
  auto helper = environment.executable_path();
  if (!helper) return std::nullopt;
  auto helper_folder = win::parent_path(*helper);
  if (!helper_folder) return std::nullopt;
  auto installation_folder = win::parent_path(desktop_executable);
  if (!installation_folder) return std::nullopt;
  auto parameters = build_installer_parameters(*process_id, *installation_folder);
  if (!parameters) return std::nullopt;
  std::string installer = win::join_path(*helper_folder, installer_file_name);
  if (!win::is_unicode_text(installer)) return std::nullopt;
  return Installation{*process_id, desktop_executable, *helper_folder, std::move(installer), std::move(*parameters)};
}

// Step 8: the desktop application's process, to wait for its end later; none when it no longer
// exists.
win::Result<std::optional<win::ProcessWatch>> open_desktop_process(std::uint32_t process_id) {
  auto watch = win::open_process_for_wait(process_id);
  if (watch) return std::optional<win::ProcessWatch>(std::move(*watch));
  if (watch.error().code == win::error_code::invalid_parameter) return std::optional<win::ProcessWatch>();
  return std::unexpected(watch.error());
}

// Step 12. The folder outlives the installer's whole run under a name the command line shows: a
// link planted at result.txt meanwhile is replaced by a new file, never written through. A failure
// to write is not reported.
void write_result(const std::string& helper_folder, std::string_view text) {
  auto file = win::create_or_truncate(win::join_path(helper_folder, result_file_name), win::Access::owner_only);
  if (file) (void)file->write_all(text);
}

}  // namespace

void run_update(const std::vector<std::optional<std::string>>& arguments, const UpdateRun& run) {
  auto installation = read_installation(arguments, run.environment);
  if (!installation) return run.write_line(failed_line);
  auto desktop = open_desktop_process(installation->desktop_process_id);
  if (!desktop) return run.write_line(failed_line);
  auto installer = win::start_runas(installation->installer, installation->installer_parameters);
  if (!installer) return run.write_line(failed_line);
  run.write_line(ready_line);

  std::uint32_t exit_code = unknown_installer_code;
  if (auto ended = installer->wait()) exit_code = *ended;
  write_result(installation->helper_folder, outcome_text(exit_code));

  if (*desktop) {
    auto ended = (*desktop)->wait_for_exit(run.desktop_exit_limit);
    if (!ended || !*ended) return;
  }
  if (!win::start_detached(installation->desktop_executable, restart_arguments(exit_code))) {
    run.write_line(failed_line);
  }
}

}  // namespace velmora::swapwright
