#include "host/posix/sessions.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/posix/defaults.h"
#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/process.h"
#include "host/posix/queues.h"
#include "host/posix/run_area_internal.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/posix/trace.h"

extern char** environ;

namespace host::posix {
namespace {

// The arguments an OS/2 C runtime makes of a command tail: blanks separate, double quotes
// group and are dropped, backslashes are plain characters.
std::vector<std::string> tailArguments(const char* tail) {
    std::vector<std::string> args;
    if (tail == nullptr) {
        return args;
    }
    // A quote switches grouping without ending the argument, so the tail a "b c"d "" gives three
    // arguments: a, then b cd, then an empty one. A quote left open groups up to the end of the
    // tail.
    std::string current;
    bool inQuotes = false;
    bool have = false;  // "" makes an argument of its own
    for (const char* c = tail; *c != '\0'; ++c) {
        if (*c == '"') {
            inQuotes = !inQuotes;
            have = true;
        } else if ((*c == ' ' || *c == '\t') && !inQuotes) {
            // Runs of blanks add nothing: after the first blank `have` is false until another
            // character or a quote arrives.
            if (have) {
                args.push_back(current);
                current.clear();
                have = false;
            }
        } else {
            current += *c;
            have = true;
        }
    }
    if (have) {
        args.push_back(current);
    }
    return args;
}

// Where each field of the platform's STARTDATA ends: present when Length reaches it.
enum StartDataEnd : USHORT {
    // Each value is the byte offset just past its field. A Length that stops inside a field leaves
    // it out: with 22, PgmInputs (end 20) is present and TermQ (end 24) is absent.
    RELATED_END = 4,
    FGBG_END = 6,
    TRACE_OPT_END = 8,
    PGM_TITLE_END = 12,
    PGM_NAME_END = 16,
    PGM_INPUTS_END = 20,
    TERMQ_END = 24,
    ENVIRONMENT_END = 28,
    INHERIT_OPT_END = 30,
    SESSION_TYPE_END = 32,
    PGM_CONTROL_END = 42,
    OBJECT_BUFF_LEN_END = 60,
};

// The start record as far as its Length says.
struct StartRequest {
    // An empty optional is a field that Length did not reach. Decisions read it as 0 through
    // value_or(0), while the trace shows it as null, so the two cases stay distinguishable there.
    std::optional<USHORT> related, fgbg, traceopt, inherit, type, control;
    const char* title = nullptr;
    const char* program = nullptr;
    const char* inputs = nullptr;
    const char* termq = nullptr;
    const char* environment = nullptr;
    char* objectBuffer = nullptr;
    ULONG objectBuffLen = 0;
};

// The pointers are taken over, not the text behind them, so the result may be used only while the
// caller's record and strings live. DosStartSession keeps to this by using it within the one call.
StartRequest readStartData(const STARTDATA& sd) {
    StartRequest r;
    USHORT length = sd.Length;
    auto number = [&](USHORT end, USHORT value) {
        return length >= end ? std::optional<USHORT>(value) : std::nullopt;
    };
    r.related = number(RELATED_END, sd.Related);
    r.fgbg = number(FGBG_END, sd.FgBg);
    r.traceopt = number(TRACE_OPT_END, sd.TraceOpt);
    r.inherit = number(INHERIT_OPT_END, sd.InheritOpt);
    r.type = number(SESSION_TYPE_END, sd.SessionType);
    r.control = number(PGM_CONTROL_END, sd.PgmControl);
    r.title = length >= PGM_TITLE_END ? sd.PgmTitle : nullptr;
    r.program = length >= PGM_NAME_END ? sd.PgmName : nullptr;
    r.inputs = length >= PGM_INPUTS_END ? reinterpret_cast<const char*>(sd.PgmInputs) : nullptr;
    r.termq = length >= TERMQ_END ? reinterpret_cast<const char*>(sd.TermQ) : nullptr;
    r.environment =
        length >= ENVIRONMENT_END ? reinterpret_cast<const char*>(sd.Environment) : nullptr;
    if (length >= OBJECT_BUFF_LEN_END) {  // a buffer without its length is not written
        r.objectBuffer = sd.ObjectBuffer;
        r.objectBuffLen = sd.ObjectBuffLen;
    }
    return r;
}

// "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives ".". The root case is
// separate because cutting at position 0 would leave an empty string, which checkProgram skips.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why something planted by another user could be run from there: the file or directory is
// writable by group or others, or belongs to someone but the caller or root. Empty when
// nothing speaks against it.
std::string untrustworthy(const struct stat& st) {
    // Only the permission bits count. A directory of mode 1777, such as a usual /tmp, is refused
    // too, although its sticky bit limits who may delete there.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "is writable by group or others";
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    return std::string();
}

// The one line that says which program was not started, why, and what to do.
void refuse(const char* program, const std::string& native, const std::string& why,
            const char* remedy) {
    notice(std::string("not starting ") + program + " (" + native + "): " + why + "; " + remedy);
}

// stat follows symbolic links, so the type, mode and owner tested here are those of the file that
// would run. The directories are tested afterwards, and the first objection ends the check with a
// notice.
APIRET checkProgram(const char* program, const std::string& native) {
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
        return errnoToApiret(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(program, native, "it is no file", "name the program itself");
        return ERROR_ACCESS_DENIED;
    }
    std::string why = untrustworthy(st);
    if (!why.empty()) {
        refuse(program, native, "the program " + why + ", so another user could have planted it",
               "start a copy that only you can write");
        return ERROR_ACCESS_DENIED;
    }
    // For a link /a/run leading to /b/prog both /a and /b are tested, since a writable one of
    // either would do. If realpath fails, the second entry stays empty and is skipped.
    std::string directories[2] = {parentOf(native), ""};
    char real[PATH_MAX];
    if (::realpath(native.c_str(), real) != nullptr) {
        directories[1] = parentOf(real);
    }
    for (const std::string& dir : directories) {
        if (dir.empty()) {
            continue;
        }
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) != 0) {
            return errnoToApiret(errno);
        }
        why = untrustworthy(dst);
        if (!why.empty()) {
            // The library path puts that directory first: a library there is loaded as well.
            refuse(program, native,
                   "its directory " + dir + " " + why +
                       ", so another user could have planted it or a library beside it",
                   "start it from a directory that only you can write");
            return ERROR_ACCESS_DENIED;
        }
    }
    return NO_ERROR;
}

