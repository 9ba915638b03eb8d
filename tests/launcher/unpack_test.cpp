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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/tl_archive.h"
#include "archive_tools/archive_writer.h"
#include "host/crt.h"
#include "host/services.h"
#include "launcher/globals.h"
#include "launcher/path_helpers.h"
#include "launcher/result_codes.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/host_kit.h"
#include "tests/support/lx_builder.h"
#include "tests/support/processor_time.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CallLog;
using testsupport::FileCall;
using testsupport::FileOp;
using testsupport::HostHooks;
using testsupport::RecordingFiles;
using testsupport::RecordingPresentation;
using testsupport::RecordingProcess;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::vector<std::string> COPY_FILES = {"tolvex.exe", "tvxrtl.dll", "tolvex.hlp", "tolvex.tmf",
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
        for (size_t i = 1; i < COPY_FILES.size(); i++) {
            std::string body = i == 2 ? item.marker : "part of the installer\n";
            check(writer.addFile(INSTALLER_PACK, COPY_FILES[i].c_str(), body.data(), body.size(),
                                 i % 2 == 0 ? METHOD_STORED : METHOD_BZIP2));
        }
    }
    const std::string readme = "The application.\n";
    check(writer.addPack(1, "Application"));
    check(writer.addFile(1, "README.TXT", readme.data(), readme.size(), METHOD_BZIP2));
    check(writer.write(out.c_str()));
}

std::vector<std::string> filesIn(const fs::path& dir) {
    return testsupport::entryNames(dir.string());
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

// Faults of the search and the start directory that the host never makes; the fixture's
// hook on the kit's file double injects them.
struct SearchFaults {
    APIRET failCurrentDisk = NO_ERROR;
    APIRET failFirst = NO_ERROR;
    bool firstFindsNothing = false;  // 0 with a match count of 0
    bool nextFindsNothing = false;
    void (*onFirstOpen)() = nullptr;  // runs on the worker, at its first archive open
};

// Drive map changes end with the map as it was.
struct DriveMapRestore {
    ~DriveMapRestore() { HostHooks::reloadDriveMap(); }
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
    RecordingPresentation pm{host::presentationService(), &log};
    RecordingProcess threads{host::processService(), &log};
    RecordingFiles files{host::fileService()};
    SearchFaults faults;
    host::ScopedService<host::PresentationService> pmGuard{pm};
    host::ScopedService<host::ProcessService> threadsGuard{threads};
    host::ScopedService<host::FileService> filesGuard{files};

    void SetUp() override {
        files.hook = [this](FileCall& call) { return withFaults(call); };
        for (const char* dir : {"STUB", "START", "TMP"}) {
            fs::create_directory(root / dir);
        }
        HostHooks::reloadDriveMap();
        HostHooks::resetPresentation();
        StubAnchorBlock = WinInitialize(0);
        StubMessageQueue = WinCreateMsgQueue(StubAnchorBlock, 0);
        ASSERT_NE(StubMessageQueue, NULLHANDLE);
        std::strcpy(StubExePath, "X:\\STUB\\SETUP.EXE");
        ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
    }
    void TearDown() override { HostHooks::resetPresentation(); }

    long withFaults(FileCall& call) {
        switch (call.op) {
            case FileOp::DosQueryCurrentDisk:
                if (faults.failCurrentDisk != NO_ERROR) {
                    return faults.failCurrentDisk;
                }
                break;
            case FileOp::DosFindFirst:
            case FileOp::DosFindNext: {
                bool first = call.op == FileOp::DosFindFirst;
                if (first && faults.failFirst != NO_ERROR) {
                    return faults.failFirst;
                }
                long rc = call.proceed();
                if (rc == NO_ERROR &&
                    (first ? faults.firstFindsNothing : faults.nextFindsNothing)) {
                    *call.number = 0;
                }
                return rc;
            }
            case FileOp::CrtSopen:
                // The open is recorded already: the first one is alone in the record.
                if ((call.value & (crt::WRONLY | crt::RDWR)) == 0 && files.readOpens.size() == 1 &&
                    faults.onFirstOpen != nullptr) {
                    faults.onFirstOpen();
                }
                break;
            default:
                break;
        }
        return call.proceed();
    }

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
        EXPECT_TRUE(HostHooks::liveWindows().empty());
        for (const RecordingProcess::Start& start : threads.starts) {
            if (start.rc == NO_ERROR) {
                EXPECT_TRUE(std::count(threads.waits.begin(), threads.waits.end(),
                                       std::pair<TID, APIRET>(start.tid, NO_ERROR)) == 1)
                    << "worker " << start.tid << " was not waited for";
            }
        }
    }
};

