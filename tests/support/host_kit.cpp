/*
 * Records calls to the host's services and lets a test change their outcome. A file call is packed
 * into a FileCall and passed to run(), where the hook either answers it or lets proceed() reach
 * the target; the process, session and window doubles use plain switches such as failStart
 * instead. FakeProfile, and RecordingSessions without a target, answer from their own members.
 * Only the call log, the gate and the window posts are guarded by a mutex, so the other records
 * need one thread at a time.
 */
#include "tests/support/host_kit.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/crt.h"

namespace testsupport {

void CallLog::add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
}

// ---- Files ------------------------------------------------------------------------------

FileHook failNthCall(FileOp op, long result, long skip, long value) {
    // The order of the tests matters: skip counts down only for calls that match. With skip 1 the
    // first match makes it 0 and goes through, the second fails and makes it -1, and later ones go
    // through again. The counter lives in the closure, so a copy of the hook counts on its own.
    return [op, result, skip, value](FileCall& call) mutable {
        if (call.op == op && (value == -1 || call.value == value) && skip-- == 0) {
            return result;
        }
        return call.proceed();
    };
}

template <class Forward>
long RecordingFiles::run(FileCall& call, const Forward& forward) {
    // A lambda without captures converts to a plain function pointer, so the type of Forward is
    // dropped without allocating. context_ points at the caller's lambda, which lives only for
    // this call: a hook must not keep the FileCall for later. Each proceed() makes the target's
    // call again.
    call.forward_ = [](const void* context) {
        return static_cast<long>((*static_cast<const Forward*>(context))());
    };
    call.context_ = &forward;
    return hook ? hook(call) : call.proceed();
}

APIRET RecordingFiles::DosOpen(PCSZ path, PHFILE file, PULONG action, ULONG size, ULONG attribute,
                               ULONG flags, ULONG mode, PEAOP2 eas) {
    // The entry is added before the call with a provisional rc, which is filled in afterwards
    // through opens.back(). A hook must therefore not clear opens, switch recording on or open
    // another file through this double meanwhile.
    if (recording) {
        opens.push_back({path, size, attribute, flags, mode, eas != nullptr, NO_ERROR});
    }
    FileCall call{FileOp::DosOpen};
    call.path = path;
    auto rc = static_cast<APIRET>(run(call, [&] {
        return target_.DosOpen(path, file, action, size, attribute, flags, mode, eas);
    }));
    if (recording) {
        opens.back().rc = rc;
        if (rc == NO_ERROR) {
            openHandles.insert(*file);
        }
    }
    return rc;
}

APIRET RecordingFiles::DosSetFilePtr(HFILE file, LONG offset, ULONG method, PULONG actual) {
    if (recording) {
        seeks.push_back(method == FILE_BEGIN ? offset : -1);
    }
    FileCall call{FileOp::DosSetFilePtr};
    call.handle = static_cast<long>(file);
    // The hook gets the offset as passed, whatever the method, while seeks holds -1 for a seek
    // that is not from the beginning.
    call.value = offset;
    return static_cast<APIRET>(
        run(call, [&] { return target_.DosSetFilePtr(file, offset, method, actual); }));
}

APIRET RecordingFiles::DosRead(HFILE file, PVOID buffer, ULONG size, PULONG actual) {
    if (recording) {
        reads.push_back(size);
    }
    FileCall call{FileOp::DosRead};
    call.handle = static_cast<long>(file);
    call.value = static_cast<long>(size);
    call.buffer = buffer;
    return static_cast<APIRET>(
        run(call, [&] { return target_.DosRead(file, buffer, size, actual); }));
}

APIRET RecordingFiles::DosWrite(HFILE file, const void* buffer, ULONG size, PULONG actual) {
    FileCall call{FileOp::DosWrite};
    call.handle = static_cast<long>(file);
    call.value = static_cast<long>(size);
    return static_cast<APIRET>(
        run(call, [&] { return target_.DosWrite(file, buffer, size, actual); }));
}

