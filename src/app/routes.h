// The route table of normal mode: every feature's routes, registered in one place, so the
// features themselves never need to know each other.
#pragma once

#include "platform/http/mux.h"

namespace vorkel::app {

// The application routes of normal mode (all but the installer and static routes).
void RegisterRoutes(platform::http::ServeMux& mux);

}  // namespace vorkel::app
