// The script endpoints: recording control, stored scripts and the playback
// of one script at a time. Recording and playback exclude each other.
#pragma once

#include "api/router.h"

namespace boost::asio { class io_context; }

namespace telvaro::api {

// POST /scripts/record/{start,stop}, GET /scripts/record/status,
// POST /scripts/play/stop, GET /scripts/play/status, GET/POST /scripts,
// GET/PUT/DELETE /scripts/:id, POST /scripts/:id/play.
void registerScriptRoutes(RouteGroup& api);

// Binds the process-wide player to the application's io_context; call once
// while assembling the application, before the server starts.
void InitScriptPlayer(boost::asio::io_context& io);
// Stops a running playback and unbinds the player; the host calls it first
// thing when stopping, while the io_context still runs.
void StopScriptPlayer();

void StartRecord(Context& c);
void StopRecord(Context& c);
void RecordStatus(Context& c);
void ListScripts(Context& c);
void CreateScript(Context& c);
void GetScript(Context& c);
void UpdateScript(Context& c);
void DeleteScript(Context& c);
void PlayScript(Context& c);
void StopPlay(Context& c);
void PlayStatus(Context& c);

}  // namespace telvaro::api