std::vector<std::string> sortedCopy() {
    std::vector<std::string> names = COPY_FILES;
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
    const RecordingPresentation::StdCreate& frame = *pm.stdCreate;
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
    for (const RecordingPresentation::Param& param : pm.params) {
        EXPECT_EQ(param.hwnd, frame.client) << param.id;
    }
    ASSERT_EQ(pm.texts.size(), 1U);
    EXPECT_EQ(pm.texts[0].first, frame.client);
    EXPECT_EQ(pm.texts[0].second, "Please wait while Tolvex unpacks itself...");

    ASSERT_EQ(pm.positions.size(), 1U);
    const RecordingPresentation::Position& pos = pm.positions[0];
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
    const RecordingPresentation::Create& object = pm.creates[0];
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
    EXPECT_EQ(HostHooks::pendingMessages(StubMessageQueue), 0U);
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

    EXPECT_EQ(unpack(), ERROR_INTERRUPT);
    EXPECT_EQ(pm.postsOf(WM_UNPACK_DONE), 1U);  // the worker had finished
    EXPECT_EQ(files.readOpens, std::vector<std::string>{"X:\\STUB\\SETUP.EXE"});
    EXPECT_TRUE(copyInTmp().empty());  // it had made a copy; nobody will start it
    EXPECT_EQ(HostHooks::pendingMessages(StubMessageQueue), 0U);
    expectNothingLeft();
}

TEST_F(UnpackTest, WithoutAStartDirectoryNothingIsSearched) {
    world({{"STUB/SETUP.EXE", Kind::NoPack}, {"START/SETUP.TVX", Kind::Installer}});
    faults.failCurrentDisk = ERROR_INVALID_DRIVE;
    EXPECT_EQ(unpack(), ARCERR_NO_PACK);
    EXPECT_TRUE(files.firsts.empty());
    EXPECT_EQ(files.readOpens, std::vector<std::string>{"X:\\STUB\\SETUP.EXE"});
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
        {"its own copy too old: deleted (every file it wrote), no search for archives, "
         "the target's drive stays current",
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
        HostHooks::reloadDriveMap();
        world(c.items);
        std::vector<std::string> startBefore = filesIn(root / "START");
        ASSERT_EQ(ChangeDrivePath(c.startDir), NO_ERROR);
        files.firsts.clear();
        files.readOpens.clear();

        EXPECT_EQ(unpack(c.targetDir), c.result);
        if (c.marker != nullptr) {
            EXPECT_EQ(copyInTmp(), sortedCopy());
            EXPECT_EQ(markerInTmp(), c.marker);
        } else {
            EXPECT_TRUE(copyInTmp().empty());
        }
        std::vector<std::string> searched;
        for (const RecordingFiles::First& first : files.firsts) {
            searched.push_back(first.fileSpec);
        }
        EXPECT_EQ(searched, c.searches);
        EXPECT_EQ(files.readOpens, c.opened);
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
    // The archives' search only: the too old copy's files go by name, as they were written.
    ASSERT_EQ(files.firsts.size(), 1U);
    const RecordingFiles::First& first = files.firsts[0];
    EXPECT_EQ(first.fileSpec, "X:\\START\\*.tvx");
    EXPECT_EQ(first.handleIn, HDIR_CREATE);
    EXPECT_EQ(first.attributes, FILE_NORMAL);
    EXPECT_EQ(first.size, 286U);
    EXPECT_EQ(first.count, 1U);
    EXPECT_EQ(first.level, FIL_STANDARD);
    // Count set again each time: two calls for the archives.
    EXPECT_EQ(files.nexts, (std::vector<std::pair<ULONG, ULONG>>(2, {286, 1})));
    EXPECT_EQ(files.findCloses, (std::vector<HDIR>{files.handlesGiven[0]}));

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
        faults.failFirst = c.failFirst;
        faults.firstFindsNothing = c.firstFindsNothing;
        faults.nextFindsNothing = c.nextFindsNothing;
        files.firsts.clear();
        files.findCloses.clear();
        files.handlesGiven.clear();
        files.readOpens.clear();

        EXPECT_EQ(SearchAndUnpack("X:\\START", "*.tvx", "X:\\TMP"), c.result);
        EXPECT_EQ(files.findCloses.size(), 1U);  // also after a failed first call
        EXPECT_TRUE(copyInTmp().empty());
    }
}

