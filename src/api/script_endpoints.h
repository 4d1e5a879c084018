// The script endpoints: recording control, stored scripts and the playback
// of one script at a time. Recording and playback exclude each other.
#pragma once

#include "http/router.h"

namespace boost::asio { class io_context; }

namespace telvaro::api {

// POST /scripts/record/{start,stop}, GET /scripts/record/status,
// POST /scripts/play/stop, GET /scripts/play/status, GET/POST /scripts,
// GET/PUT/DELETE /scripts/:id, POST /scripts/:id/play.
void registerScriptRoutes(http::RouteGroup& api);

// Binds the process-wide player to the application's io_context; call once
// while assembling the application, before the server starts.
void InitScriptPlayer(boost::asio::io_context& io);
// Stops a running playback and unbinds the player; the host calls it first
// thing when stopping, while the io_context still runs.
void StopScriptPlayer();

void StartRecord(http::Context& c);
void StopRecord(http::Context& c);
void RecordStatus(http::Context& c);
void ListScripts(http::Context& c);
void CreateScript(http::Context& c);
void GetScript(http::Context& c);
void UpdateScript(http::Context& c);
void DeleteScript(http::Context& c);
void PlayScript(http::Context& c);
void StopPlay(http::Context& c);
void PlayStatus(http::Context& c);

}  // namespace telvaro::api
