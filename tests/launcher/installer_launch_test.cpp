// The launch through the seam: the command line, the start record and the completion queue,
// with sessions that end at once, and each queue and session call failing in turn.
#include "launcher/installer_launch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/globals.h"
#include "launcher/result_codes.h"
#include "tests/support/host_kit.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FakeProfile;
using testsupport::RecordingFiles;
using testsupport::RecordingProcess;
using testsupport::RecordingSessions;

class LaunchTest : public testing::Test {
  protected:
    FakeProfile profile;
    RecordingSessions sessions;
    RecordingProcess process{host::processService()};
    RecordingFiles files{host::fileService()};
    host::ScopedService<host::ProfileService> profileGuard{profile};
    host::ScopedService<host::SessionService> sessionGuard{sessions};
    host::ScopedService<host::ProcessService> processGuard{process};
    host::ScopedService<host::FileService> filesGuard{files};

    // A registered installation whose TOLVEX.EXE the host finds.
    void registerAt(const std::string& dir) {
        profile.path = dir;
        files.existing.insert(dir + (dir.back() == '\\' ? "" : "\\") + "TOLVEX.EXE");
    }
    void stubAt(const std::string& path) {
        ASSERT_LT(path.size(), sizeof StubExePath);
        std::strcpy(StubExePath, path.c_str());
    }
};

