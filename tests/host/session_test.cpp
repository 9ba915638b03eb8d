// Sessions: the runner and native programs, what the child receives (arguments, library
// path, working directory, descriptors), the completion element, the refusals and the trace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "host/os2.h"
#include "host/posix/paths.h"
#include "host/posix/sessions.h"
#include "host/posix/testing.h"
#include "tests/host/ipc_fixture.h"

namespace {

using ipctest::readFile;
using ipctest::ScopedEnv;
using ipctest::TempDir;
using ipctest::toolPath;
using ipctest::traceEvents;
using ipctest::writeFile;

// The record and the trace carry this spelling, so both are checked against the same constant.
constexpr char QUEUE_NAME[] = "\\queues\\tolvex_stub.que";

// The OS/2 form of a native path on the default drive map (C: = /).
std::string os2(const std::string& native) {
    // For example, /tmp/a/b becomes C:\tmp\a\b. The default drive map is assumed, so SetUp reloads
    // the map before the first use.
    std::string path = "C:" + native;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Starts a copy of a recorder program as a session and looks at it from three sides: the file the
// child writes about itself, the element its end puts into the queue, and the trace of the host. A
// test fills a record with startData(), starts it, waits in awaitEnd(), and only then reads
// record().
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The drive map and current directory are state of the whole process, so what an earlier
        // test left is dropped. The environment members are already in place, because they are
        // built before SetUp() runs.
        host::posix::TestHelper::reloadDriveMap();
        ASSERT_EQ(::mkdir(inst.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        program = inst + "/tolvex.exe";
        // A real native executable under an OS/2 style name. The directory's 0700 and the
        // program's 0755 matter: write permission for group or others would have the start
        // refused.
        std::filesystem::copy_file(toolPath("session_recorder"), program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(DosSetCurrentDir(os2(work).c_str()), NO_ERROR);
        // The trailing backslash is deliberate: it is expected unchanged in BEGINLIBPATH and gone
        // from the native LD_LIBRARY_PATH.
        ASSERT_EQ(DosSetExtLIBPATH((os2(inst) + "\\").c_str(), BEGIN_LIBPATH), NO_ERROR);
        ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO | QUE_CONVERT_ADDRESS, QUEUE_NAME), NO_ERROR);
        PID owner = 0;
        // Opening one's own queue gives the same handle again, so the single close in TearDown()
        // is enough.
        ASSERT_EQ(DosOpenQueue(&owner, &queue, QUEUE_NAME), NO_ERROR);
    }

    void TearDown() override {
        DosCloseQueue(queue);
        // The library path belongs to the process, not to the test, and would otherwise reach the
        // children of the next one.
        DosSetExtLIBPATH("", BEGIN_LIBPATH);
        host::posix::TestHelper::reloadDriveMap();
    }

    // A start record as the launcher fills it.
    STARTDATA startData(const std::string& pgm, const char* inputs) {
        // The record points into these two members, so they must outlive it. Each call overwrites
        // them, and only the latest record still has its own strings.
        pgmName = pgm;
        pgmInputs = inputs;
        STARTDATA sd;
        // Fields not set below stay zero, as the trace check expects for the type, the control
        // word and the trace option.
        std::memset(&sd, 0, sizeof sd);
        // Tells the host how much of the record counts. 60 takes in InheritOpt and the object
        // buffer, while the 24 in ShortRecordLeavesOutTheLaterFields stops at TermQ.
        sd.Length = 60;
        sd.Related = SSF_RELATED_CHILD;
        sd.FgBg = SSF_FGBG_BACK;
        sd.PgmTitle = pgmName.data();
        sd.PgmName = pgmName.data();
        sd.PgmInputs = reinterpret_cast<PBYTE>(pgmInputs.data());
        // The end of the child is reported to the queue of this name, where awaitEnd() reads it.
        sd.TermQ = reinterpret_cast<PBYTE>(const_cast<char*>(QUEUE_NAME));
        sd.InheritOpt = SSF_INHERTOPT_PARENT;
        sd.ObjectBuffer = objectBuffer;
        sd.ObjectBuffLen = sizeof objectBuffer;
        return sd;
    }

    // Waits for the completion element; gives the exit status it carries.
    int awaitEnd(ULONG expectedSession) {
        REQUESTDATA request{};
        ULONG cb = 0;
        PVOID data = nullptr;
        BYTE priority = 0;
        // Blocks until the element arrives, so call it only after a start that succeeded.
        EXPECT_EQ(DosReadQueue(queue, &request, &cb, &data, 0, DCWW_WAIT, &priority, 0), NO_ERROR);
        EXPECT_EQ(request.ulData, 0u);
        EXPECT_EQ(cb, 4u);
        // A failed EXPECT does not leave the function, so the pointer is checked before the copy.
        if (data == nullptr) {
            return -1;
        }
        // The four bytes are two 16-bit words, the session and then the exit status. Session 1
        // ending with 7 arrives as {1, 7}.
        USHORT words[2];
        std::memcpy(words, data, sizeof words);
        EXPECT_EQ(words[0], expectedSession);
        // The block belongs to the reader once it is read, unlike the unread ones that a close
        // frees.
        EXPECT_EQ(DosFreeMem(data), NO_ERROR);
        return words[1];
    }

    // Read it only after awaitEnd(): the child writes the file while it runs.
    nlohmann::json record() { return nlohmann::json::parse(readFile(recordPath)); }

    // The order of the members matters from here on: the paths are built from dir and the settings
    // from the paths.
    TempDir dir;
    std::string inst = dir / "inst dir";
    std::string work = dir / "work";
    std::string program;
    std::string recordPath = dir / "record.json";
    std::string trace = dir / "trace.jsonl";
    ScopedEnv traceSetting{"OS2_TRACE", trace};
    ScopedEnv tmp{"TMP", dir.path()};  // else the host would set one for the children
    ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path()};
    ScopedEnv recordSetting{"SESSION_RECORD", recordPath};
    ScopedEnv exitSetting{"SESSION_EXIT", "0"};
    // Unset, so that a runner in the developer's own environment cannot change which way a start
    // takes.
    ScopedEnv runner{"OS2_SESSION_RUNNER", std::nullopt};
    ScopedEnv beginLibpath{"BEGINLIBPATH", std::nullopt};
    // A known old value, so that the tests can tell whether the host put something before it or
    // left it alone.
    ScopedEnv ldPath{"LD_LIBRARY_PATH", "/old/lib"};
    HQUEUE queue = NULLHANDLE;
    std::string pgmName;
    std::string pgmInputs;
    char objectBuffer[260];
};

