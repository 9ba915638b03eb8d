// The host's event trace: with OS2_TRACE set, one JSON object a line is appended to that
// file, written and flushed when the event happens (see DESIGN.md for events and fields).
#pragma once

#include <nlohmann/json.hpp>

namespace host::posix {

// True when OS2_TRACE names a file that can be opened (reopened when the setting changes).
bool traceEnabled();
// Appends {"event": name, ...fields} as one line with a single write; thread-safe, and
// safe across processes appending to the same file.
void traceEvent(const char* name, nlohmann::json fields);

}  // namespace host::posix
