#include "handlers/startup.h"

namespace vorkel::handlers {

StartupHooks DefaultStartupHooks() {
  StartupHooks hooks;
  return hooks;
}

}  // namespace vorkel::handlers
