// The unpack step on the real host: the wait window and the object window as Presentation
// Manager keeps them, the worker thread, the ways the loop can end, and what the worker takes
// from which archive. Drive X: is a private directory (X:\STUB holds the stub, X:\START is
// the start directory, X:\TMP the target); Y: is the start directory's own drive root and Z:
// the target's. Seam wrappers record the calls and inject the faults the host never makes.
#include "launcher/unpack.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "host/crt.h"
#include "host/posix/paths.h"
#include "host/posix/presentation.h"
#include "host/services.h"
#include "launcher/globals.h"
#include "launcher/path_helpers.h"
#include "launcher/result_codes.h"
#include "tests/launcher/fakes.h"
#include "tests/support/lx_builder.h"

namespace {

namespace fs = std::filesystem;
using host::posix::WindowRecord;
using launchertest::ScopedEnv;
using launchertest::TempDir;

const std::vector<std::string> kCopyFiles = {"tolvex.exe", "tvxrtl.dll", "tolvex.hlp", "tolvex.tmf",
                                             "tolvex.ini"};

// What a file of the test's world holds.
enum class Kind { Installer, NoPack, NoArchive };

struct Item {
    std::string path;  // native, below the root, e.g. "START/SETUP.TVX"
    Kind kind;
    std::string version = "1.0.13";  // of an installer's TOLVEX.EXE
    std::string marker = "";         // TOLVEX.HLP's contents: where a copy came from
};

// A stand-alone archive with an application pack and, for an installer, the installer pack;
// or a file that is no archive at all.
void writeItem(const fs::path& root, const Item& item) {
    fs::path out = root / item.path;
    fs::create_directories(out.parent_path());
    if (item.kind == Kind::NoArchive) {
        std::ofstream(out, std::ios::binary) << "MZ not an archive, not an installer\n";
        return;
    }
    ArchiveWriter writer;
    auto check = [&](uint32_t rc) { ASSERT_EQ(rc, 0U) << writer.message(); };
    check(writer.setScript("<head><pack number=1 title=\"Application\"/></head>"));
    if (item.kind == Kind::Installer) {
        check(writer.addPack(INSTALLER_PACK, "Tolvex"));
        std::vector<uint8_t> exe = lxfixture::buildLxImage(lxfixture::installerImage(item.version));
        check(writer.addFile(INSTALLER_PACK, "tolvex.exe", exe.data(), exe.size(), METHOD_BZIP2));
        for (size_t i = 1; i < kCopyFiles.size(); i++) {
            std::string body = i == 2 ? item.marker : "part of the installer\n";
            check(writer.addFile(INSTALLER_PACK, kCopyFiles[i].c_str(), body.data(), body.size(),
                                 i % 2 == 0 ? METHOD_STORED : METHOD_BZIP2));
        }
    }
    const std::string readme = "The application.\n";
    check(writer.addPack(1, "Application"));
    check(writer.addFile(1, "README.TXT", readme.data(), readme.size(), METHOD_BZIP2));
    check(writer.write(out.c_str()));
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<nlohmann::json> traceEvents(const fs::path& path, const std::string& event) {
    std::vector<nlohmann::json> found;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.value("event", "") == event) {
            found.push_back(parsed);
        }
    }
    return found;
}

std::string currentDrivePath() {
    char buffer[CCHMAXPATH] = {};
    EXPECT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    return buffer;
}

// Nanoseconds a thread of this process has run (the scheduler's own account).
uint64_t cpuNanos(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t nanos = 0;
    in >> nanos;
    return nanos;
}

// The calls of the main thread, in order, as one log shared by the wrappers.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
};

// Opened once, waited for with a limit (a test that is failing must still end).
class Gate {
  public:
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Records what the unpack asks of Presentation Manager; the object window can be refused.
// The windows are looked at while the loop runs, at its first WinGetMsg.
struct RecordingPm : host::PresentationServiceWrapper {
    RecordingPm(host::PresentationService& target, CallLog& log)
        : PresentationServiceWrapper(target), log(log) {}

    struct StdCreate {
        HWND parent;
        ULONG style, flags;
        PCSZ clientClass;
        PCSZ title;
        ULONG clientStyle;
        HMODULE module;
        ULONG id;
        HWND frame, client;
    };
    struct Create {
        HWND parent;
        PCSZ windowClass;
        std::string name;
        ULONG style;
        LONG x, y, cx, cy;
        HWND owner, behind;
        ULONG id;
        PVOID controlData, presParams;
    };
    struct Param {
        HWND hwnd;
        ULONG id;
        std::string bytes;
    };
    struct Position {
        HWND hwnd, behind;
        LONG x, y, cx, cy;
        ULONG flags;
    };
    struct Post {
        HWND hwnd;
        ULONG msg, mp1, mp2;
    };

