// fake-browser: the stand-in default browser (see fake_browser.hpp).
//   fake-browser [--ca-file FILE] [--report FILE] ADDRESS
//     loads ADDRESS, follows redirects and approval pages, appends its report line to FILE.
//   fake-browser --install DATA_HOME CONFIG_HOME [--ca-file FILE] [--report FILE]
//     registers itself, with those options, as the default handler of web addresses for a desktop
//     whose XDG_DATA_HOME and XDG_CONFIG_HOME are the two folders.
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmora/http/client.hpp"
#include "velmora/http/url.hpp"
#include "velmora/testing/fake_browser.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::http::Url;

constexpr int most_pages = 10;
constexpr std::chrono::seconds page_limit{20};
constexpr std::size_t largest_page = 16 * 1024 * 1024;
constexpr std::string_view approve_anchor = "id=\"approve\" href=\"";

struct Options {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::filesystem::path> report;
  std::vector<std::string> positional;
  bool install = false;
};

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
std::string origin_of(const Url& url) {
  std::string origin = url.scheme + "://" + url.host.value_or("");
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}
#pragma GCC diagnostic pop

// An absolute address, or a path on the current page's origin.
std::optional<Url> resolve(const Url& current, const std::string& link) {
  if (link.starts_with("/")) return velmora::http::parse_url(origin_of(current) + link);
  return velmora::http::parse_url(link);
}

std::optional<std::string> approve_link(const std::string& page) {
  auto start = page.find(approve_anchor);
  if (start == std::string::npos) return std::nullopt;
  start += approve_anchor.size();
  auto end = page.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return page.substr(start, end - start);
}

// The text of the first h1 or h2 element.
std::string first_heading(const std::string& page) {
  for (std::string_view tag : {"<h2>", "<h1>"}) {
    auto start = page.find(tag);
    if (start == std::string::npos) continue;
    start += tag.size();
    auto end = page.find("</", start);
    if (end != std::string::npos) return page.substr(start, end - start);
  }
  return {};
}

Json stopped(Json report, const std::string& why) {
  report["failure"] = why;
  return report;
}

Json browse(const Options& options, const std::string& address) {
  Json report{{"visits", Json::array()}, {"heading", ""}};
  auto client = velmora::http::Client::create({.time_limit = page_limit,
                                               .user_agent = "fake-browser",
                                               .roots = velmora::http::CertificateRoots::system,
                                               .extra_ca_file = options.ca_file});
  if (!client) return stopped(std::move(report), "cannot set up the HTTP client");
  auto url = velmora::http::parse_url(address);
  for (int page = 0; url && page < most_pages; ++page) {
    auto response = client->send({.method = velmora::http::Method::get, .url = url->text()});
    if (!response) return stopped(std::move(report), "cannot load " + origin_of(*url) + url->path);
    const int status = response->status();
    report["visits"].push_back(Json{{"address", origin_of(*url) + url->path}, {"status", status}});
    auto location = response->header("Location");
    auto body = response->read_all(largest_page).value_or(std::string());
    if (status >= 300 && status < 400 && location) {
      url = resolve(*url, *location);
    } else if (auto approve = status == 200 ? approve_link(body) : std::nullopt) {
      url = resolve(*url, *approve);
    } else {
      report["heading"] = first_heading(body);
      return report;
    }
  }
  return stopped(std::move(report), url ? "too many pages" : "an address that does not parse");
}

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--install") {
      options.install = true;
    } else if ((argument == "--ca-file" || argument == "--report") && index + 1 < argc) {
      (argument == "--ca-file" ? options.ca_file : options.report) = argv[++index];
    } else if (argument.starts_with("--")) {
      return std::nullopt;
    } else {
      options.positional.emplace_back(argument);
    }
  }
  if (options.positional.size() != (options.install ? 2U : 1U)) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << "usage: fake-browser [--ca-file FILE] [--report FILE] ADDRESS\n"
                 "       fake-browser --install DATA_HOME CONFIG_HOME [--ca-file FILE] [--report FILE]\n";
    return 2;
  }
  if (options->install) {
    auto installed = velmora::testing::install_fake_browser(
        options->positional[0], options->positional[1],
        {std::filesystem::read_symlink("/proc/self/exe"), options->ca_file, options->report});
    if (!installed) std::cerr << "fake-browser: " << installed.error() << "\n";
    return installed ? 0 : 1;
  }

  Json report = browse(*options, options->positional[0]);
  if (options->report) std::ofstream(*options->report, std::ios::app) << report.dump() << "\n";
  return report.contains("failure") ? 1 : 0;
}
