#pragma once
// The shared loopback server, under the names the search tests use.

#include "fixtures/local_http_server.hpp"

namespace brind::search::testing {

using Gate = brind::testing::Gate;
using LocalServer = brind::testing::LocalHttpServer;

}  // namespace brind::search::testing