TEST_F(LaunchTest, CommandLines) {
    struct Case {
        const char* installerDir;
        bool temporary;
        const char* registered;  // null: none
        const char* stub;
        const char* program;
        const char* inputs;
    };
    const Case cases[] = {
        {"D:\\APPS\\INST", false, "D:\\APPS\\INST", "D:\\DOWNLOAD\\SETUP.EXE",
         "D:\\APPS\\INST\\TOLVEX.EXE", "-I -dD:\\APPS\\INST D:\\DOWNLOAD\\SETUP.EXE"},
        {"C:\\TMP", true, "D:\\APPS\\INST", "D:\\DOWNLOAD\\MY SETUP.EXE", "C:\\TMP\\TOLVEX.EXE",
         "-I -S -dD:\\APPS\\INST \"D:\\DOWNLOAD\\MY SETUP.EXE\""},
        {"C:\\TMP\\", true, nullptr, "D:\\DOWNLOAD\\SETUP.EXE", "C:\\TMP\\TOLVEX.EXE",
         "-I -S D:\\DOWNLOAD\\SETUP.EXE"},
        // A trailing backslash stored in the profile is repeated; blanks stay unquoted.
        {"D:\\APPS\\INST\\", false, "D:\\APPS\\INST\\", "C:\\A.EXE", "D:\\APPS\\INST\\TOLVEX.EXE",
         "-I -dD:\\APPS\\INST\\ C:\\A.EXE"},
        {"C:\\Program Files\\Tolvex", false, "C:\\Program Files\\Tolvex", "C:\\X Y\\A B.EXE",
         "C:\\Program Files\\Tolvex\\TOLVEX.EXE",
         "-I -dC:\\Program Files\\Tolvex \"C:\\X Y\\A B.EXE\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        profile.path.reset();
        files.existing.clear();
        if (c.registered != nullptr) {
            registerAt(c.registered);
        }
        stubAt(c.stub);
        sessions.starts.clear();
        process.libpaths.clear();

        EXPECT_EQ(LaunchInstaller(c.installerDir, c.temporary), NO_ERROR);
        ASSERT_EQ(sessions.starts.size(), 1U);
        EXPECT_EQ(sessions.starts[0].program, c.program);
        EXPECT_EQ(sessions.starts[0].title, c.program);
        EXPECT_EQ(sessions.starts[0].inputs, c.inputs);
        // The installer's directory, exactly as given, first in the library path.
        ASSERT_EQ(process.libpaths.size(), 1U);
        EXPECT_EQ(process.libpaths[0].first, c.installerDir);
        EXPECT_EQ(process.libpaths[0].second, BEGIN_LIBPATH);
    }
}

TEST_F(LaunchTest, ARegisteredEntryWithoutTolvexExeAddsNoDirectory) {
    profile.path = "D:\\GONE";  // the host finds no D:\GONE\TOLVEX.EXE
    stubAt("C:\\SETUP.EXE");
    files.existing.insert("C:\\TMP\\TOLVEX.EXE");
    EXPECT_EQ(LaunchInstaller("C:\\TMP", true), NO_ERROR);
    ASSERT_EQ(sessions.starts.size(), 1U);
    EXPECT_EQ(sessions.starts[0].inputs, "-I -S C:\\SETUP.EXE");
    // The lookup is made afresh, with a 260-byte buffer.
    ASSERT_EQ(profile.queries.size(), 1U);
    EXPECT_EQ(profile.queries[0].size, 260U);
}

TEST_F(LaunchTest, TheLongestCommandLineFillsTheBufferExactly) {
    // A registered directory of 249 characters ending in a backslash (its TOLVEX.EXE path has
    // 259) and a stub path of 259 characters with a blank: 519 characters and the terminator.
    std::string registered = "C:\\" + std::string(245, 'r') + "\\";
    ASSERT_EQ(registered.size(), 249U);
    registerAt(registered);
    std::string stub = "C:\\" + std::string(100, 's') + " " + std::string(155, 's');
    ASSERT_EQ(stub.size(), 259U);
    stubAt(stub);

    EXPECT_EQ(LaunchInstaller("C:\\TMP", true), NO_ERROR);
    ASSERT_EQ(sessions.starts.size(), 1U);
    std::string expected = "-I -S -d" + registered + " \"" + stub + "\"";
    EXPECT_EQ(expected.size() + 1, LAUNCH_BUFFER_SIZE);
    EXPECT_EQ(sessions.starts[0].inputs, expected);

    // One character more and the registered directory names no file: it is left out.
    registerAt(registered.substr(0, 248) + "x\\");
    sessions.starts.clear();
    EXPECT_EQ(LaunchInstaller("C:\\TMP", true), NO_ERROR);
    ASSERT_EQ(sessions.starts.size(), 1U);
    EXPECT_EQ(sessions.starts[0].inputs, "-I -S \"" + stub + "\"");
}

TEST_F(LaunchTest, StartsARelatedBackgroundSessionAndWaitsOnTheQueue) {
    registerAt("D:\\APPS\\INST");
    stubAt("D:\\SETUP.EXE");
    sessions.exitStatus = 3;  // the installer's own failure is not the launch's

    EXPECT_EQ(LaunchInstaller("D:\\APPS\\INST", false), NO_ERROR);

    ASSERT_EQ(sessions.creates.size(), 1U);
    EXPECT_EQ(sessions.creates[0].first, 4U);  // QUE_FIFO | QUE_CONVERT_ADDRESS
    EXPECT_EQ(sessions.creates[0].second, "\\queues\\tolvex_stub.que");
    EXPECT_EQ(sessions.openNames, std::vector<std::string>{"\\queues\\tolvex_stub.que"});

    ASSERT_EQ(sessions.starts.size(), 1U);
    const STARTDATA& sd = sessions.starts[0].record;
    EXPECT_EQ(sd.Length, 60);
    EXPECT_EQ(sd.Related, SSF_RELATED_CHILD);
    EXPECT_EQ(sd.FgBg, SSF_FGBG_BACK);
    EXPECT_EQ(sd.TraceOpt, SSF_TRACEOPT_NONE);
    EXPECT_EQ(sessions.starts[0].termq, "\\queues\\tolvex_stub.que");
    EXPECT_EQ(sd.Environment, nullptr);
    EXPECT_EQ(sd.InheritOpt, SSF_INHERTOPT_PARENT);
    EXPECT_EQ(sd.SessionType, SSF_TYPE_DEFAULT);
    EXPECT_EQ(sd.IconFile, nullptr);
    EXPECT_EQ(sd.PgmHandle, 0U);
    EXPECT_EQ(sd.PgmControl, SSF_CONTROL_VISIBLE);
    EXPECT_EQ(sd.InitXPos, 0);
    EXPECT_EQ(sd.InitYPos, 0);
    EXPECT_EQ(sd.InitXSize, 0);
    EXPECT_EQ(sd.InitYSize, 0);
    EXPECT_EQ(sd.Reserved, 0);
    EXPECT_NE(sd.ObjectBuffer, nullptr);
    EXPECT_EQ(sd.ObjectBuffLen, 260U);

    // One blocking read of the first element, which is then released; the queue is closed.
    ASSERT_EQ(sessions.reads.size(), 1U);
    EXPECT_EQ(sessions.reads[0].queue, *sessions.closed.begin());
    EXPECT_EQ(sessions.reads[0].element, 0U);
    EXPECT_EQ(sessions.reads[0].wait, DCWW_WAIT);
    EXPECT_EQ(sessions.reads[0].semaphore, 0U);
    EXPECT_EQ(process.freed, std::vector<void*>{sessions.lastElement});
    EXPECT_EQ(sessions.closed.size(), 1U);
    EXPECT_TRUE(sessions.live.empty());
}

TEST_F(LaunchTest, EachFailingCallGivesItsCodeAndClosesTheQueue) {
    stubAt("C:\\SETUP.EXE");
    struct Case {
        const char* name;
        APIRET RecordingSessions::*fail;
        APIRET code;
        bool queueCreated, sessionStarted;
    };
    const Case cases[] = {
        {"create", &RecordingSessions::failCreate, ERROR_QUE_NO_MEMORY, false, false},
        {"open", &RecordingSessions::failOpen, ERROR_QUE_NAME_NOT_EXIST, true, false},
        {"start", &RecordingSessions::failStart, ERROR_FILE_NOT_FOUND, true, true},
        {"read", &RecordingSessions::failRead, ERROR_QUE_INVALID_HANDLE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSessions fresh;
        host::ScopedService<host::SessionService> guard(fresh);
        process.freed.clear();
        fresh.*c.fail = c.code;

        EXPECT_EQ(LaunchInstaller("C:\\TMP", true), c.code);
        EXPECT_EQ(fresh.starts.size(), c.sessionStarted ? 1U : 0U);
        EXPECT_EQ(fresh.closed.size(), c.queueCreated ? 1U : 0U);
        EXPECT_TRUE(fresh.live.empty());
        EXPECT_TRUE(process.freed.empty());

        // The name is free again: the next launch succeeds.
        fresh.*c.fail = NO_ERROR;
        EXPECT_EQ(LaunchInstaller("C:\\TMP", true), NO_ERROR);
        EXPECT_TRUE(fresh.live.empty());
    }
}

TEST_F(LaunchTest, ASecondHandleFromTheOpenIsClosedToo) {
    stubAt("C:\\SETUP.EXE");
    sessions.openGivesSecondHandle = true;
    EXPECT_EQ(LaunchInstaller("C:\\TMP", true), NO_ERROR);
    EXPECT_EQ(sessions.closed.size(), 2U);
    EXPECT_TRUE(sessions.live.empty());
}

TEST_F(LaunchTest, AQueueNameInUseStartsNothing) {
    stubAt("C:\\SETUP.EXE");
    HQUEUE other = NULLHANDLE;
    ASSERT_EQ(sessions.DosCreateQueue(&other, 0, CompletionQueueName), NO_ERROR);
    EXPECT_EQ(LaunchInstaller("C:\\TMP", true), ERROR_QUE_DUPLICATE);
    EXPECT_TRUE(sessions.starts.empty());
    EXPECT_EQ(sessions.live.count(other), 1U);  // the holder's queue is untouched
}

// A stub path with a double quote would end early on the command line and hand the
// installer other arguments; an installer directory with a semicolon would stand in the
// library path as two. Both are refused before anything is set or started.
TEST_F(LaunchTest, AQuoteInTheStubPathOrASemicolonInTheDirectoryIsRefused) {
    const struct {
        const char* stub;
        const char* installerDir;
        APIRET code;
    } cases[] = {
        {"D:\\DOWNLOAD\\SET\"UP.EXE", "C:\\TMP", ERROR_INVALID_NAME},
        {"D:\\DL \"X\" Y\\SETUP.EXE", "C:\\TMP", ERROR_INVALID_NAME},
        {"D:\\DOWNLOAD\\SETUP.EXE", "C:\\T;MP", ERROR_INVALID_NAME},
        {"D:\\DOWNLOAD\\SETUP.EXE", "C:\\TMP;D:\\EVIL", ERROR_INVALID_NAME},
        {"D:\\DOWN;LOAD\\SETUP.EXE", "C:\\TMP", NO_ERROR},  // fine on the command line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stub) + " " + c.installerDir);
        RecordingSessions fresh;
        host::ScopedService<host::SessionService> guard(fresh);
        process.libpaths.clear();
        stubAt(c.stub);
        EXPECT_EQ(CheckLaunchNames(c.installerDir), c.code);
        EXPECT_EQ(LaunchInstaller(c.installerDir, true), c.code);
        if (c.code != NO_ERROR) {
            EXPECT_TRUE(process.libpaths.empty());
            EXPECT_TRUE(fresh.creates.empty());
            EXPECT_TRUE(fresh.starts.empty());
        } else {
            EXPECT_EQ(fresh.starts.size(), 1U);
        }
    }
}

// The queue's name taken ahead of the launch: a second reservation while it is held gets
// the duplicate name, the launch uses the one reserved and closes it, and a release without
// a launch gives the name up.
TEST_F(LaunchTest, AReservedQueueIsTheOneTheLaunchUsesAndCloses) {
    stubAt("C:\\SETUP.EXE");
    ASSERT_EQ(ReserveCompletionQueue(), NO_ERROR);
    ASSERT_EQ(sessions.creates.size(), 1U);
    EXPECT_EQ(sessions.creates[0], (std::pair<ULONG, std::string>{4, CompletionQueueName}));
    EXPECT_EQ(ReserveCompletionQueue(), NO_ERROR);  // already held: no second creation
    EXPECT_EQ(sessions.creates.size(), 1U);
    HQUEUE other = NULLHANDLE;
    EXPECT_EQ(sessions.DosCreateQueue(&other, 4, CompletionQueueName), ERROR_QUE_DUPLICATE);

    EXPECT_EQ(LaunchInstaller("C:\\TMP", true), NO_ERROR);
    EXPECT_EQ(sessions.creates.size(), 2U);  // ours and the attempt above: none by the launch
    ASSERT_EQ(sessions.starts.size(), 1U);
    EXPECT_TRUE(sessions.live.empty());
    ReleaseCompletionQueue();  // nothing left to release
    EXPECT_EQ(sessions.closed.size(), 1U);

    ASSERT_EQ(ReserveCompletionQueue(), NO_ERROR);
    EXPECT_EQ(sessions.live.size(), 1U);
    ReleaseCompletionQueue();
    EXPECT_TRUE(sessions.live.empty());
    EXPECT_EQ(sessions.closed.size(), 2U);
}

TEST(AppendToBuffer, AppendsAtTheRunningLength) {
    char buffer[16] = {};
    ULONG length = 0;
    AppendToBuffer(buffer, &length, "-I ");
    AppendToBuffer(buffer, &length, "");
    AppendToBuffer(buffer, &length, "x y");
    EXPECT_STREQ(buffer, "-I x y");
    EXPECT_EQ(length, 6U);
}

}  // namespace
