// The signals that ask the stub to end (SIGINT, SIGTERM, SIGHUP). While the stub holds a
// private copy of the installer, dying at once would leave the copy behind: so from the start
// of a run they are only noted, the work in hand stops at the next point it can (an unpack
// within a chunk, before a launch), the copy is removed, and then the stub ends by that
// signal, as it would have at once.
#pragma once

// Notes the three signals from now on instead of ending at once. Main thread, at start.
void CatchEndSignals();

// The first of the signals that came, or 0. Any thread.
int EndSignal();

// Lets the signals end the program again; if one came meanwhile, ends it by that signal now
// (the exit status says which). Main thread, once the run's work is done.
void EndIfSignalled();
