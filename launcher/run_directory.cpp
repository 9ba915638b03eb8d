/*
 * Ties the host's run area to the run in progress. Creation sets a file-local pointer, through
 * which notes, clearing and explanations reach the area without being handed it; removal drops
 * that pointer.
 */
#include "launcher/run_directory.h"

#include <cstring>

namespace {

// The run directory an unpack writes into: one a run.
RunDirectory* current = nullptr;

}  // namespace

APIRET CreateRunDirectory(const char* tempDir, RunDirectory* run) {
    std::memset(run, 0, sizeof *run);
    APIRET rc = RunAreaCreate(tempDir, &run->area);
    if (rc != NO_ERROR) {
        run->area = nullptr;
        return rc;
    }
    // The last byte stays zero from the memset, so a path cut at 259 characters is still
    // terminated.
    std::strncpy(run->path, RunAreaPath(run->area), sizeof run->path - 1);
    current = run;
    return NO_ERROR;
}

APIRET RecordRunFile(const char* name) {
    return current != nullptr ? RunAreaRecord(current->area, name) : NO_ERROR;
}

bool ClearRunDirectory() {
    if (current == nullptr) {
        return false;
    }
    RunAreaClear(current->area);
    return true;
}

void ExplainRunFile(const char* name, int errnoValue) {
    if (current != nullptr) {
        RunAreaExplain(current->area, name, errnoValue);
    }
}

void RemoveRunDirectory(RunDirectory* run) {
    if (run->area == nullptr) {
        return;
    }
    // Dropped first, so that later notes or clears find no current run instead of a removed area.
    if (current == run) {
        current = nullptr;
    }
    RunAreaRemove(run->area);
    run->area = nullptr;
}