TEST_F(SessionTest, RunnerGetsProgramAndTailAndItsEndArrives) {
    // Overrides the setting of the fixture until the end of the test.
    ScopedEnv useRunner("OS2_SESSION_RUNNER", toolPath("session_recorder"));
    ScopedEnv status("SESSION_EXIT", "7");
    int stray = ::open("/dev/null", O_RDONLY);  // inheritable, yet not for the child
    // With a number below 3 it would stand in for a standard descriptor, and the list checked
    // below would prove nothing.
    ASSERT_GE(stray, 3);
    const char* tail = "-I -S -dD:\\APPS\\INST\\ \"C:\\MY DIR\\SETUP.EXE\"";
    // Spelled in upper case, although the file is tolvex.exe. The child must get the real native
    // path, while the trace keeps the caller's spelling.
    std::string pgm = os2(inst) + "\\TOLVEX.EXE";
    STARTDATA sd = startData(pgm, tail);
    ULONG session = 0;
    PID pid = 0;
    ASSERT_EQ(DosStartSession(&sd, &session, &pid), NO_ERROR);
    ::close(stray);
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(awaitEnd(session), 7);

    nlohmann::json got = record();
    // A runner gets the tail as one argument with quotes and backslashes untouched. Only a native
    // program gets it split.
    EXPECT_EQ(got["argv"], nlohmann::json::array({toolPath("session_recorder"), program, tail}));
    EXPECT_EQ(got["BEGINLIBPATH"], os2(inst) + "\\");
    // The directory of the library path goes before the old value, which is kept.
    EXPECT_EQ(got["LD_LIBRARY_PATH"], inst + ":/old/lib");
    EXPECT_EQ(got["cwd"], work);
    EXPECT_EQ(got["fds"], nlohmann::json::array({0, 1, 2}));

    std::vector<nlohmann::json> lines = ipctest::traceLines(trace);  // every line JSON
    std::vector<nlohmann::json> started = traceEvents(trace, "session");
    ASSERT_EQ(started.size(), 1u);
    // The whole object is compared, so a field added to the event has to be added here too.
    nlohmann::json expected = {
        {"event", "session"},  {"program", pgm}, {"title", pgm},      {"inputs", tail},
        {"termq", QUEUE_NAME}, {"related", 1},   {"fgbg", 1},         {"traceopt", 0},
        {"inherit", 1},        {"type", 0},      {"control", 0},      {"libpath", os2(inst) + "\\"},
        {"cwd", os2(work)},    {"pid", pid},     {"session", session}};
    EXPECT_EQ(started[0], expected);
    std::vector<nlohmann::json> ended = traceEvents(trace, "session-end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], nlohmann::json({{"event", "session-end"}, {"pid", pid}, {"status", 7}}));
}

// The child changes directory before it runs the runner; a relative runner path still
// means the one seen from where the stub was started.
TEST_F(SessionTest, RelativeRunnerPathIsTakenFromTheStartingDirectory) {
    // Noted before the start, as the directory the relative path is meant from. The child runs in
    // work, where the same path would lead elsewhere.
    std::string here = std::filesystem::current_path();
    std::string relative =
        "./" + std::filesystem::relative(toolPath("session_recorder"), here).string();
    ScopedEnv useRunner("OS2_SESSION_RUNNER", relative);
    STARTDATA sd = startData(os2(program), "t");
    ULONG session = 0;
    PID pid = 0;
    ASSERT_EQ(DosStartSession(&sd, &session, &pid), NO_ERROR);
    EXPECT_EQ(awaitEnd(session), 0);
    // The host puts the directory in front and does not tidy the result, so the "./" remains in
    // the middle.
    EXPECT_EQ(record()["argv"], nlohmann::json::array({here + "/" + relative, program, "t"}));
}

TEST_F(SessionTest, NativeProgramGetsTheTailSplit) {
    // Has two spaces, a tab, a backslash before a space, a quoted path with a space, and an empty
    // pair of quotes that must survive as an empty argument.
    STARTDATA sd = startData(os2(program), "-I  -S\t-dD:\\APPS\\INST\\ \"C:\\My Dir\\s.exe\" \"\"");
    ULONG session = 0;
    PID pid = 0;
    ASSERT_EQ(DosStartSession(&sd, &session, &pid), NO_ERROR);
    EXPECT_EQ(awaitEnd(session), 0);
    EXPECT_EQ(record()["argv"], nlohmann::json::array({program, "-I", "-S", "-dD:\\APPS\\INST\\",
                                                       "C:\\My Dir\\s.exe", ""}));

    // A script with an interpreter line is native too.
    std::string script = inst + "/run.cmd";
    // The first line decides, not the .cmd ending. The script writes no record, so only its
    // status, 3, is checked.
    writeFile(script, "#!/bin/sh\nexit 3\n", 0755);
    sd = startData(os2(script), "");
    ASSERT_EQ(DosStartSession(&sd, &session, &pid), NO_ERROR);
    EXPECT_EQ(awaitEnd(session), 3);
}

TEST(SessionTail, SplitsAsTheRuntimeDoes) {
    using V = std::vector<std::string>;
    struct {
        const char* tail;
        V args;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"   ", {}},
        {"a b", {"a", "b"}},
        {" a\t\tb ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"a b\"y", {"xa by"}},
        {"\"\"", {""}},
        {"\"C:\\dir\\\" next", {"C:\\dir\\", "next"}},  // backslashes are plain
        {"\"open", {"open"}},
    };
    // Quotes group text and are dropped, wherever they stand: x"a b"y is the one argument "xa by".
    // A backslash does not escape the quote after it, and an unclosed quote runs to the end.
    for (const auto& c : cases) {
        EXPECT_EQ(host::posix::TestHelper::splitCommandTail(c.tail), c.args)
            << (c.tail ? c.tail : "(null)");
    }
}