    CallLog& log;
    bool refuseObjectWindow = false;
    std::optional<StdCreate> stdCreate;
    std::vector<Create> creates;
    std::vector<Param> params;
    std::vector<std::pair<HWND, std::string>> texts;
    std::vector<Position> positions;
    std::vector<HWND> destroyed;
    std::optional<WindowRecord> frameSeen, clientSeen, objectSeen;
    HWND activeSeen = NULLHANDLE;
    std::mutex postMutex;
    std::vector<Post> posts;  // from any thread

    HWND WinCreateStdWindow(HWND parent, ULONG style, PULONG flags, PCSZ clientClass, PCSZ title,
                            ULONG clientStyle, HMODULE module, ULONG id, PHWND client) override {
        log.add("WinCreateStdWindow");
        ULONG flagsIn = *flags;
        HWND frame = target_.WinCreateStdWindow(parent, style, flags, clientClass, title,
                                                clientStyle, module, id, client);
        stdCreate = StdCreate{parent,      style,  flagsIn, clientClass, title,
                              clientStyle, module, id,      frame,       *client};
        return frame;
    }
    BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG size, PVOID bytes) override {
        log.add("WinSetPresParam " + std::to_string(id));
        params.push_back({hwnd, id, std::string(static_cast<const char*>(bytes), size)});
        return target_.WinSetPresParam(hwnd, id, size, bytes);
    }
    BOOL WinSetWindowText(HWND hwnd, PCSZ text) override {
        log.add("WinSetWindowText");
        texts.emplace_back(hwnd, text);
        return target_.WinSetWindowText(hwnd, text);
    }
    LONG WinQuerySysValue(HWND desktop, LONG value) override {
        log.add("WinQuerySysValue " + std::to_string(value) +
                (desktop == HWND_DESKTOP ? "" : " not on the desktop"));
        return target_.WinQuerySysValue(desktop, value);
    }
    BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy,
                         ULONG flags) override {
        log.add("WinSetWindowPos");
        positions.push_back({hwnd, behind, x, y, cx, cy, flags});
        return target_.WinSetWindowPos(hwnd, behind, x, y, cx, cy, flags);
    }
    HWND WinCreateWindow(HWND parent, PCSZ windowClass, PCSZ name, ULONG style, LONG x, LONG y,
                         LONG cx, LONG cy, HWND owner, HWND behind, ULONG id, PVOID controlData,
                         PVOID presParams) override {
        log.add("WinCreateWindow");
        creates.push_back({parent, windowClass, name != nullptr ? name : "(null)", style, x, y, cx,
                           cy, owner, behind, id, controlData, presParams});
        if (refuseObjectWindow) {
            return NULLHANDLE;
        }
        return target_.WinCreateWindow(parent, windowClass, name, style, x, y, cx, cy, owner,
                                       behind, id, controlData, presParams);
    }
    BOOL WinGetMsg(HAB hab, PQMSG message, HWND filter, ULONG first, ULONG last) override {
        log.add("WinGetMsg" + std::string(hab == StubAnchorBlock ? "" : " on another anchor") +
                (filter == NULLHANDLE && first == 0 && last == 0 ? "" : " filtered"));
        if (!frameSeen && stdCreate) {
            WindowRecord record;
            if (host::posix::inspectWindow(stdCreate->frame, record)) {
                frameSeen = record;
            }
            if (host::posix::inspectWindow(stdCreate->client, record)) {
                clientSeen = record;
            }
            if (host::posix::inspectWindow(NotifyWindow, record)) {
                objectSeen = record;
            }
            activeSeen = host::posix::activeWindow();
        }
        return target_.WinGetMsg(hab, message, filter, first, last);
    }
    MRESULT WinDispatchMsg(HAB hab, PQMSG message) override {
        log.add("WinDispatchMsg " + std::to_string(message->msg));
        return target_.WinDispatchMsg(hab, message);
    }
    BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) override {
        {
            std::lock_guard<std::mutex> lock(postMutex);
            posts.push_back({hwnd, msg, LONGFROMMP(mp1), LONGFROMMP(mp2)});
        }
        return target_.WinPostMsg(hwnd, msg, mp1, mp2);
    }
    BOOL WinDestroyWindow(HWND hwnd) override {
        std::string which = hwnd == NotifyWindow                    ? "object"
                            : stdCreate && hwnd == stdCreate->frame ? "frame"
                                                                    : std::to_string(hwnd);
        log.add("WinDestroyWindow " + which);
        destroyed.push_back(hwnd);
        return target_.WinDestroyWindow(hwnd);
    }

    size_t postsOf(ULONG msg) {
        std::lock_guard<std::mutex> lock(postMutex);
        return std::count_if(posts.begin(), posts.end(),
                             [&](const Post& p) { return p.msg == msg; });
    }
};