APIRET RecordingFiles::DosClose(HFILE file) {
    // Counted and forgotten before the outcome is known, so a close that the hook fails still
    // leaves openHandles.
    if (recording) {
        closes++;
        openHandles.erase(file);
    }
    FileCall call{FileOp::DosClose};
    call.handle = static_cast<long>(file);
    return static_cast<APIRET>(run(call, [&] { return target_.DosClose(file); }));
}

APIRET RecordingFiles::DosQueryPathInfo(PCSZ path, ULONG level, PVOID buffer, ULONG size) {
    if (recording) {
        pathQueries.push_back(path);
        pathQueryLevels.push_back(level);
    }
    FileCall call{FileOp::DosQueryPathInfo};
    call.path = path;
    call.value = static_cast<long>(level);
    call.buffer = buffer;
    return static_cast<APIRET>(run(call, [&] {
        // This test sits inside the forwarded call, so the hook comes first and can still fail a
        // path listed in existing. For such a path the buffer is left as it was.
        if (existing.count(path) != 0) {
            return static_cast<APIRET>(NO_ERROR);
        }
        return target_.DosQueryPathInfo(path, level, buffer, size);
    }));
}

APIRET RecordingFiles::DosDelete(PCSZ path) {
    if (recording) {
        deletes.push_back(path);
    }
    FileCall call{FileOp::DosDelete};
    call.path = path;
    return static_cast<APIRET>(run(call, [&] { return target_.DosDelete(path); }));
}

APIRET RecordingFiles::DosCreateDir(PCSZ path, PEAOP2 eas) {
    if (recording) {
        dirsCreated.push_back(path);
    }
    FileCall call{FileOp::DosCreateDir};
    call.path = path;
    return static_cast<APIRET>(run(call, [&] { return target_.DosCreateDir(path, eas); }));
}

APIRET RecordingFiles::DosDeleteDir(PCSZ path) {
    if (recording) {
        dirsDeleted.push_back(path);
    }
    FileCall call{FileOp::DosDeleteDir};
    call.path = path;
    return static_cast<APIRET>(run(call, [&] { return target_.DosDeleteDir(path); }));
}

// Leaves no record of its own; a test follows or answers this call through the hook, which can
// write both results by way of number and buffer.
APIRET RecordingFiles::DosQueryCurrentDisk(PULONG disk, PULONG logical) {
    FileCall call{FileOp::DosQueryCurrentDisk};
    call.buffer = logical;
    call.number = disk;
    return static_cast<APIRET>(
        run(call, [&] { return target_.DosQueryCurrentDisk(disk, logical); }));
}

APIRET RecordingFiles::DosQueryCurrentDir(ULONG disk, PBYTE buffer, PULONG room) {
    if (recording) {
        dirDrives.push_back(disk);
        // The room is read before the call, since the same variable also carries a result back.
        dirRooms.push_back(*room);
    }
    FileCall call{FileOp::DosQueryCurrentDir};
    call.value = static_cast<long>(disk);
    call.buffer = buffer;
    call.number = room;
    return static_cast<APIRET>(
        run(call, [&] { return target_.DosQueryCurrentDir(disk, buffer, room); }));
}

APIRET RecordingFiles::DosSetDefaultDisk(ULONG disk) {
    if (recording) {
        defaultDisks.push_back(disk);
    }
    FileCall call{FileOp::DosSetDefaultDisk};
    call.value = static_cast<long>(disk);
    return static_cast<APIRET>(run(call, [&] { return target_.DosSetDefaultDisk(disk); }));
}

APIRET RecordingFiles::DosSetCurrentDir(PCSZ path) {
    if (recording) {
        setDirs.push_back(path);
    }
    FileCall call{FileOp::DosSetCurrentDir};
    call.path = path;
    return static_cast<APIRET>(run(call, [&] { return target_.DosSetCurrentDir(path); }));
}