// A copy counts only when every member of the installer pack that the name rules let through
// was written whole, by the data's own evidence, and each installer file is there. Any other
// copy is taken away again, every file of it (a sixth file of the pack too), and the result
// names why; the installer is never judged on a part of it.
TEST_F(UnpackTest, ACopyThatIsNotWholeIsTakenAwayAndTheResultSaysWhy) {
    const fixtures::Bytes exe = lxfixture::buildLxImage(lxfixture::installerImage("1.0.13"));
    const fixtures::Bytes bulk = fixtures::textData(5 * TLArchive::CHUNK_SIZE, 31);
    const fixtures::Bytes packed = fixtures::bzip2Compress(bulk);
    struct Case {
        const char* what;
        void (*change)(fixtures::RawArchive& raw, const fixtures::Bytes& packed);
        bool cutShort;  // the file ends within the sixth member
        ULONG result;
        bool sixth = true;  // a copy that counts holds the sixth file too
    };
    const Case cases[] = {
        {"sound, with a sixth file", nullptr, false, NO_ERROR},
        {"a damaged stream",
         [](fixtures::RawArchive& raw, const fixtures::Bytes& p) {
             fixtures::Bytes damaged = p;
             damaged[damaged.size() / 2] ^= 0x5A;
             raw.packs[0].files[5].data = damaged;
         },
         false, ARCERR_CORRUPT},
        // The size a member declares is not read: its stream, whole by its own check
        // values, is the file.
        {"a stream that gives more than its size says",
         [](fixtures::RawArchive& raw, const fixtures::Bytes&) {
             raw.packs[0].files[5].header.unpackedSize = 1000;
         },
         false, NO_ERROR},
        {"a stream that gives less than its size says",
         [](fixtures::RawArchive& raw, const fixtures::Bytes&) {
             raw.packs[0].files[5].header.unpackedSize += 1;
         },
         false, NO_ERROR},
        {"a stream cut short within its packed bytes",
         [](fixtures::RawArchive& raw, const fixtures::Bytes& p) {
             raw.packs[0].files[5].data.assign(p.begin(), p.begin() + p.size() / 2);
         },
         false, ARCERR_CORRUPT},
        // What the name rules pass over stays passed over and fails nothing.
        {"a member named out of the directory",
         [](fixtures::RawArchive& raw, const fixtures::Bytes&) {
             fixtures::setText(raw.packs[0].files[5].header.name, 256, "..\\bulk.dat");
         },
         false, NO_ERROR, false},
        {"a member with a parent component",
         [](fixtures::RawArchive& raw, const fixtures::Bytes&) {
             fixtures::setText(raw.packs[0].files[5].header.name, 256, "sub\\..\\bulk.dat");
         },
         false, NO_ERROR, false},
        {"a member in a directory that does not exist",
         [](fixtures::RawArchive& raw, const fixtures::Bytes&) {
             fixtures::setText(raw.packs[0].files[5].header.name, 256, "sub\\bulk.dat");
         },
         false, NO_ERROR, false},
        // Each installer file must be there: a pack without one is not the installer.
        {"an installer file in a directory that does not exist",
         [](fixtures::RawArchive& raw, const fixtures::Bytes&) {
             fixtures::setText(raw.packs[0].files[1].header.name, 256, "sub\\tvxrtl.dll");
         },
         false, ARCERR_CORRUPT},
        {"the archive ends within a member", nullptr, true, ARCERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "TMP");
        fs::create_directory(root / "TMP");
        fixtures::RawArchive raw;  // the stub's own file holds the archive from its start
        // Cut short, it has lost its trailing copy: the scan finds the front one.
        raw.frontExtension = !c.cutShort;
        raw.trailingCopy = !c.cutShort;
        fixtures::RawPack& pack = raw.addPack(INSTALLER_PACK);
        raw.addFile(pack, "tolvex.exe", exe, METHOD_BZIP2);
        for (size_t i = 1; i < COPY_FILES.size(); i++) {
            raw.addFile(pack, COPY_FILES[i], fixtures::toBytes("part\n"), METHOD_STORED);
        }
        raw.addFile(pack, "bulk.dat", bulk, METHOD_BZIP2);
        if (c.change != nullptr) {
            c.change(raw, packed);
        }
        raw.finalize();
        fixtures::Bytes bytes = raw.build();
        if (c.cutShort) {
            bytes.resize(bytes.size() - packed.size() / 2);
        }
        ASSERT_TRUE(fixtures::writeFile((root / "STUB" / "SETUP.EXE").string(), bytes));
        ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);

        EXPECT_EQ(unpack(), c.result);
        if (c.result == NO_ERROR) {
            std::vector<std::string> all = sortedCopy();
            if (c.sixth) {
                all.push_back("bulk.dat");
                std::sort(all.begin(), all.end());
                EXPECT_EQ(fixtures::readFile((root / "TMP" / "bulk.dat").string()), bulk);
            }
            EXPECT_EQ(copyInTmp(), all);
        } else {
            EXPECT_TRUE(copyInTmp().empty());
        }
        expectNothingLeft();
    }
}

