/*
 * Binds each recording URL path to its handler, handing every handler the shared tool. Only the
 * audio chunk route sets options: a body limit and streamed reading. The other routes take the
 * router's defaults.
 */
#include "recording/routes.h"

#include "recording/endpoints.h"

namespace recording {

void registerRecordingRoutes(core::Router& router, core::Tool& tool) {
  // The lambdas keep this raw pointer, so the tool must outlive every route registered here.
  core::Tool* t = &tool;
  router.add("/transcribe/text", [t](core::Request& r) { transcribeTextHandler(*t, r); });
  // A chunk is a few hundred kilobytes; the form is read as it streams in.
  router.add("/audio/chunk", [t](core::Request& r) { audioChunkHandler(*t, r); },
             {.maxBody = kAudioChunkBodyLimit, .streamed = true});
  router.add("/sessions/start", [t](core::Request& r) { sessionsStartHandler(*t, r); });
  router.add("/sessions/live", [t](core::Request& r) { sessionsLiveHandler(*t, r); });
  router.add("/sessions/stop", [t](core::Request& r) { sessionsStopHandler(*t, r); });
  router.add("/settings", [t](core::Request& r) { settingsHandler(*t, r); });
  router.add("/sessions/retranscribe", [t](core::Request& r) { retranscribeHandler(*t, r); });
  router.add("/dictionary", [t](core::Request& r) { dictionaryHandler(*t, r); });
}

}  // namespace recording
