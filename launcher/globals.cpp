/*
 * Defines the shared handles and path, null or empty until set.
 */
#include "launcher/globals.h"

HAB StubAnchorBlock = NULLHANDLE;
HMQ StubMessageQueue = NULLHANDLE;
char StubExePath[CCHMAXPATH] = {};