// Records the worker's start and the waits for it; the start can fail, something can be done
// just before it, and the worker can be made to begin only once the main thread waits for it.
struct RecordingThreads : host::ProcessServiceWrapper {
    RecordingThreads(host::ProcessService& target, CallLog& log)
        : ProcessServiceWrapper(target), log(log) {}

    struct Start {
        PFNTHREAD function;
        ULONG_PTR argument;
        ULONG flags, stack;
        TID tid;
        APIRET rc;
    };

    CallLog& log;
    APIRET failStart = NO_ERROR;
    void (*beforeStart)() = nullptr;
    bool startOnceWaitedFor = false;
    std::vector<Start> starts;
    std::vector<std::pair<TID, APIRET>> waits;

    static Gate& mainWaits() {
        static Gate gate;
        return gate;
    }
    static void lateWorker(ULONG_PTR targetDir) {
        mainWaits().wait();
        UnpackThread(targetDir);
    }

    APIRET DosCreateThread(PTID tid, PFNTHREAD function, ULONG_PTR argument, ULONG flags,
                           ULONG stack) override {
        log.add("DosCreateThread");
        if (beforeStart != nullptr) {
            beforeStart();
        }
        APIRET rc = failStart;
        if (rc == NO_ERROR) {
            rc = target_.DosCreateThread(tid, startOnceWaitedFor ? lateWorker : function, argument,
                                         flags, stack);
        }
        starts.push_back({function, argument, flags, stack, rc == NO_ERROR ? *tid : 0, rc});
        return rc;
    }
    APIRET DosWaitThread(PTID tid, ULONG option) override {
        log.add(option == DCWW_WAIT ? "DosWaitThread" : "DosWaitThread without waiting");
        TID wanted = *tid;
        mainWaits().open();
        APIRET rc = target_.DosWaitThread(tid, option);
        waits.emplace_back(wanted, rc);
        return rc;
    }
};

// Records searches and the archives opened for reading; the start directory's drive query and
// the search can be made to fail, or to succeed without a match.
struct RecordingSearch : host::FileServiceWrapper {
    using FileServiceWrapper::FileServiceWrapper;

    struct First {
        std::string fileSpec;
        HDIR handleIn;
        ULONG attributes, size, count, level;
    };

    APIRET failCurrentDisk = NO_ERROR;
    APIRET failFirst = NO_ERROR;
    bool firstFindsNothing = false;  // 0 with a match count of 0
    bool nextFindsNothing = false;
    void (*onFirstOpen)() = nullptr;  // runs on the worker, at its first archive open
    std::vector<First> firsts;
    std::vector<std::pair<ULONG, ULONG>> nexts;  // size, count
    std::vector<HDIR> handlesGiven, closes;
    std::vector<std::string> opened;  // archives, in order

    APIRET DosQueryCurrentDisk(PULONG drive, PULONG logical) override {
        if (failCurrentDisk != NO_ERROR) {
            return failCurrentDisk;
        }
        return target_.DosQueryCurrentDisk(drive, logical);
    }
    APIRET DosFindFirst(PCSZ fileSpec, PHDIR handle, ULONG attributes, PVOID buffer, ULONG size,
                        PULONG count, ULONG level) override {
        firsts.push_back({fileSpec, *handle, attributes, size, *count, level});
        if (failFirst != NO_ERROR) {
            return failFirst;
        }
        APIRET rc = target_.DosFindFirst(fileSpec, handle, attributes, buffer, size, count, level);
        if (rc == NO_ERROR) {
            handlesGiven.push_back(*handle);
            if (firstFindsNothing) {
                *count = 0;
            }
        }
        return rc;
    }
    APIRET DosFindNext(HDIR handle, PVOID buffer, ULONG size, PULONG count) override {
        nexts.emplace_back(size, *count);
        APIRET rc = target_.DosFindNext(handle, buffer, size, count);
        if (rc == NO_ERROR && nextFindsNothing) {
            *count = 0;
        }
        return rc;
    }
    APIRET DosFindClose(HDIR handle) override {
        closes.push_back(handle);
        return target_.DosFindClose(handle);
    }
    int crtSopen(const char* path, int flags, int share, int mode) override {
        if ((flags & (crt::WRONLY | crt::RDWR)) == 0) {
            if (opened.empty() && onFirstOpen != nullptr) {
                onFirstOpen();
            }
            opened.push_back(path);
        }
        return target_.crtSopen(path, flags, share, mode);
    }
};

// Drive map changes end with the map as it was.
struct DriveMapRestore {
    ~DriveMapRestore() { host::posix::reloadDriveMap(); }
};

