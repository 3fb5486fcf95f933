// The IPC frame moved to the wire library (driftwire::wire); this path stays
// for consumers that include it from here.
#pragma once

#include "driftwire/wire/ipc_frame.hpp"
