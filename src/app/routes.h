// The route table of normal mode: every feature's routes, registered in one place, so the
// features themselves never need to know each other.
#pragma once

#include "platform/http/mux.h"
#include "platform/http/request.h"

namespace vorkel::app {

// The application routes of normal mode (all but the installer and static routes).
void RegisterRoutes(platform::http::ServeMux& mux);

// Requests that need no database: they keep their own threads, so a stalled database that
// holds every worker does not stop the site's files.
bool LightRequest(const platform::http::Request& r);

// Requests whose whole answer (chain and handler) is computed in memory without waiting on
// anything: they are answered on the server's I/O threads.
bool IOThreadRequest(const platform::http::Request& r);

}  // namespace vorkel::app
