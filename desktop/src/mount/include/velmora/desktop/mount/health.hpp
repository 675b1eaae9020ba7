// The `health` command's work: it copies the mounted server's record under the `Desktop` mutex,
// then, without any lock, asks that server for its health document at /health on port 50000 with
// the mount key and secret, through a client of its own with a 5 s limit, and hands the document
// on unchanged (the page checks its shape).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/desktop/account/records.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::desktop {

struct Desktop;

// The limit of the whole health exchange, from the request until the body has been read.
inline constexpr std::chrono::seconds health_time_limit{5};
// A health document is a few hundred bytes; a body past this is not one, and is not kept in memory.
inline constexpr std::size_t health_body_limit = 16 * 1024 * 1024;
// Nesting deeper than this is no health document either; refused rather than handed to the page.
inline constexpr std::size_t health_depth_limit = 64;

inline constexpr std::string_view health_path = "/health";
inline constexpr std::string_view health_key_header = "x-api-key";
inline constexpr std::string_view health_secret_header = "x-api-secret";

struct HealthOptions {
  std::chrono::milliseconds time_limit = health_time_limit;
  std::string server_host_suffix;                      // every server host ends with it
  std::optional<std::filesystem::path> extra_ca_file;  // development builds only
};

// The options of this build: its server host suffix and, in development builds, the extra CA.
HealthOptions health_options();

// Asks the server for its health document. Blocks for at most the time limit. Errors: "Cannot
// initialize health check.", the server address's text, "The server is not responding.",
// "Update this server to report server health and capacity.", "The server is unavailable or
// denied the health check.", "The server returned invalid health information.".
std::expected<nlohmann::ordered_json, std::string> fetch_health(const Server& server, const HealthOptions& options);

// The command: "No server is mounted." without a mount; else `fetch_health` for the mounted
// server, run on the blocking pool after the mutex has been let go.
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> mounted_server_health(Desktop& desktop,
                                                                                        HealthOptions options);

}  // namespace velmora::desktop
