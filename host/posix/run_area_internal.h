// What the rest of the POSIX host needs of the run directory (run_area.cpp).
#pragma once

namespace host::posix {

// The descriptor of the live run directory's marker, which a started session keeps (as its
// descriptor 3) so that its lock lives as long as the installer does; -1 when there is none.
int runAreaMarkerForSessions();

// Ignores SIGXFSZ, once: a write beyond the file-size limit then fails (EFBIG) instead of
// killing the process before it can clean up.
void ignoreFileSizeSignal();

}  // namespace host::posix