class UnpackTest : public testing::Test {
  protected:
    TempDir rootDir;
    fs::path root = rootDir.path();
    DriveMapRestore restoreMap;
    ScopedEnv driveX{"OS2_DRIVE_X", root.c_str()};
    ScopedEnv driveY{"OS2_DRIVE_Y", (root / "START").c_str()};
    ScopedEnv driveZ{"OS2_DRIVE_Z", (root / "TMP").c_str()};
    ScopedEnv traceFile{"OS2_TRACE", (root / "trace.jsonl").c_str()};
    ScopedEnv display{"OS2_PM", "none"};
    ScopedEnv screen{"OS2_SCREEN", nullptr};

    CallLog log;
    RecordingPm pm{host::presentationService(), log};
    RecordingThreads threads{host::processService(), log};
    RecordingSearch files{host::fileService()};
    host::ScopedService<host::PresentationService> pmGuard{pm};
    host::ScopedService<host::ProcessService> threadsGuard{threads};
    host::ScopedService<host::FileService> filesGuard{files};

    void SetUp() override {
        for (const char* dir : {"STUB", "START", "TMP"}) {
            fs::create_directory(root / dir);
        }
        host::posix::reloadDriveMap();
        host::posix::resetPresentation();
        StubAnchorBlock = WinInitialize(0);
        StubMessageQueue = WinCreateMsgQueue(StubAnchorBlock, 0);
        ASSERT_NE(StubMessageQueue, NULLHANDLE);
        std::strcpy(StubExePath, "X:\\STUB\\SETUP.EXE");
        ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
    }
    void TearDown() override { host::posix::resetPresentation(); }

    void world(const std::vector<Item>& items) {
        for (const Item& item : items) {
            writeItem(root, item);
        }
    }
    ULONG unpack(const char* targetDir = "X:\\TMP") {
        log.calls.clear();
        return UnpackInstaller(targetDir);
    }
    std::vector<std::string> copyInTmp() { return filesIn(root / "TMP"); }
    std::string markerInTmp() { return readText(root / "TMP" / "tolvex.hlp"); }

    // Both windows are gone, and every worker that was started has been waited for.
    void expectNothingLeft() {
        EXPECT_TRUE(host::posix::liveWindows().empty());
        for (const RecordingThreads::Start& start : threads.starts) {
            if (start.rc == NO_ERROR) {
                EXPECT_TRUE(std::count(threads.waits.begin(), threads.waits.end(),
                                       std::pair<TID, APIRET>(start.tid, NO_ERROR)) == 1)
                    << "worker " << start.tid << " was not waited for";
            }
        }
    }
};