APIRET RecordingFiles::DosFindFirst(PCSZ fileSpec, PHDIR handle, ULONG attributes, PVOID buffer,
                                    ULONG size, PULONG count, ULONG level) {
    if (recording) {
        // Both *handle and *count are in and out, so the values asked for must be saved before the
        // call; the handle given is read again afterwards, on success only.
        firsts.push_back({fileSpec, *handle, attributes, size, *count, level});
    }
    FileCall call{FileOp::DosFindFirst};
    call.path = fileSpec;
    call.handle = static_cast<long>(*handle);
    call.value = static_cast<long>(attributes);
    call.buffer = buffer;
    call.number = count;
    auto rc = static_cast<APIRET>(run(call, [&] {
        return target_.DosFindFirst(fileSpec, handle, attributes, buffer, size, count, level);
    }));
    if (recording && rc == NO_ERROR) {
        handlesGiven.push_back(*handle);
    }
    return rc;
}

APIRET RecordingFiles::DosFindNext(HDIR handle, PVOID buffer, ULONG size, PULONG count) {
    if (recording) {
        nexts.emplace_back(size, *count);
    }
    FileCall call{FileOp::DosFindNext};
    call.handle = static_cast<long>(handle);
    call.buffer = buffer;
    call.number = count;
    return static_cast<APIRET>(
        run(call, [&] { return target_.DosFindNext(handle, buffer, size, count); }));
}

APIRET RecordingFiles::DosFindClose(HDIR handle) {
    if (recording) {
        findCloses.push_back(handle);
    }
    FileCall call{FileOp::DosFindClose};
    call.handle = static_cast<long>(handle);
    return static_cast<APIRET>(run(call, [&] { return target_.DosFindClose(handle); }));
}

int RecordingFiles::crtSopen(const char* path, int flags, int share, int mode) {
    // An open counts as reading only when neither write flag is set; other flags do not matter.
    if (recording && (flags & (crt::WRONLY | crt::RDWR)) == 0) {
        readOpens.push_back(path);
    }
    FileCall call{FileOp::CrtSopen};
    call.path = path;
    call.value = flags;
    return static_cast<int>(run(call, [&] { return target_.crtSopen(path, flags, share, mode); }));
}

// From here to crtClose the double keeps no records. A test that wants to count or fail these
// calls does so in the hook, by op, handle and value.
int RecordingFiles::crtRead(int handle, void* buffer, unsigned int count) {
    FileCall call{FileOp::CrtRead};
    call.handle = handle;
    call.value = static_cast<long>(count);
    call.buffer = buffer;
    return static_cast<int>(run(call, [&] { return target_.crtRead(handle, buffer, count); }));
}

int RecordingFiles::crtWrite(int handle, const void* buffer, unsigned int count) {
    FileCall call{FileOp::CrtWrite};
    call.handle = handle;
    call.value = static_cast<long>(count);
    return static_cast<int>(run(call, [&] { return target_.crtWrite(handle, buffer, count); }));
}

long RecordingFiles::crtLseek(int handle, long offset, int origin) {
    FileCall call{FileOp::CrtLseek};
    call.handle = handle;
    call.value = offset;
    return run(call, [&] { return target_.crtLseek(handle, offset, origin); });
}

long RecordingFiles::crtTell(int handle) {
    FileCall call{FileOp::CrtTell};
    call.handle = handle;
    return run(call, [&] { return target_.crtTell(handle); });
}

long RecordingFiles::crtFilelength(int handle) {
    FileCall call{FileOp::CrtFilelength};
    call.handle = handle;
    return run(call, [&] { return target_.crtFilelength(handle); });
}

int RecordingFiles::crtFstat(int handle, crt::FileStatus* status) {
    FileCall call{FileOp::CrtFstat};
    call.handle = handle;
    call.buffer = status;
    return static_cast<int>(run(call, [&] { return target_.crtFstat(handle, status); }));
}

unsigned int RecordingFiles::crtGetuid() {
    FileCall call{FileOp::CrtGetuid};
    return static_cast<unsigned int>(run(call, [&] { return target_.crtGetuid(); }));
}

int RecordingFiles::crtClose(int handle) {
    FileCall call{FileOp::CrtClose};
    call.handle = handle;
    return static_cast<int>(run(call, [&] { return target_.crtClose(handle); }));
}

