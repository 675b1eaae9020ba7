#include "velmora/desktop/account/grants.hpp"

#include <algorithm>

namespace velmora::desktop {

std::vector<std::string> file_manager_actions(bool read_only) {
  std::vector<std::string> actions = {"filemanager/listdirectory", "filemanager/statsfile", "filemanager/readfile"};
  if (!read_only) {
    actions.insert(actions.end(), {"filemanager/writefile", "filemanager/createdir", "filemanager/renamefile",
                                   "filemanager/destroy"});
  }
  return actions;
}

bool grant_has_actions(std::span<const std::string> required, const Grant& grant) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& action) {
    return std::find(grant.actions.begin(), grant.actions.end(), action) != grant.actions.end();
  });
}

bool grants_allow(std::span<const Grant> grants, std::string_view server_id, bool read_only) {
  if (grants.size() != 1) return false;
  const Grant& grant = grants.front();
  return grant.type == usable_grant_type && grant.server_id == server_id &&
         grant_has_actions(file_manager_actions(read_only), grant);
}

}  // namespace velmora::desktop