std::vector<std::string> sortedCopy() {
    std::vector<std::string> names = kCopyFiles;
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(UnpackTest, ShowsTheWaitWindowRunsTheWorkerAndTakesBothWindowsAway) {
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    const char* target = "X:\\TMP";
    EXPECT_EQ(UnpackInstaller(target), NO_ERROR);
    EXPECT_EQ(copyInTmp(), sortedCopy());

    EXPECT_EQ(log.calls, (std::vector<std::string>{
                             "WinCreateStdWindow",
                             "WinSetPresParam 1",
                             "WinSetPresParam 3",
                             "WinSetPresParam 15",
                             "WinSetWindowText",
                             "WinQuerySysValue 21",
                             "WinQuerySysValue 20",
                             "WinSetWindowPos",
                             "WinCreateWindow",
                             "DosCreateThread",
                             "WinGetMsg",
                             "WinDispatchMsg 4096",  // the result is dispatched too
                             "DosWaitThread",
                             "WinDestroyWindow object",
                             "WinDestroyWindow frame",
                         }));

    // The frame: hidden at creation, animated, a dialog border and nothing else.
    ASSERT_TRUE(pm.stdCreate);
    const RecordingPm::StdCreate& frame = *pm.stdCreate;
    EXPECT_EQ(frame.parent, HWND_DESKTOP);
    EXPECT_EQ(frame.style, 0x00400000U);
    EXPECT_EQ(frame.flags, 0x1100U);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame.clientClass), 0xFFFF0005U);  // WC_STATIC
    EXPECT_TRUE(frame.title == nullptr || *frame.title == '\0');
    EXPECT_EQ(frame.clientStyle, 0x501U);
    EXPECT_EQ(frame.module, NULLHANDLE);
    EXPECT_EQ(frame.id, 0U);

    // Colours and font on the client, in this order, with their exact bytes.
    ASSERT_EQ(pm.params.size(), 3U);
    const std::string black("\x00\x00\x00\x00", 4), white("\xFF\xFF\xFF\x00", 4);
    const std::string font("9.WarpSans Bold\0", 16);
    EXPECT_EQ(pm.params[0].id, PP_FOREGROUNDCOLOR);
    EXPECT_EQ(pm.params[0].bytes, black);
    EXPECT_EQ(pm.params[1].id, PP_BACKGROUNDCOLOR);
    EXPECT_EQ(pm.params[1].bytes, white);
    EXPECT_EQ(pm.params[2].id, PP_FONTNAMESIZE);
    EXPECT_EQ(pm.params[2].bytes, font);
    for (const RecordingPm::Param& param : pm.params) {
        EXPECT_EQ(param.hwnd, frame.client) << param.id;
    }
    ASSERT_EQ(pm.texts.size(), 1U);
    EXPECT_EQ(pm.texts[0].first, frame.client);
    EXPECT_EQ(pm.texts[0].second, "Please wait while Tolvex unpacks itself...");

    ASSERT_EQ(pm.positions.size(), 1U);
    const RecordingPm::Position& pos = pm.positions[0];
    EXPECT_EQ(pos.hwnd, frame.frame);
    EXPECT_EQ(pos.behind, HWND_TOP);
    EXPECT_EQ(pos.x, 212);
    EXPECT_EQ(pos.y, 344);
    EXPECT_EQ(pos.cx, 600);
    EXPECT_EQ(pos.cy, 80);
    EXPECT_EQ(pos.flags, 0x8BU);

    // As Presentation Manager held them while the loop ran.
    ASSERT_TRUE(pm.frameSeen && pm.clientSeen && pm.objectSeen);
    EXPECT_TRUE(pm.frameSeen->visible);
    EXPECT_EQ(pm.frameSeen->style, 0x00400000U);
    EXPECT_EQ(pm.frameSeen->frameFlags, 0x1100U);
    EXPECT_EQ(pm.frameSeen->text, "");
    EXPECT_EQ(pm.frameSeen->client, frame.client);
    EXPECT_EQ(pm.activeSeen, frame.frame);
    EXPECT_EQ(pm.clientSeen->windowClass, 0xFFFF0005U);
    EXPECT_EQ(pm.clientSeen->style, 0x501U);
    EXPECT_EQ(pm.clientSeen->text, "Please wait while Tolvex unpacks itself...");
    EXPECT_EQ(pm.clientSeen->presParams,
              (std::map<ULONG, std::string>{{1, black}, {3, white}, {15, font}}));

    // The object window: an invisible button below HWND_OBJECT, nothing else set.
    ASSERT_EQ(pm.creates.size(), 1U);
    const RecordingPm::Create& object = pm.creates[0];
    EXPECT_EQ(object.parent, HWND_OBJECT);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object.windowClass), 0xFFFF0003U);  // WC_BUTTON
    EXPECT_EQ(object.name, "");
    EXPECT_EQ(object.style, 0U);
    EXPECT_EQ(object.x | object.y | object.cx | object.cy, 0);
    EXPECT_EQ(object.owner, NULLHANDLE);
    EXPECT_EQ(object.behind, HWND_BOTTOM);
    EXPECT_EQ(object.id, 0U);
    EXPECT_EQ(object.controlData, nullptr);
    EXPECT_EQ(object.presParams, nullptr);
    EXPECT_EQ(pm.objectSeen->parent, HWND_OBJECT);
    EXPECT_EQ(pm.objectSeen->windowClass, 0xFFFF0003U);
    EXPECT_FALSE(pm.objectSeen->visible);
    EXPECT_EQ(pm.objectSeen->hwnd, NotifyWindow);

    // The worker: UnpackThread on the target string itself, running at once, 288000 bytes.
    ASSERT_EQ(threads.starts.size(), 1U);
    EXPECT_EQ(threads.starts[0].function, &UnpackThread);
    EXPECT_EQ(threads.starts[0].argument, reinterpret_cast<ULONG_PTR>(target));
    EXPECT_EQ(threads.starts[0].flags, 0U);
    EXPECT_EQ(threads.starts[0].stack, 288000U);
    std::vector<nlohmann::json> started = traceEvents(root / "trace.jsonl", "thread");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0]["stack"], 288000);
    // Its one message: the result, and 0.
    ASSERT_EQ(pm.posts.size(), 1U);
    EXPECT_EQ(pm.posts[0].hwnd, NotifyWindow);
    EXPECT_EQ(pm.posts[0].msg, 0x1000U);
    EXPECT_EQ(pm.posts[0].mp1, 0U);
    EXPECT_EQ(pm.posts[0].mp2, 0U);

    EXPECT_EQ(pm.destroyed, (std::vector<HWND>{NotifyWindow, frame.frame}));
    expectNothingLeft();
    EXPECT_EQ(host::posix::pendingMessages(StubMessageQueue), 0U);
}