// ELF, or a script with an interpreter line. Anything else needs a runner; the refusal says
// so.
APIRET checkNativeExecutable(const char* program, const std::string& native) {
    // O_CLOEXEC keeps this descriptor out of a child that another thread may start in the
    // meantime.
    int fd = retryOnEintr([&] { return ::open(native.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return errnoToApiret(errno);
    }
    unsigned char head[4] = {};
    ssize_t got = retryOnEintr([&] { return ::read(fd, head, sizeof head); });
    ::close(fd);
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would read on as \x7fE. Each test first checks `got`, so a file shorter than its signature
    // does not match.
    if (got >= 4 && std::memcmp(head,
                                "\x7f"
                                "ELF",
                                4) == 0) {
        return NO_ERROR;
    }
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        return NO_ERROR;
    }
    // This only picks the wording of the notice; both kinds end in ERROR_BAD_EXE_FORMAT.
    bool os2Program = got >= 2 && ((head[0] == 'M' && head[1] == 'Z') ||
                                   (head[0] == 'L' && (head[1] == 'X' || head[1] == 'E')));
    notice(std::string("cannot start ") + program + " (" + native + "): " +
           (os2Program ? "it is an OS/2 program, and no session runner is set"
                       : "it is no program of this system (neither ELF nor a script)") +
           "; set OS2_SESSION_RUNNER to a program that runs it");
    return ERROR_BAD_EXE_FORMAT;
}

// The native directories of an OS/2 library path ("C:\A;D:\B\"), for LD_LIBRARY_PATH.
std::string nativeLibraryPath(const std::string& libpath) {
    std::string out;
    size_t start = 0;
    // The <= lets an empty last entry be visited as well, and the loop still ends: for
    // "C:\A;D:\B\", 10 characters long, start goes 0, 5, 11. Empty entries are dropped below.
    while (start <= libpath.size()) {
        size_t end = libpath.find(';', start);
        if (end == std::string::npos) {
            end = libpath.size();
        }
        std::string entry = libpath.substr(start, end - start);
        ResolvedPath resolved;
        // A directory that does not resolve, or whose native name cannot stand in the list,
        // is left out rather than turned into a wrong entry.
        if (!entry.empty() && resolvePath(entry.c_str(), Need::Existing, resolved) == NO_ERROR &&
            resolved.native.find(':') == std::string::npos) {
            if (!out.empty()) {
                out += ':';
            }
            out += resolved.native;
        }
        start = end + 1;
    }
    return out;
}

bool hasName(const std::string& entry, const char* name) {
    size_t length = std::strlen(name);
    // The size test comes first so that entry[length] exists. Requiring the '=' keeps a longer
    // name such as BEGINLIBPATH2 from matching BEGINLIBPATH.
    return entry.size() > length && entry.compare(0, length, name) == 0 && entry[length] == '=';
}

// The strings are copied, so the result depends on neither the caller's block nor later changes to
// environ. The library path is applied to a given block just as to the inherited environment.
std::vector<std::string> childEnvironment(const StartRequest& r, const std::string& libpath) {
    std::vector<std::string> env;
    if (r.environment != nullptr) {
        // Each step skips one string and its terminator; the empty string after the last one stops
        // the loop. A block that starts with that empty string gives the child an empty
        // environment.
        for (const char* at = r.environment; *at != '\0'; at += std::strlen(at) + 1) {
            env.emplace_back(at);
        }
    } else {
        for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
            env.emplace_back(*at);
        }
    }
    if (r.inherit.value_or(0) != SSF_INHERTOPT_PARENT || libpath.empty()) {
        return env;
    }
    std::string oldLd;
    std::vector<std::string> kept;
    // Existing entries of both names are taken out before the new ones are added, so the child
    // does not find two values for one name. If LD_LIBRARY_PATH occurs more than once, the last
    // value is the one kept.
    for (std::string& entry : env) {
        if (hasName(entry, "LD_LIBRARY_PATH")) {
            oldLd = entry.substr(std::strlen("LD_LIBRARY_PATH="));
        } else if (!hasName(entry, "BEGINLIBPATH")) {
            kept.push_back(std::move(entry));
        }
    }
    kept.push_back("BEGINLIBPATH=" + libpath);
    std::string ld = nativeLibraryPath(libpath);
    // With directories /a and /b and an old value /x the result is /a:/b:/x. The colon is added
    // only between two non-empty parts, because the dynamic loader reads an empty element as the
    // current directory.
    if (!oldLd.empty()) {
        ld = ld.empty() ? oldLd : ld + ":" + oldLd;
    }
    if (!ld.empty()) {
        kept.push_back("LD_LIBRARY_PATH=" + ld);
    }
    return kept;
}

