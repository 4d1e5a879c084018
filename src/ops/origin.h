// Who asks for an operator action. The console (an HTTP request) and a
// played script run the same implementation of every action; where the two
// differ, the action's comment says how (mostly: a script step names the
// missing record in its error and does not refuse what is already running).
#pragma once

namespace telvaro::ops {

enum class Origin { kConsole, kScript };

}  // namespace telvaro::ops
