// The program's globals, set once by main on the main thread before anything else runs.
#pragma once

#include "host/os2.h"

// Anchor block of the main thread (WinInitialize); the unpack window's message loop uses it.
extern HAB StubAnchorBlock;
// The main thread's message queue, kept for the whole run.
extern HMQ StubMessageQueue;
// Fully qualified path of the stub's own executable, zero-terminated: the archive to unpack
// from and the installer's last parameter.
extern char StubExePath[CCHMAXPATH];
