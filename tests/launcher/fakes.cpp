/*
 * Answers the launcher's host calls from memory, or notes their arguments and passes them to a
 * wrapped target. File, process and queue calls are noted before their outcome is decided, so
 * refused calls show up in the lists too. For sessions the path is create queue, start session,
 * read queue: the start fills one pending element and raises a flag, and the next successful read
 * hands that element out and lowers the flag.
 */
#include "tests/launcher/fakes.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace launchertest {

ULONG FakeProfile::PrfQueryProfileString(HINI hini, PCSZ app, PCSZ key, PCSZ fallback, PVOID buffer,
                                         ULONG size) {
    queries.push_back({hini, app, key, fallback != nullptr ? fallback : "", size});
    std::string value = fallback != nullptr ? fallback : "";
    if (path && std::strcmp(app, "Tolvex") == 0 && std::strcmp(key, "Path") == 0) {
        value = *path;
    }
    // Leaving here keeps size - 1 below from wrapping round to a huge count.
    if (size == 0) {
        return 0;
    }
    // One byte is kept for the terminator: a value of 303 characters and a buffer of 260 bytes
    // give 259 characters, the terminator at index 259 and a result of 260.
    ULONG copied = static_cast<ULONG>(std::min<size_t>(value.size(), size - 1));
    std::memcpy(buffer, value.data(), copied);
    static_cast<char*>(buffer)[copied] = '\0';
    return copied + 1;
}

BOOL FakeProfile::PrfWriteProfileString(HINI, PCSZ app, PCSZ key, PCSZ value) {
    if (std::strcmp(app, "Tolvex") == 0 && key != nullptr && std::strcmp(key, "Path") == 0) {
        writes.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        // A null value removes the entry, after which queries get their fallback again.
        path = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    return TRUE;
}

APIRET RecordingFiles::DosOpen(PCSZ path, PHFILE file, PULONG action, ULONG size, ULONG attribute,
                               ULONG flags, ULONG mode, PEAOP2 eas) {
    opens.push_back({path, size, attribute, flags, mode, eas != nullptr});
    APIRET rc = target_.DosOpen(path, file, action, size, attribute, flags, mode, eas);
    // The handle is meaningful only after a successful open, so a failed one adds nothing to the
    // set.
    if (rc == NO_ERROR) {
        openHandles.insert(*file);
    }
    return rc;
}

APIRET RecordingFiles::DosClose(HFILE file) {
    closes++;
    openHandles.erase(file);
    return target_.DosClose(file);
}

APIRET RecordingFiles::DosSetFilePtr(HFILE file, LONG offset, ULONG method, PULONG actual) {
    seeks.push_back(method == FILE_BEGIN ? offset : -1);
    return target_.DosSetFilePtr(file, offset, method, actual);
}

APIRET RecordingFiles::DosRead(HFILE file, PVOID buffer, ULONG size, PULONG actual) {
    reads.push_back(size);
    return target_.DosRead(file, buffer, size, actual);
}

APIRET RecordingFiles::DosQueryPathInfo(PCSZ path, ULONG level, PVOID buffer, ULONG size) {
    pathQueries.push_back(path);
    pathQueryLevels.push_back(level);
    // The buffer stays unfilled here, which suits callers that look at the return code alone.
    if (existing.count(path) != 0) {
        return NO_ERROR;
    }
    return target_.DosQueryPathInfo(path, level, buffer, size);
}

APIRET RecordingFiles::DosDelete(PCSZ path) {
    deletes.push_back(path);
    return target_.DosDelete(path);
}

APIRET RecordingProcess::DosSetExtLIBPATH(PCSZ path, ULONG flags) {
    libpaths.emplace_back(path != nullptr ? path : "", flags);
    return target_.DosSetExtLIBPATH(path, flags);
}

APIRET RecordingProcess::DosFreeMem(PVOID block) {
    freed.push_back(block);
    return NO_ERROR;  // the fake session's elements are not heap blocks
}

APIRET FakeSessions::DosCreateQueue(PHQUEUE queue, ULONG priority, PCSZ name) {
    creates.emplace_back(priority, name);
    if (failCreate != NO_ERROR) {
        return failCreate;
    }
    if (names_.count(name) != 0) {
        return ERROR_QUE_DUPLICATE;
    }
    *queue = next_++;
    names_[name] = *queue;
    live.insert(*queue);
    // An end left over from an earlier session is dropped, so a new queue starts empty.
    ended_ = false;
    return NO_ERROR;
}

APIRET FakeSessions::DosOpenQueue(PPID owner, PHQUEUE queue, PCSZ name) {
    openNames.push_back(name);
    if (failOpen != NO_ERROR) {
        return failOpen;
    }
    auto found = names_.find(name);
    if (found == names_.end()) {
        return ERROR_QUE_NAME_NOT_EXIST;
    }
    *owner = 1;
    *queue = found->second;
    // The second handle is not entered in names_: with 0x100 created and 0x101 opened, closing
    // 0x101 keeps the name and closing 0x100 frees it.
    if (openGivesSecondHandle) {
        *queue = next_++;
        live.insert(*queue);
    }
    return NO_ERROR;
}

APIRET FakeSessions::DosReadQueue(HQUEUE queue, PREQUESTDATA request, PULONG length, PPVOID data,
                                  ULONG element, BOOL32 wait, PBYTE priority, HEV semaphore) {
    reads.push_back({queue, element, wait, semaphore});
    if (failRead != NO_ERROR) {
        return failRead;
    }
    if (live.count(queue) == 0) {
        return ERROR_QUE_INVALID_HANDLE;
    }
    // The flag is shared by all queues, so the pending end goes to whichever live handle reads
    // first.
    if (!ended_) {
        return ERROR_QUE_EMPTY;  // a blocking read would never return
    }
    request->pid = 1;
    request->ulData = 0;
    *length = sizeof element_;
    *data = element_;
    *priority = 0;
    lastElement = element_;
    ended_ = false;
    return NO_ERROR;
}

APIRET FakeSessions::DosCloseQueue(HQUEUE queue) {
    closed.push_back(queue);
    if (live.erase(queue) == 0) {
        return ERROR_QUE_INVALID_HANDLE;
    }
    for (auto it = names_.begin(); it != names_.end(); ++it) {
        if (it->second == queue) {
            names_.erase(it);
            break;
        }
    }
    return NO_ERROR;
}

APIRET FakeSessions::DosStartSession(PSTARTDATA start, PULONG session, PPID process) {
    // Takes const void* because the record's string fields differ in pointer type; null becomes an
    // empty string.
    auto text = [](const void* p) {
        return p != nullptr ? std::string(static_cast<const char*>(p)) : std::string();
    };
    starts.push_back({*start, text(start->PgmTitle), text(start->PgmName), text(start->PgmInputs),
                      text(start->TermQ)});
    if (failStart != NO_ERROR) {
        return failStart;
    }
    *session = 7;
    *process = 4242;
    element_[0] = 7;
    // exitStatus is taken at the start, not at the read, so a test has to set it before the
    // launch.
    element_[1] = exitStatus;
    ended_ = true;
    return NO_ERROR;
}

}  // namespace launchertest
