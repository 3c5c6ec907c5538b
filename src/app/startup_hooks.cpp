/*
 * Builds the default start-up hooks by binding each slot of a StartupHooks record to the module
 * function that does that step: the site embed cache, schema migrations, check-log shard tables,
 * templates, install routes, themed page renderers and the engine start.
 */
#include "app/startup.h"
#include "db/migrate.h"
#include "engine/engine.h"
#include "monitor/checklog.h"
#include "site/site_embed.h"
#include "web/install/install.h"
#include "web/notfound_page.h"
#include "web/template.h"

namespace vorkel::app {

StartupHooks DefaultStartupHooks() {
  StartupHooks hooks;
  hooks.load_site_embed_cache = site::LoadSiteEmbedCache;
  hooks.ensure_schema_migrations_ready = db::EnsureSchemaMigrationsReady;
  hooks.migrate_check_log_tables = monitor::MigrateAllCheckLogShardTables;
  hooks.reload_templates = web::ReloadTemplates;
  hooks.register_install_routes = web::install::registerInstallRoutes;
  hooks.pages = web::ThemedPageRenderers();
  // Adapts engine::Start, which takes a pointer, to a hook that receives the loaded configuration
  // by reference.
  hooks.start_engine = [](const config::Config& loaded) { engine::Start(&loaded); };
  return hooks;
}

}  // namespace vorkel::app
