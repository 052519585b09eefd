/*
 * Registers the archive list, history and notes routes on one router, all bound to one tool.
 */
#include "archive/routes.h"

#include "archive/history.h"
#include "archive/notes.h"
#include "archive/sessions_archive.h"

namespace archive {

void registerArchiveRoutes(core::Router& router, core::Tool& tool) {
  registerSessionArchiveRoutes(router, tool);
  registerHistoryRoutes(router, tool);
  registerNotesRoutes(router, tool);
}

}  // namespace archive
