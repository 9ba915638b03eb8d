// The host's event trace: with OS2_TRACE set, one JSON object a line is appended to that
// file, written and flushed when the event happens. Values are the program's own (OS/2 paths,
// numbers as numbers; null where a value is absent). The events and their fields:
//
//   window       a frame shown: text, x, y, cx, cy, flags, style, fcf, clientStyle, fg, bg,
//                font
//   messagebox   title, text, style, id, result
//   session      a started child: program, title, inputs, termq, related, fgbg, traceopt,
//                inherit, type, control, libpath, cwd, pid, session
//   session-end  pid, status
//   profile-write  app, key, value (key null when the application went, value when the key)
//   delete       path, rc
//   create-dir   path, rc
//   delete-dir   path, rc
//   thread       stack
#pragma once

#include <nlohmann/json.hpp>

namespace host::posix {

// True when OS2_TRACE names a file that can be opened (reopened when the setting changes);
// false also when there is no memory to tell. Never throws.
bool traceEnabled();
// Appends {"event": name, ...fields} as one line with a single write; thread-safe, and
// safe across processes appending to the same file. May throw std::bad_alloc.
void traceEvent(const char* name, nlohmann::json fields);

}  // namespace host::posix