TEST_F(SessionTest, OnlyNativeExecutablesStartWithoutARunner) {
    std::string other = inst + "/tolvex2.exe";
    // The leading MZ is what marks the file as an OS/2 program for the message below.
    writeFile(other, "MZ\x90\x00 an OS/2 program", 0755);
    STARTDATA sd = startData(os2(other), "-I ");
    ULONG session = 0;
    PID pid = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_BAD_EXE_FORMAT);
    // One line: which file, why, and what to do.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "os2 host: cannot start " + os2(other) + " (" + other +
                  "): it is an OS/2 program, and no session runner is set; set "
                  "OS2_SESSION_RUNNER to a program that runs it\n");
    // On failure the object buffer names the file at fault, in OS/2 form. The successful start
    // below empties it.
    EXPECT_STREQ(objectBuffer, os2(other).c_str());
    // Neither ELF nor "#!" nor MZ, so the reason in the message changes while the error code
    // stays.
    writeFile(other, "plain text", 0755);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_BAD_EXE_FORMAT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "it is no program of this system (neither ELF nor a script); set "
                  "OS2_SESSION_RUNNER"),
              std::string::npos);
    writeFile(other, "MZ\x90\x00 an OS/2 program", 0755);
    // A runner decides for itself what it can run.
    ScopedEnv useRunner("OS2_SESSION_RUNNER", toolPath("session_recorder"));
    ASSERT_EQ(DosStartSession(&sd, &session, &pid), NO_ERROR);
    EXPECT_STREQ(objectBuffer, "");
    EXPECT_EQ(awaitEnd(session), 0);
    // Only the last of the three starts is traced as a session. The refused ones leave no such
    // event.
    EXPECT_TRUE(traceEvents(trace, "session").size() == 1);
}