// The result points into `strings`, which must outlive it and stay unchanged until the spawn is
// over. The closing null pointer is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// ENOEXEC gets its own case so that a file the kernel cannot execute yields the same code as one
// turned down by checkNativeExecutable.
APIRET spawnErrorToApiret(int error) {
    return error == ENOEXEC ? ERROR_BAD_EXE_FORMAT : errnoToApiret(error);
}

// The child's end, reported by a thread that waits for it. The thread is made before the
// child, so that a child is never started that nobody would wait for.
struct Watch {
    // Shared by the starting thread and the watcher. The starter fills in sessionId and termq
    // before release sets pid and ready under the mutex; the watcher reads them only after it has
    // seen ready. From then on the watcher owns the object.
    std::mutex mutex;
    std::condition_variable started;
    bool ready = false;
    pid_t pid = -1;  // -1 when the start failed
    USHORT sessionId = 0;
    HQUEUE termq = NULLHANDLE;
};

// Lies outside the values a known end can give: an exit status is 0 to 255, and a signal adds its
// number to 128.
constexpr USHORT UNKNOWN_STATUS = 0xFFFF;

void reportEnd(Watch& w) {
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(w.pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // With SIGCHLD ignored the kernel reaps the child itself, and waitpid fails once it has
    // ended: the end is known, its status is not. The notice still goes out, or the reader
    // would wait for ever.
    bool known = waited == w.pid;
    USHORT exitStatus = !known                ? UNKNOWN_STATUS
                        : WIFEXITED(status)   ? static_cast<USHORT>(WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? static_cast<USHORT>(128 + WTERMSIG(status))
                                              : 0;
    // Traced before the notice: a reader may end the process as soon as it has it. Without
    // memory for the event the session still ends as it did.
    if (traceEnabled()) {
        allocating([&] {
            TraceFields fields;
            fields.number("pid", w.pid);
            if (known) {
                fields.number("status", exitStatus);
            } else {
                fields.null("status");
            }
            traceEvent("session-end", fields);
        });
    }
    if (w.termq == NULLHANDLE) {
        return;
    }
    PVOID block = nullptr;
    if (DosAllocMem(&block, 2 * sizeof(USHORT), PAG_COMMIT | PAG_READ | PAG_WRITE) != NO_ERROR) {
        return;
    }
    USHORT data[2] = {w.sessionId, exitStatus};
    std::memcpy(block, data, sizeof data);
    if (writeHostElement(w.termq, 0, sizeof data, block) != NO_ERROR) {
        DosFreeMem(block);  // the queue was closed meanwhile
    }
}

// Deletes the Watch on both paths, after a failed start as well as after a reported end.
void* watchChild(void* raw) {
    Watch* w = static_cast<Watch*>(raw);
    {
        std::unique_lock<std::mutex> lock(w->mutex);
        // The predicate covers a release that came before this wait began, and also spurious
        // wakeups.
        w->started.wait(lock, [&] { return w->ready; });
    }
    if (w->pid > 0) {
        reportEnd(*w);
    }
    delete w;
    return nullptr;
}

// Must be called once for each watcher started, with -1 if there is no child. Notifying while the
// mutex is held keeps the Watch alive: the watcher cannot leave its wait and delete it before the
// lock is given up. The caller must not touch the Watch afterwards.
void release(Watch* w, pid_t pid) {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->pid = pid;
    w->ready = true;
    w->started.notify_one();
}

// On success the thread is already waiting or about to, and `out` must be passed to release, or
// the thread and its Watch stay for good. On failure `out` is left as it was.
APIRET startWatcher(Watch*& out) {
    Watch* w = new (std::nothrow) Watch();
    if (w == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the watcher, so it is detached and its resources go when it returns.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, watchChild, w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to take ownership, so the Watch is freed here.
        delete w;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    out = w;
    return NO_ERROR;
}

// Ids run from 1 to 65535. At the wrap the sum 65536 becomes 0 in a USHORT, which the loop skips,
// so the next id is 1 again; ids can therefore repeat in a long-running process.
USHORT nextSessionId() {
    static std::atomic<USHORT> counter{0};
    USHORT id;
    do {
        id = static_cast<USHORT>(counter.fetch_add(1) + 1);
    } while (id == 0);
    return id;
}

APIRET startSession(const StartRequest& r, PULONG pidSession, PPID ppid) {
    if (r.program == nullptr || r.program[0] == '\0') {
        return ERROR_INVALID_PARAMETER;  // no default command processor on this host
    }
    ResolvedPath program;
    APIRET rc = resolvePath(r.program, Need::Existing, program);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = checkProgram(r.program, program.native);
    if (rc != NO_ERROR) {
        return rc;
    }
    HQUEUE termq = NULLHANDLE;
    if (r.related.value_or(0) == SSF_RELATED_CHILD && r.termq != nullptr && r.termq[0] != '\0') {
        termq = findQueue(r.termq);
        if (termq == NULLHANDLE) {
            return ERROR_QUE_NAME_NOT_EXIST;  // nobody would learn of the end
        }
    }
    const char* runner = std::getenv("OS2_SESSION_RUNNER");
    if (runner != nullptr && runner[0] == '\0') {
        runner = nullptr;
    }
    std::vector<std::string> args;
    if (runner != nullptr) {
        args = {runner, program.native, r.inputs != nullptr ? r.inputs : ""};
    } else {
        rc = checkNativeExecutable(r.program, program.native);
        if (rc != NO_ERROR) {
            return rc;
        }
        args.push_back(program.native);
        for (std::string& arg : tailArguments(r.inputs)) {
            args.push_back(std::move(arg));
        }
    }

    ensureTempVariable();  // a host without TMP hands its private one down
    char libpathBuffer[1024] = "";
    std::string libpath;
    if (r.inherit.value_or(0) == SSF_INHERTOPT_PARENT &&
        DosQueryExtLIBPATH(libpathBuffer, BEGIN_LIBPATH) == NO_ERROR) {
        libpath = libpathBuffer;
    }
    std::vector<std::string> env = childEnvironment(r, libpath);
    std::string cwd = currentNativeDirectory();
    struct stat cwdStat {};
    if (::stat(cwd.c_str(), &cwdStat) != 0 || !S_ISDIR(cwdStat.st_mode)) {
        return ERROR_PATH_NOT_FOUND;  // the current directory has gone
    }
    // The child changes directory before it runs the runner: a relative runner path is
    // taken from here.
    if (runner != nullptr && runner[0] != '/' && std::strchr(runner, '/') != nullptr) {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr) {
            return errnoToApiret(errno);
        }
        args[0] = std::string(here) + "/" + runner;
    }
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    Watch* watch = nullptr;
    rc = startWatcher(watch);
    if (rc != NO_ERROR) {
        return rc;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The run directory's marker goes along as descriptor 3: its lock then lives as long as
    // the installer, whose copy no later run may take away meanwhile, even if the stub dies.
    int marker = runAreaMarkerForSessions();
    if (marker >= 0) {
        posix_spawn_file_actions_adddup2(&actions, marker, 3);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, marker >= 0 ? 4 : 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    bool search = runner != nullptr && std::strchr(runner, '/') == nullptr;
    int error = search ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        release(watch, -1);
        return spawnErrorToApiret(error);
    }

    USHORT sessionId = nextSessionId();
    watch->sessionId = sessionId;
    watch->termq = termq;
    if (traceEnabled()) {  // best effort: without memory for the event the session runs as well
        allocating([&] {
            std::string cwdOs2;
            if (nativeToOs2(cwd, cwdOs2) != NO_ERROR) {
                cwdOs2 = cwd;
            }
            TraceFields fields;
            fields.text("program", r.program)
                .text("title", r.title)
                .text("inputs", r.inputs)
                .text("termq", r.termq)
                .number("related", r.related)
                .number("fgbg", r.fgbg)
                .number("traceopt", r.traceopt)
                .number("inherit", r.inherit)
                .number("type", r.type)
                .number("control", r.control);
            if (libpath.empty()) {
                fields.null("libpath");
            } else {
                fields.text("libpath", libpath);
            }
            fields.text("cwd", cwdOs2).number("pid", pid).number("session", sessionId);
            traceEvent("session", fields);
        });
    }
    release(watch, pid);
    if (pidSession != nullptr) {
        *pidSession = sessionId;
    }
    if (ppid != nullptr) {
        *ppid = static_cast<PID>(pid);
    }
    return NO_ERROR;
}

}  // namespace

// Exposes the splitter, which is local to this file, so that tests can check it without starting a
// process.
std::vector<std::string> TestHelper::splitCommandTail(const char* tail) {
    return tailArguments(tail);
}

APIRET PosixSessionService::DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName) {
    return createQueue(phq, priority, pszName);
}

APIRET PosixSessionService::DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName) {
    return openQueue(ppid, phq, pszName);
}

