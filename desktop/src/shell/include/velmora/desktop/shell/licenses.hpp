// The licence notices of the product and of the components that ship with it, for the page's
// licences view: the commands `license_notices` and `open_license_link`. Three texts are built
// into the executable; the others are read at each call from the files beside the executable.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::win {
class Environment;
}

namespace velmora::desktop {

struct LicenseNotice {
  std::string id;
  std::string title;
  std::string website;  // what `open_license_link` opens for this id
  std::string text;
};

// {"id", "title", "website", "text"} in that order.
nlohmann::ordered_json license_notice_json(const LicenseNotice& notice);

// The six notices in their fixed order: mount, winfsp, stdutils, desktop, dotnet, visualcpp.
// A notice file that is missing, unreadable, not UTF-8 or blank is named in its notice's text
// instead. Error: "Cannot locate the bundled licences." when the executable's folder is unknown.
std::expected<std::vector<LicenseNotice>, std::string> license_notices(
    const win::Environment& environment);

// The notice's web address; "Unknown component." for an id that is not one of the six (exact,
// case-sensitive comparison).
std::expected<std::string, std::string> license_website(std::string_view id);

// Asks the shell to open an address; returns the shell's result (above 32 is success).
using WebsiteOpener = std::function<int(std::string_view address)>;
WebsiteOpener default_website_opener();

// Opens the notice's web address in the default browser. Errors: "Unknown component.",
// "Could not open the component's website.".
std::expected<void, std::string> open_license_link(std::string_view id,
                                                   const WebsiteOpener& open = default_website_opener());

}  // namespace velmora::desktop