TEST_F(UnpackTest, CentresTheWaitWindowOnTheScreen) {
    struct Case {
        const char* screen;
        LONG x, y;
    };
    const Case cases[] = {
        {nullptr, 212, 344},  // the host's default, 1024x768
        {"1024x768", 212, 344}, {"640x480", 20, 200},
        {"599x480", 0, 200},  // -1 / 2 truncates toward zero
        {"320x200", -140, 60},
    };
    fs::remove(root / "trace.jsonl");
    for (const Case& c : cases) {
        ScopedEnv size("OS2_SCREEN", c.screen);
        unpack();  // the stub is missing: the worker ends at once
    }
    std::vector<nlohmann::json> shown = traceEvents(root / "trace.jsonl", "window");
    ASSERT_EQ(shown.size(), std::size(cases));
    for (size_t i = 0; i < shown.size(); i++) {
        const nlohmann::json& w = shown[i];
        SCOPED_TRACE(cases[i].screen != nullptr ? cases[i].screen : "default");
        EXPECT_EQ(w["x"], cases[i].x);
        EXPECT_EQ(w["y"], cases[i].y);
        EXPECT_EQ(w["cx"], 600);
        EXPECT_EQ(w["cy"], 80);
        EXPECT_EQ(w["flags"], 0x8B);
        EXPECT_EQ(w["style"], 0x00400000);
        EXPECT_EQ(w["fcf"], 0x1100);
        EXPECT_EQ(w["clientStyle"], 0x501);
        EXPECT_EQ(w["fg"], 0x000000);
        EXPECT_EQ(w["bg"], 0xFFFFFF);
        EXPECT_EQ(w["font"], "9.WarpSans Bold");
        EXPECT_EQ(w["text"], "Please wait while Tolvex unpacks itself...");
    }
    expectNothingLeft();
}

