// Authenticated calls to the portal's REST service, with one refresh and retry after a 401.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/auth/records.h"

namespace kelt::kelt_core::auth {

// Sends the request with the current sign-in's token. A 401 is answered by one refresh of
// the token and one repeat; the repeat's answer is the result, whatever its status.
std::pair<SalesforceResponse, Error> MakeAuthenticatedRequest(const SalesforceRequestOptions& opts);

// The restricted manifest sources the signed-in user may read.
std::pair<std::vector<ManifestRemote>, Error> GetUserContentAccess();

// The download URL of a restricted archive; the caller takes Data.URL.
std::pair<SFResponse<ArchiveURLData>, Error> GetArchiveURLForUser(const std::string& archive_link);

}  // namespace kelt::kelt_core::auth