// A program that someone else could have planted, or a library beside it, is not started;
// each refusal says on standard error which file, why, and what to do.
TEST_F(SessionTest, RefusesProgramsOthersCouldHavePlanted) {
    ULONG session = 0;
    PID pid = 0;
    std::string said;
    // Starts one program with an empty tail and keeps what the host wrote to standard error in
    // said. No child is awaited, because each start here is to be refused.
    auto start = [&](const std::string& native) {
        STARTDATA sd = startData(os2(native), "");
        testing::internal::CaptureStderr();
        APIRET rc = DosStartSession(&sd, &session, &pid);
        said = testing::internal::GetCapturedStderr();
        return rc;
    };
    const std::string named = "os2 host: not starting " + os2(program) + " (" + program + "): ";
    const std::string fromOwnDirectory = "; start it from a directory that only you can write\n";
    // Each case spoils one thing and puts it right again before the next, so each refusal has a
    // single cause.
    ASSERT_EQ(::chmod(inst.c_str(), 0770), 0);
    EXPECT_EQ(start(program), ERROR_ACCESS_DENIED) << "group-writable directory";
    EXPECT_EQ(said, named + "its directory " + inst +
                        " is writable by group or others, so another user could have planted "
                        "it or a library beside it" +
                        fromOwnDirectory);
    ASSERT_EQ(::chmod(inst.c_str(), 0707), 0);
    EXPECT_EQ(start(program), ERROR_ACCESS_DENIED) << "other-writable directory";
    EXPECT_NE(said.find(named + "its directory " + inst + " is writable by group or others"),
              std::string::npos);
    ASSERT_EQ(::chmod(inst.c_str(), 0700), 0);
    // The directory is private again, and the program's own mode is now the reason.
    ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
    EXPECT_EQ(start(program), ERROR_ACCESS_DENIED) << "group-writable program";
    EXPECT_EQ(said, named +
                        "the program is writable by group or others, so another user could have "
                        "planted it; start a copy that only you can write\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

    // Through a symbolic link the directory it leads to counts as well.
    std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // Set with chmod(), since mkdir() would lose the write bits to the umask. The copy has mode
    // 0755 and the link lies in the private directory, so only the target's directory is at fault.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    std::filesystem::copy_file(program, shared + "/planted.exe");
    ASSERT_EQ(::chmod((shared + "/planted.exe").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((shared + "/planted.exe").c_str(), (inst + "/link.exe").c_str()), 0);
    EXPECT_EQ(start(inst + "/link.exe"), ERROR_ACCESS_DENIED) << "link into a shared directory";

    // The shared temporary directory itself.
    std::string tmpProgram = "/tmp/host-ipc-program-XXXXXX";
    // Takes an unused name and creates the file, which is why the copy has to be allowed to
    // overwrite it.
    int fd = ::mkstemp(tmpProgram.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::filesystem::copy_file(program, tmpProgram,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(tmpProgram.c_str(), 0755);
    EXPECT_EQ(start(tmpProgram), ERROR_ACCESS_DENIED) << "program in /tmp";
    ::unlink(tmpProgram.c_str());

    // The directory itself is private, so what is refused here is its kind.
    EXPECT_EQ(start(inst), ERROR_ACCESS_DENIED) << "a directory";
    EXPECT_NE(said.find("): it is no file; name the program itself\n"), std::string::npos);
    // Changing the owner needs root, so for other users this case is left out.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
        EXPECT_EQ(start(program), ERROR_ACCESS_DENIED) << "owned by another user";
        EXPECT_EQ(said, named +
                            "the program belongs to another user (uid 65534), so another user "
                            "could have planted it; start a copy that only you can write\n");
    }
    EXPECT_TRUE(traceEvents(trace, "session").empty());
}

TEST_F(SessionTest, MissingProgramOrQueue) {
    ULONG session = 0;
    PID pid = 0;
    // Here only the file is missing. In the next case its directory is missing too, and that gives
    // a different error.
    STARTDATA sd = startData(os2(inst) + "\\MISSING.EXE", "");
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_FILE_NOT_FOUND);
    sd = startData(os2(inst) + "\\NODIR\\TOLVEX.EXE", "");
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_PATH_NOT_FOUND);
    sd = startData(os2(program), "");
    // The queue is looked up before the program is started, so a session whose end could not be
    // reported never runs.
    sd.TermQ = reinterpret_cast<PBYTE>(const_cast<char*>("\\queues\\nobody.que"));
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_QUE_NAME_NOT_EXIST);
    sd.TermQ = reinterpret_cast<PBYTE>(const_cast<char*>(QUEUE_NAME));
    // The queue name is valid again, so the missing directory is the only thing wrong. rmdir()
    // works because no child has left anything there.
    ASSERT_EQ(::rmdir(work.c_str()), 0);  // the current directory has gone
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_PATH_NOT_FOUND);
    sd.Length = 12;  // not even the program's name
    // The current directory is still missing, yet the length error is returned, so the record is
    // checked before the directory.
    EXPECT_EQ(DosStartSession(&sd, &session, &pid), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosStartSession(nullptr, &session, &pid), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(traceEvents(trace, "session").empty());
    // No recorder ran at all; a child that had started would have written this file.
    EXPECT_FALSE(ipctest::exists(recordPath));
}

