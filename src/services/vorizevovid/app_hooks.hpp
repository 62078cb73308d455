#pragma once

#include "services/local_bridge/restapi/app_handle.hpp"

// What the bridge's write guard needs of this library: the live index, the signed-in account
// of an instance asked of the extension, and the managed-account check.
namespace rudevezivi::services::vorizevovid {

// Fills account_by_instance, query_signed_in_account and ensure_managed_account; leaves the rest.
void fill_write_guard_hooks(local_bridge::restapi::AppHandle& app);

}  // namespace rudevezivi::services::vorizevovid