// ---- Process and threads ----------------------------------------------------------------

void Gate::open() {
    // The flag changes under the lock, so a waiter cannot test it, miss the notification and then
    // sleep. Nothing sets it back: once open, later waits return at once.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

bool Gate::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups. The result is false when 10 seconds pass
    // without open().
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
}

APIRET RecordingProcess::DosSetExtLIBPATH(PCSZ path, ULONG flags) {
    // A null path is recorded as an empty string but forwarded as null.
    libpaths.emplace_back(path != nullptr ? path : "", flags);
    return target_.DosSetExtLIBPATH(path, flags);
}

APIRET RecordingProcess::DosFreeMem(PVOID block) {
    freed.push_back(block);
    return target_.DosFreeMem(block);
}

void RecordingProcess::lateStart(ULONG_PTR late) {
    const Late& start = *reinterpret_cast<const Late*>(late);
    // Runs on the new thread. The result of wait() is not used, so after the 10 second limit the
    // function starts even if nobody waited.
    start.gate->wait();
    start.function(start.argument);
}

APIRET RecordingProcess::DosCreateThread(PTID tid, PFNTHREAD function, ULONG_PTR argument,
                                         ULONG flags, ULONG stack) {
    if (log_ != nullptr) {
        log_->add("DosCreateThread");
    }
    if (beforeStart != nullptr) {
        beforeStart();
    }
    // failStart doubles as the initial result: any error in it skips both branches, so no thread
    // is made and the start is recorded with tid 0.
    APIRET rc = failStart;
    if (rc == NO_ERROR && startOnceWaitedFor) {
        // The record is on the heap because the new thread keeps its address: growth of late_
        // moves the pointers, not the records. They stay until the double is destroyed, so the
        // double must outlive the threads it started this way. All of them share one gate, which
        // the first DosWaitThread opens for good.
        late_.push_back(std::make_unique<Late>(Late{function, argument, &waited_}));
        rc = target_.DosCreateThread(tid, lateStart,
                                     reinterpret_cast<ULONG_PTR>(late_.back().get()), flags, stack);
    } else if (rc == NO_ERROR) {
        rc = target_.DosCreateThread(tid, function, argument, flags, stack);
    }
    starts.push_back({function, argument, flags, stack, rc == NO_ERROR ? *tid : 0, rc});
    return rc;
}

APIRET RecordingProcess::DosWaitThread(PTID tid, ULONG option) {
    if (log_ != nullptr) {
        log_->add(option == DCWW_WAIT ? "DosWaitThread" : "DosWaitThread without waiting");
    }
    // The thread id is in and out, so the one asked for is copied before the target can replace
    // it.
    TID wanted = *tid;
    // The gate must open before the blocking wait; otherwise a deferred thread would sit out its
    // full limit while its waiter waits for it.
    waited_.open();
    APIRET rc = target_.DosWaitThread(tid, option);
    waits.emplace_back(wanted, rc);
    return rc;
}

// ---- Profile -----------------------------------------------------------------------------

ULONG FakeProfile::PrfQueryProfileString(HINI hini, PCSZ app, PCSZ key, PCSZ fallback, PVOID buffer,
                                         ULONG size) {
    queries.push_back({hini, app, key, fallback != nullptr ? fallback : "", size});
    std::string value = fallback != nullptr ? fallback : "";
    if (path && std::strcmp(app, "Tolvex") == 0 && std::strcmp(key, "Path") == 0) {
        value = *path;
    }
    // Without this return, size - 1 would wrap around and the terminator would be written to a
    // buffer with no room.
    if (size == 0) {
        return 0;
    }
    // With the value "abcdef" and size 4, three characters and the terminator are stored and 4 is
    // returned; with size 10, all six are stored and 7 is returned.
    ULONG copied = static_cast<ULONG>(std::min<size_t>(value.size(), size - 1));
    std::memcpy(buffer, value.data(), copied);
    static_cast<char*>(buffer)[copied] = '\0';
    return copied + 1;
}