// An archive of the start directory counts only when the file, as opened, could have been
// put there by nobody but the user the stub runs as (or the system): another owner, or a
// file that others may write, is passed over like one that is no archive. The stub's own
// file is not judged so.
TEST_F(UnpackTest, CandidatesThatOthersCouldHavePutThereArePassedOver) {
    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;
        bool taken;
    };
    const Case cases[] = {
        {"the user's own", 0644, false, true},         {"read-only", 0444, false, true},
        {"writable by the group", 0664, false, false}, {"writable by everyone", 0646, false, false},
        {"another user's", 0644, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("[   NOTE   ] not root: no file of another user to plant\n");
            continue;
        }
        fs::remove_all(root / "START");
        fs::remove_all(root / "TMP");
        fs::create_directory(root / "TMP");
        world({{"STUB/SETUP.EXE", Kind::NoPack},
               {"START/COOL-GAME.TVX", Kind::Installer, "1.0.13", "planted"}});
        fs::path candidate = root / "START" / "COOL-GAME.TVX";
        ASSERT_EQ(::chmod(candidate.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(candidate.c_str(), 65534, 65534), 0);
        }
        files.readOpens.clear();
        ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
        EXPECT_EQ(unpack(), c.taken ? NO_ERROR : ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(files.readOpens.size(), 2U);  // the stub, then the candidate
        if (c.taken) {
            EXPECT_EQ(markerInTmp(), "planted");
        } else {
            EXPECT_TRUE(copyInTmp().empty());
        }
        expectNothingLeft();
    }

    // The stub's own file, whoever may write it.
    fs::remove_all(root / "START");
    fs::create_directory(root / "START");
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    ASSERT_EQ(::chmod((root / "STUB" / "SETUP.EXE").c_str(), 0666), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((root / "STUB" / "SETUP.EXE").c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(unpack(), NO_ERROR);
    EXPECT_EQ(markerInTmp(), "own");
}

TEST_F(UnpackTest, TheMainThreadSleepsWhileTheWorkerRuns) {
    world({{"STUB/SETUP.EXE", Kind::Installer, "1.0.13", "own"}});
    // The worker holds still at its first archive open and measures the main thread over a
    // stretch in which a thread that spins runs 300 ms.
    static pid_t mainThread;
    static testsupport::RanWhileSpinning ran;
    mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
    faults.onFirstOpen = [] {
        ran =
            testsupport::ranWhileSpinning("self/task/" + std::to_string(mainThread),
                                          std::chrono::milliseconds(300), std::chrono::seconds(10));
    };
    EXPECT_EQ(unpack(), NO_ERROR);
    // A waiting thread runs for next to nothing; a polling one for a good part of the time.
    EXPECT_LT(ran.watched, 20'000'000U)
        << "the main thread ran " << ran.watched / 1000000 << " ms while a spinning thread ran "
        << ran.spinner / 1000000 << " ms";
}

}  // namespace
