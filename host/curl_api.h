// libcurl's process-wide set-up, shared by the mail and upload clients.
#pragma once

namespace plindo::utils::curlapi {

// Runs curl_global_init once per process, before the first transfer.
void global_init();

}  // namespace plindo::utils::curlapi