APIRET PosixSessionService::DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData,
                                          ULONG priority) {
    return writeQueue(hq, request, cbData, pbData, priority);
}

APIRET PosixSessionService::DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData,
                                         PPVOID ppbuf, ULONG element, BOOL32 wait, PBYTE ppriority,
                                         HEV hsem) {
    return readQueue(hq, pRequest, pcbData, ppbuf, element, wait, ppriority, hsem);
}

APIRET PosixSessionService::DosCloseQueue(HQUEUE hq) {
    return closeQueue(hq);
}

APIRET PosixSessionService::DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid) {
    // PgmName is the last field that must be present, since a start needs a program; whatever lies
    // beyond it is optional.
    if (psd == nullptr || psd->Length < PGM_NAME_END) {
        return ERROR_INVALID_PARAMETER;
    }
    StartRequest request = readStartData(*psd);
    // Emptied first, so that after a success the caller finds an empty string there and not old
    // content.
    if (request.objectBuffer != nullptr && request.objectBuffLen > 0) {
        request.objectBuffer[0] = '\0';
    }
    // Turns a failed allocation during the start into an ordinary return code, so that the naming
    // of the program below covers this case too.
    APIRET rc = allocating(ERROR_NOT_ENOUGH_MEMORY,
                           [&] { return startSession(request, pidSession, ppid); });
    if (rc != NO_ERROR && request.objectBuffer != nullptr && request.objectBuffLen > 0 &&
        request.program != nullptr) {
        size_t count = std::strlen(request.program);
        // One byte is kept for the terminator: a buffer of 5 bytes takes "C:\APP.EXE" as "C:\A".
        // The length is known to be above 0 here, so the subtraction cannot wrap.
        if (count >= request.objectBuffLen) {
            count = request.objectBuffLen - 1;
        }
        std::memcpy(request.objectBuffer, request.program, count);
        request.objectBuffer[count] = '\0';
    }
    return rc;
}

SessionService& defaultSessionService() {
    // Built on the first call, which the language makes safe for concurrent callers; later calls
    // return the same object.
    static PosixSessionService service;
    return service;
}

}  // namespace host::posix