BOOL FakeProfile::PrfWriteProfileString(HINI, PCSZ app, PCSZ key, PCSZ value) {
    // The key is tested for null before it is compared. A null value removes the entry and is
    // recorded as nullopt; writes to other entries change nothing but still return TRUE.
    if (std::strcmp(app, "Tolvex") == 0 && key != nullptr && std::strcmp(key, "Path") == 0) {
        writes.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        path = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    return TRUE;
}

// ---- Queues and sessions -----------------------------------------------------------------

APIRET RecordingSessions::DosCreateQueue(PHQUEUE queue, ULONG priority, PCSZ name) {
    creates.emplace_back(priority, name);
    if (failCreate != NO_ERROR) {
        return failCreate;
    }
    if (target_ != nullptr) {
        APIRET rc = target_->DosCreateQueue(queue, priority, name);
        if (rc == NO_ERROR) {
            live.insert(*queue);
        }
        return rc;
    }
    // Without a target, names are compared exactly as given, and a name stays taken until the
    // handle that created it is closed.
    if (names_.count(name) != 0) {
        return ERROR_QUE_DUPLICATE;
    }
    *queue = next_++;
    names_[name] = *queue;
    live.insert(*queue);
    // There is one pending ending for all queues, so a new queue starts without one left over from
    // an earlier session.
    ended_ = false;
    return NO_ERROR;
}

APIRET RecordingSessions::DosOpenQueue(PPID owner, PHQUEUE queue, PCSZ name) {
    openNames.push_back(name);
    if (failOpen != NO_ERROR) {
        return failOpen;
    }
    if (target_ != nullptr) {
        APIRET rc = target_->DosOpenQueue(owner, queue, name);
        if (rc == NO_ERROR) {
            live.insert(*queue);
        }
        return rc;
    }
    auto found = names_.find(name);
    if (found == names_.end()) {
        return ERROR_QUE_NAME_NOT_EXIST;
    }
    *owner = 1;
    *queue = found->second;
    // The extra handle is live but not entered in names_: if creating gave 0x100, opening may give
    // 0x101, and closing 0x101 leaves the name in place.
    if (openGivesSecondHandle) {
        *queue = next_++;
        live.insert(*queue);
    }
    return NO_ERROR;
}

APIRET RecordingSessions::DosWriteQueue(HQUEUE queue, ULONG request, ULONG length, PVOID data,
                                        ULONG priority) {
    if (target_ != nullptr) {
        return target_->DosWriteQueue(queue, request, length, data, priority);
    }
    // Without a target nothing can be written to a queue; the endings that reads deliver come from
    // DosStartSession alone.
    return ERROR_QUE_EMPTY;
}

APIRET RecordingSessions::DosReadQueue(HQUEUE queue, PREQUESTDATA request, PULONG length,
                                       PPVOID data, ULONG element, BOOL32 wait, PBYTE priority,
                                       HEV semaphore) {
    reads.push_back({queue, element, wait, semaphore});
    if (target_ != nullptr) {
        if (failRead == NO_ERROR) {
            APIRET rc = target_->DosReadQueue(queue, request, length, data, element, wait, priority,
                                              semaphore);
            lastElement = rc == NO_ERROR ? *data : nullptr;
            return rc;
        }
        // The session ends first, so that no started program outlives the test.
        PVOID taken = nullptr;
        // The element goes into a local variable, so the caller's *data stays untouched, and it is
        // freed here because a caller that gets an error has no block to free.
        if (target_->DosReadQueue(queue, request, length, &taken, element, wait, priority,
                                  semaphore) == NO_ERROR &&
            taken != nullptr) {
            DosFreeMem(taken);
        }
        return failRead;
    }
    if (failRead != NO_ERROR) {
        return failRead;
    }
    // Any live handle will do: the ending is not matched to the queue the session named.
    if (live.count(queue) == 0) {
        return ERROR_QUE_INVALID_HANDLE;
    }
    if (!ended_) {
        return ERROR_QUE_EMPTY;  // a blocking read would never return
    }
    PVOID block = nullptr;
    // The block is allocated this way because the reader owns it and releases it with DosFreeMem.
    APIRET rc = DosAllocMem(&block, sizeof ending_, PAG_COMMIT | PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::memcpy(block, ending_, sizeof ending_);
    request->pid = 1;
    request->ulData = 0;
    *length = sizeof ending_;
    *data = block;
    *priority = 0;
    lastElement = block;
    // Each ending is delivered once; the next read finds the queue empty until another session
    // starts.
    ended_ = false;
    return NO_ERROR;
}

APIRET RecordingSessions::DosCloseQueue(HQUEUE queue) {
    closed.push_back(queue);
    if (target_ != nullptr) {
        // With a target the handle leaves live whatever the target answers.
        live.erase(queue);
        return target_->DosCloseQueue(queue);
    }
    if (live.erase(queue) == 0) {
        return ERROR_QUE_INVALID_HANDLE;
    }
    // Only the creating handle is found here, and its name becomes free for DosCreateQueue again;
    // a second handle from DosOpenQueue matches no entry.
    for (auto it = names_.begin(); it != names_.end(); ++it) {
        if (it->second == queue) {
            names_.erase(it);
            break;
        }
    }
    return NO_ERROR;
}

APIRET RecordingSessions::DosStartSession(PSTARTDATA start, PULONG session, PPID process) {
    auto text = [](const void* p) {
        return p != nullptr ? std::string(static_cast<const char*>(p)) : std::string();
    };
    // The strings are copied because the record's pointers belong to the caller and may not
    // outlast the call. A start made to fail is recorded as well.
    starts.push_back({*start, text(start->PgmTitle), text(start->PgmName), text(start->PgmInputs),
                      text(start->TermQ)});
    if (failStart != NO_ERROR) {
        return failStart;
    }
    if (target_ != nullptr) {
        return target_->DosStartSession(start, session, process);
    }
    *session = 7;
    *process = 4242;
    // The status is taken now, so exitStatus must be set before the start: with 3 in it, the next
    // read delivers {7, 3}. A second start before that read replaces the first ending.
    ending_[0] = 7;
    ending_[1] = exitStatus;
    ended_ = true;
    return NO_ERROR;
}

// ---- Presentation Manager ----------------------------------------------------------------

void RecordingPresentation::add(const std::string& call) {
    if (log_ != nullptr) {
        log_->add(call);
    }
}

size_t RecordingPresentation::postsOf(ULONG msg) {
    std::lock_guard<std::mutex> lock(postMutex);
    return std::count_if(posts.begin(), posts.end(), [&](const Post& p) { return p.msg == msg; });
}

HAB RecordingPresentation::WinInitialize(ULONG options) {
    anchor = target_.WinInitialize(options);
    return anchor;
}

HWND RecordingPresentation::WinCreateStdWindow(HWND parent, ULONG style, PULONG flags,
                                               PCSZ clientClass, PCSZ title, ULONG clientStyle,
                                               HMODULE module, ULONG id, PHWND client) {
    add("WinCreateStdWindow");
    // The target gets a pointer it could write through, so the flags asked for are saved first.
    ULONG flagsIn = *flags;
    HWND frame = target_.WinCreateStdWindow(parent, style, flags, clientClass, title, clientStyle,
                                            module, id, client);
    // clientClass and title are kept as pointers, so they can be read only while the caller's
    // strings last.
    stdCreate = StdCreate{parent,      style,  flagsIn, clientClass, title,
                          clientStyle, module, id,      frame,       *client};
    return frame;
}

BOOL RecordingPresentation::WinSetPresParam(HWND hwnd, ULONG id, ULONG size, PVOID bytes) {
    add("WinSetPresParam " + std::to_string(id));
    // The length comes from size, so zero bytes inside the value, or a terminator counted in it,
    // are kept.
    params.push_back({hwnd, id, std::string(static_cast<const char*>(bytes), size)});
    return target_.WinSetPresParam(hwnd, id, size, bytes);
}

BOOL RecordingPresentation::WinSetWindowText(HWND hwnd, PCSZ text) {
    add("WinSetWindowText");
    texts.emplace_back(hwnd, text);
    return target_.WinSetWindowText(hwnd, text);
}

LONG RecordingPresentation::WinQuerySysValue(HWND desktop, LONG value) {
    add("WinQuerySysValue " + std::to_string(value) +
        (desktop == HWND_DESKTOP ? "" : " not on the desktop"));
    return target_.WinQuerySysValue(desktop, value);
}

BOOL RecordingPresentation::WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx,
                                            LONG cy, ULONG flags) {
    add("WinSetWindowPos");
    positions.push_back({hwnd, behind, x, y, cx, cy, flags});
    return target_.WinSetWindowPos(hwnd, behind, x, y, cx, cy, flags);
}

HWND RecordingPresentation::WinCreateWindow(HWND parent, PCSZ windowClass, PCSZ name, ULONG style,
                                            LONG x, LONG y, LONG cx, LONG cy, HWND owner,
                                            HWND behind, ULONG id, PVOID controlData,
                                            PVOID presParams) {
    add("WinCreateWindow");
    creates.push_back({parent, windowClass, name != nullptr ? name : "(null)", style, x, y, cx, cy,
                       owner, behind, id, controlData, presParams});
    // The refusal comes after the record, so a test still sees the attempt. It applies to every
    // call made while the flag is set, whatever the parent.
    if (refuseObjectWindow) {
        return NULLHANDLE;
    }
    HWND hwnd = target_.WinCreateWindow(parent, windowClass, name, style, x, y, cx, cy, owner,
                                        behind, id, controlData, presParams);
    if (parent == HWND_OBJECT) {
        objectWindow = hwnd;
    }
    return hwnd;
}

BOOL RecordingPresentation::WinGetMsg(HAB hab, PQMSG message, HWND filter, ULONG first,
                                      ULONG last) {
    add("WinGetMsg" + std::string(hab == anchor ? "" : " on another anchor") +
        (filter == NULLHANDLE && first == 0 && last == 0 ? "" : " filtered"));
    // The look is taken before forwarding, which may block or hand out a message that changes the
    // windows. If the frame cannot be inspected, frameSeen stays empty and the next call tries
    // again.
    if (!frameSeen && stdCreate) {
        WindowRecord record;
        if (HostHooks::inspectWindow(stdCreate->frame, record)) {
            frameSeen = record;
        }
        if (HostHooks::inspectWindow(stdCreate->client, record)) {
            clientSeen = record;
        }
        if (HostHooks::inspectWindow(objectWindow, record)) {
            objectSeen = record;
        }
        activeSeen = HostHooks::activeWindow();
    }
    return target_.WinGetMsg(hab, message, filter, first, last);
}

MRESULT RecordingPresentation::WinDispatchMsg(HAB hab, PQMSG message) {
    add("WinDispatchMsg " + std::to_string(message->msg));
    return target_.WinDispatchMsg(hab, message);
}

BOOL RecordingPresentation::WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    {
        // The lock covers only the record and is released before forwarding, so a slow target does
        // not hold up other posting threads or postsOf(). Posts stay out of the log, whose order
        // they would make depend on thread timing.
        std::lock_guard<std::mutex> lock(postMutex);
        posts.push_back({hwnd, msg, LONGFROMMP(mp1), LONGFROMMP(mp2)});
    }
    return target_.WinPostMsg(hwnd, msg, mp1, mp2);
}

BOOL RecordingPresentation::WinDestroyWindow(HWND hwnd) {
    // The two known windows are logged by role, so an expected log needs no handle values for
    // them. The line is added before forwarding, so calls made during the destruction follow it.
    std::string which = hwnd == objectWindow                    ? "object"
                        : stdCreate && hwnd == stdCreate->frame ? "frame"
                                                                : std::to_string(hwnd);
    add("WinDestroyWindow " + which);
    destroyed.push_back(hwnd);
    return target_.WinDestroyWindow(hwnd);
}

}  // namespace testsupport
