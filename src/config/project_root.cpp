/*
 * Keeps the project root in one string behind a reader-writer lock: the setter replaces it under
 * the exclusive lock, and readers copy it out under the shared lock.
 */
#include "config/project_root.h"

#include <mutex>
#include <shared_mutex>

namespace vorkel::config {
namespace {

// Guards g_project_root.
std::shared_mutex g_project_root_mu;
std::string g_project_root;

}  // namespace

void SetProjectRoot(std::string_view directory) {
  std::unique_lock lock(g_project_root_mu);
  g_project_root.assign(directory);
}

std::string ProjectRoot() {
  std::shared_lock lock(g_project_root_mu);
  return g_project_root;
}

}  // namespace vorkel::config
