// What tvx does when it is interrupted (SIGINT, SIGTERM, SIGHUP): the files it is still
// writing under temporary names are removed, an open progress line is ended, and the signal
// is raised again with its default action, so that the exit status says which one it was.
#pragma once

namespace tvx {

void installSignalHandlers();

}  // namespace tvx
