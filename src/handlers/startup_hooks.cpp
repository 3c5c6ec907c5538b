/*
 * Builds the default startup hooks by pointing each hook at its config, migration, template, route
 * or page function, so startup can call them in whatever order it needs.
 */
#include "config/site_embed.h"
#include "handlers/install.h"
#include "handlers/notfound_page.h"
#include "handlers/startup.h"
#include "include/migrate.h"
#include "utils/checklog.h"
#include "utils/template.h"
#include "worker/worker.h"

namespace vorkel::handlers {

StartupHooks DefaultStartupHooks() {
  StartupHooks hooks;
  hooks.load_site_embed_cache = config::LoadSiteEmbedCache;
  hooks.ensure_schema_migrations_ready = include::EnsureSchemaMigrationsReady;
  hooks.migrate_check_log_tables = utils::MigrateAllCheckLogShardTables;
  hooks.reload_templates = utils::ReloadTemplates;
  hooks.register_install_routes = registerInstallRoutes;
  hooks.pages = ThemedPageRenderers();
  // The engine gets the address of the loaded config, which only has to stay valid for the length
  // of this call.
  hooks.start_engine = [](const config::Config& loaded) { worker::Start(&loaded); };
  return hooks;
}

}  // namespace vorkel::handlers
