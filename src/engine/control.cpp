/*
 * Builds the shared "device not running" error once, on first use.
 */
#include "engine/control.h"

namespace telvaro::engine {

const Error& ErrDeviceNotRunning() {
  static const Error err("device not running", ErrCode::kState);
  return err;
}

}  // namespace telvaro::engine