// With SIGCHLD ignored nobody can learn the status, but the end still arrives.
TEST_F(SessionTest, EndArrivesWhenChildrenAreReapedUnseen) {
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    // With SIGCHLD ignored the system reaps children itself, and waiting for one gives no status.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    STARTDATA sd = startData(os2(program), "");
    ULONG session = 0;
    PID pid = 0;
    APIRET rc = DosStartSession(&sd, &session, &pid);
    // Waits only if the start succeeded, or the read would block for good. The old handler is put
    // back before the assertion, which could leave the test early.
    int status = rc == NO_ERROR ? awaitEnd(session) : -1;
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_EQ(rc, NO_ERROR);
    // The element always has a status word, so 0xFFFF stands for unknown there, while the trace
    // can say null.
    EXPECT_EQ(status, 0xFFFF);
    std::vector<nlohmann::json> ended = traceEvents(trace, "session-end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0]["status"].is_null());
}

// Fields beyond Length are absent: here InheritOpt, so the library path is not handed on.
TEST_F(SessionTest, ShortRecordLeavesOutTheLaterFields) {
    ScopedEnv useRunner("OS2_SESSION_RUNNER", toolPath("session_recorder"));
    STARTDATA sd = startData(os2(program), "x");
    // InheritOpt is still filled in, but it lies beyond 24 bytes and must be ignored.
    sd.Length = 24;  // up to TermQ
    sd.ObjectBuffLen = 0;
    ULONG session = 0;
    PID pid = 0;
    ASSERT_EQ(DosStartSession(&sd, &session, &pid), NO_ERROR);
    EXPECT_EQ(awaitEnd(session), 0);
    nlohmann::json got = record();
    EXPECT_TRUE(got["BEGINLIBPATH"].is_null());
    // The old value with nothing put before it, even though SetUp() set a library path.
    EXPECT_EQ(got["LD_LIBRARY_PATH"], "/old/lib");
    std::vector<nlohmann::json> started = traceEvents(trace, "session");
    ASSERT_EQ(started.size(), 1u);
    // An absent field is null in the trace, not 0, which would look like a value the caller gave.
    // Related lies within the 24 bytes and is still reported.
    EXPECT_TRUE(started[0]["inherit"].is_null());
    EXPECT_TRUE(started[0]["libpath"].is_null());
    EXPECT_EQ(started[0]["related"], 1);
}

}  // namespace