TEST_F(UnpackTest, WithoutAnObjectWindowNoWorkerStartsAndTheWaitWindowGoes) {
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    pm.refuseObjectWindow = true;
    EXPECT_EQ(unpack(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(threads.starts.empty());
    EXPECT_EQ(pm.destroyed, std::vector<HWND>{pm.stdCreate->frame});
    EXPECT_TRUE(copyInTmp().empty());
    expectNothingLeft();
}

TEST_F(UnpackTest, AWorkerThatCannotStartGivesTheCodeNeverNoInstaller) {
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    struct Case {
        APIRET failure, result;
    };
    const Case cases[] = {
        {ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {164, 164},  // ERROR_MAX_THRDS_REACHED
        // 2 would read as "no installer anywhere"; the worker never looked.
        {ERROR_FILE_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        threads.failStart = c.failure;
        pm.destroyed.clear();
        EXPECT_EQ(unpack(), c.result);
        EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "WinGetMsg"), 0);
        EXPECT_EQ(pm.destroyed.size(), 2U);  // the object window and the frame
        EXPECT_TRUE(copyInTmp().empty());
        expectNothingLeft();
    }
}

TEST_F(UnpackTest, AQuitBeforeTheResultWaitsForTheWorkerAndRemovesItsCopy) {
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    // WM_QUIT is first in the queue, and the worker begins only once the main thread waits
    // for it: an unpack that returned without waiting would leave it running.
    threads.beforeStart = [] { WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr); };
    threads.startOnceWaitedFor = true;
    RecordingThreads::mainWaits().close();

    EXPECT_EQ(unpack(), ERROR_INTERRUPT);
    EXPECT_EQ(pm.postsOf(WM_UNPACK_DONE), 1U);  // the worker had finished
    EXPECT_EQ(files.opened, std::vector<std::string>{"X:\\STUB\\SETUP.EXE"});
    EXPECT_TRUE(copyInTmp().empty());  // it had made a copy; nobody will start it
    EXPECT_EQ(host::posix::pendingMessages(StubMessageQueue), 0U);
    expectNothingLeft();
}

TEST_F(UnpackTest, WithoutAStartDirectoryNothingIsSearched) {
    world({{"STUB/SETUP.EXE", Kind::NoPack}, {"START/SETUP.TVX", Kind::Installer}});
    files.failCurrentDisk = ERROR_INVALID_DRIVE;
    EXPECT_EQ(unpack(), ARCERR_NO_PACK);
    EXPECT_TRUE(files.firsts.empty());
    EXPECT_EQ(files.opened, std::vector<std::string>{"X:\\STUB\\SETUP.EXE"});
    EXPECT_TRUE(copyInTmp().empty());
    expectNothingLeft();
}

// The worker's whole course: which archives it opens, what it searches, what it leaves.
TEST_F(UnpackTest, WhereTheCopyComesFrom) {
    struct Case {
        const char* name;
        std::vector<Item> items;  // the stub is STUB/SETUP.EXE
        const char* startDir;
        const char* targetDir;
        ULONG result;
        const char* marker;  // of the copy left in TMP; null: nothing left there
        std::vector<std::string> searches;
        std::vector<std::string> opened;
        const char* currentAfter;
    };
    const std::string stub = "X:\\STUB\\SETUP.EXE";
    const std::vector<Case> cases = {
        {"its own usable pack; no search",
         {{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"},
          {"START/SETUP.TVX", Kind::Installer, "1.0.13", "setup"}},
         "X:\\START",
         "X:\\TMP",
         NO_ERROR,
         "own",
         {},
         {stub},
         "X:\\TMP"},
        {"its own copy too old: deleted, no search, the target's drive stays current",
         {{"STUB/SETUP.EXE", Kind::Installer, "0.9.13", "old"},
          {"START/SETUP.TVX", Kind::Installer, "1.0.13", "setup"}},
         "X:\\START",
         "Z:\\",
         STUBERR_TOO_OLD,
         nullptr,
         {},
         {stub},
         "Z:\\"},
        {"the stub carries no archive; no search, nothing changed",
         {{"STUB/SETUP.EXE", Kind::NoArchive}, {"START/SETUP.TVX", Kind::Installer}},
         "X:\\START",
         "X:\\TMP",
         ARCERR_NO_HEADER,
         nullptr,
         {},
         {stub},
         "X:\\START"},
        {"the target does not exist: nothing extracted, no search",
         {{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"},
          {"START/SETUP.TVX", Kind::Installer}},
         "X:\\START",
         "X:\\MISSING",
         ERROR_PATH_NOT_FOUND,
         nullptr,
         {},
         {stub},
         "X:\\START"},
        {"SETUP.TVX after a file that is no archive; tolvex-*.exe not looked at",
         {{"STUB/SETUP.EXE", Kind::NoPack},
          {"START/BROKEN.TVX", Kind::NoArchive},
          {"START/SETUP.TVX", Kind::Installer, "1.0.13", "setup.tvx"},
          {"START/TOLVEX-1-0.EXE", Kind::Installer, "1.0.13", "tolvex"}},
         "X:\\START",
         "X:\\TMP",
         NO_ERROR,
         "setup.tvx",
         {"X:\\START\\*.tvx"},
         {stub, "X:\\START\\BROKEN.TVX", "X:\\START\\SETUP.TVX"},
         "X:\\TMP"},
        {"TOLVEX-1-0.EXE when no .tvx has the pack",
         {{"STUB/SETUP.EXE", Kind::NoPack},
          {"START/OTHER.TVX", Kind::NoPack},
          {"START/TOLVEX-1-0.EXE", Kind::Installer, "1.0.13", "tolvex"}},
         "X:\\START",
         "X:\\TMP",
         NO_ERROR,
         "tolvex",
         {"X:\\START\\*.tvx", "X:\\START\\tolvex-*.exe"},
         {stub, "X:\\START\\OTHER.TVX", "X:\\START\\TOLVEX-1-0.EXE"},
         "X:\\TMP"},
        {"a too old candidate is deleted and the search runs out: 2, not too old",
         {{"STUB/SETUP.EXE", Kind::NoPack}, {"START/A.TVX", Kind::Installer, "0.9.13", "old"}},
         "X:\\START",
         "X:\\TMP",
         ERROR_FILE_NOT_FOUND,
         nullptr,
         {"X:\\START\\*.tvx", "X:\\START\\tolvex-*.exe"},
         {stub, "X:\\START\\A.TVX"},
         "X:\\TMP"},
        {"nothing matches in the start directory; the stub's own directory is not searched",
         {{"STUB/SETUP.EXE", Kind::NoPack},
          {"STUB/BESIDE.TVX", Kind::Installer, "1.0.13", "beside"},
          {"START/README.TXT", Kind::NoArchive}},
         "X:\\START",
         "X:\\TMP",
         ERROR_FILE_NOT_FOUND,
         nullptr,
         {"X:\\START\\*.tvx", "X:\\START\\tolvex-*.exe"},
         {stub},
         "X:\\TMP"},
        {"the start directory is a drive's root",
         {{"STUB/SETUP.EXE", Kind::NoPack},
          {"START/TOLVEX-2.EXE", Kind::Installer, "1.0.13", "root"}},
         "Y:\\",
         "X:\\TMP",
         NO_ERROR,
         "root",
         {"Y:\\*.tvx", "Y:\\tolvex-*.exe"},
         {stub, "Y:\\TOLVEX-2.EXE"},
         "X:\\TMP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        root = fresh.path();
        ScopedEnv x("OS2_DRIVE_X", root.c_str());
        ScopedEnv y("OS2_DRIVE_Y", (root / "START").c_str());
        ScopedEnv z("OS2_DRIVE_Z", (root / "TMP").c_str());
        for (const char* dir : {"STUB", "START", "TMP"}) {
            fs::create_directory(root / dir);
        }
        host::posix::reloadDriveMap();
        world(c.items);
        std::vector<std::string> startBefore = filesIn(root / "START");
        ASSERT_EQ(ChangeDrivePath(c.startDir), NO_ERROR);
        files.firsts.clear();
        files.opened.clear();

        EXPECT_EQ(unpack(c.targetDir), c.result);
        if (c.marker != nullptr) {
            EXPECT_EQ(copyInTmp(), sortedCopy());
            EXPECT_EQ(markerInTmp(), c.marker);
        } else {
            EXPECT_TRUE(copyInTmp().empty());
        }
        std::vector<std::string> searched;
        for (const RecordingSearch::First& first : files.firsts) {
            searched.push_back(first.fileSpec);
        }
        EXPECT_EQ(searched, c.searches);
        EXPECT_EQ(files.opened, c.opened);
        EXPECT_EQ(currentDrivePath(), c.currentAfter);
        EXPECT_EQ(filesIn(root / "START"), startBefore);  // nothing written but the copy
        expectNothingLeft();
    }
}

// Search calls as the search makes them, and the codes it ends with when the host answers
// unusually.
TEST_F(UnpackTest, TheSearchCallsAndTheirOutcomes) {
    world({{"START/OTHER.TVX", Kind::NoPack},
           {"START/SETUP.TVX", Kind::Installer, "0.9.13", "old"},
           {"START/USABLE.TVX", Kind::Installer, "1.0.13", "usable"}});
    ASSERT_EQ(SearchAndUnpack("X:\\START", "*.tvx", "X:\\TMP"), NO_ERROR);
    EXPECT_EQ(markerInTmp(), "usable");
    ASSERT_EQ(files.firsts.size(), 1U);
    const RecordingSearch::First& first = files.firsts[0];
    EXPECT_EQ(first.fileSpec, "X:\\START\\*.tvx");
    EXPECT_EQ(first.handleIn, HDIR_CREATE);
    EXPECT_EQ(first.attributes, FILE_NORMAL);
    EXPECT_EQ(first.size, 286U);
    EXPECT_EQ(first.count, 1U);
    EXPECT_EQ(first.level, FIL_STANDARD);
    EXPECT_EQ(files.nexts,
              (std::vector<std::pair<ULONG, ULONG>>{{286, 1}, {286, 1}}));  // count set again
    EXPECT_EQ(files.closes, files.handlesGiven);  // closed once, after the success

    struct Case {
        const char* name;
        APIRET failFirst;
        bool firstFindsNothing, nextFindsNothing;
        ULONG result;
    };
    const Case cases[] = {
        {"the first call fails", ERROR_ACCESS_DENIED, false, false, ERROR_ACCESS_DENIED},
        // A call that succeeds without a match has no more files either: never "found".
        {"the first call finds nothing", NO_ERROR, true, false, ERROR_FILE_NOT_FOUND},
        {"a later call finds nothing", NO_ERROR, false, true, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "TMP");
        fs::create_directory(root / "TMP");
        files.failFirst = c.failFirst;
        files.firstFindsNothing = c.firstFindsNothing;
        files.nextFindsNothing = c.nextFindsNothing;
        files.firsts.clear();
        files.closes.clear();
        files.handlesGiven.clear();
        files.opened.clear();

        EXPECT_EQ(SearchAndUnpack("X:\\START", "*.tvx", "X:\\TMP"), c.result);
        EXPECT_EQ(files.closes.size(), 1U);  // also after a failed first call
        EXPECT_TRUE(copyInTmp().empty());
    }
}

TEST_F(UnpackTest, TheMainThreadSleepsWhileTheWorkerRuns) {
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    // The worker holds still at its first archive open and measures the main thread, and a
    // thread that spins for comparison, over the same stretch.
    static pid_t mainThread;
    static uint64_t mainGrew, spinnerGrew;
    mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
    files.onFirstOpen = [] {
        std::atomic<bool> stop{false};
        std::atomic<pid_t> spinnerTid{0};
        std::thread spinner([&] {
            spinnerTid = static_cast<pid_t>(::syscall(SYS_gettid));
            while (!stop) {
            }
        });
        while (spinnerTid == 0) {
            std::this_thread::yield();
        }
        uint64_t main0 = cpuNanos(mainThread), spin0 = cpuNanos(spinnerTid);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        mainGrew = cpuNanos(mainThread) - main0;
        spinnerGrew = cpuNanos(spinnerTid) - spin0;
        stop = true;
        spinner.join();
    };
    EXPECT_EQ(unpack(), NO_ERROR);
    if (spinnerGrew < 100'000'000) {
        GTEST_SKIP() << "the machine is too busy to tell: a spinning thread ran only "
                     << spinnerGrew / 1000000 << " ms of 400";
    }
    // A waiting thread runs for next to nothing; a polling one for a good part of the time.
    EXPECT_LT(mainGrew, 20'000'000U)
        << "the main thread ran " << mainGrew / 1000000 << " ms while it waited";
}

}  // namespace
