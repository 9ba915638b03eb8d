// The launch on the real host: sessions started through a recording session runner, the
// completion queue under a private XDG_RUNTIME_DIR, the profile in a private USER_INI and the
// trace in a private OS2_TRACE.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "launcher/globals.h"
#include "launcher/installer_launch.h"
#include "launcher/result_codes.h"
#include "tests/support/child_process.h"
#include "tests/support/host_kit.h"
#include "tests/support/lx_builder.h"
#include "tests/support/temp_dir.h"

// Each test calls LaunchInstaller on the host's own services and judges it by what is left behind:
// the record file written by the runner, the JSON lines of the trace and, for injected failures,
// the counts of a RecordingSessions placed over the real service. The fixture first points the
// environment at a temporary directory and puts a TOLVEX.EXE image into two directories there. A
// test then sets StubExePath and, where needed, the profile entry before it launches. Records are
// deleted between launches in one test, so that a record's presence or absence speaks for the
// latest launch alone.
extern char** environ;

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A file that can't be opened gives an empty string, not an error. A missing record therefore
// reads as an empty map and a missing trace as no events, and the expectations of the tests fail
// on that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The runner's record: name=value lines.
std::map<std::string, std::string> readRecord(const std::string& path) {
    std::map<std::string, std::string> record;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            // The split is at the first equals sign, so a value may hold more of them. If a name
            // occurs twice, the later line wins.
            record[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return record;
}

std::vector<nlohmann::json> traceEvents(const std::string& path, const std::string& event) {
    std::vector<nlohmann::json> found;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        // The last argument turns exceptions off: a malformed line comes back as discarded. That
        // has to be asked before value(), which throws on anything but an object.
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.value("event", "") == event) {
            found.push_back(parsed);
        }
    }
    return found;
}

std::string tool(const std::string& name) {
    return std::string(LAUNCHER_TOOLS_DIR) + "/launcher_tool_" + name;
}

class SessionTest : public testing::Test {
  protected:
    // Declared first because the paths below are built from it, and so destroyed last, after the
    // environment guards that point into it.
    TempDir base;
    std::string runtime = base.file("run");
    std::string trace = base.file("trace.jsonl");
    std::string record = base.file("record.txt");
    std::string installer = base.file("inst");
    // The blank in the name is deliberate input: the directory follows -d without quotes, unlike a
    // stub path with a blank.
    std::string registered = base.file("registered dir");
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.c_str()};
    ScopedEnv traceEnv{"OS2_TRACE", trace.c_str()};
    ScopedEnv profileEnv{"USER_INI", base.file("OS2.INI").c_str()};
    ScopedEnv runnerEnv{"OS2_SESSION_RUNNER", tool("record_runner").c_str()};
    ScopedEnv recordEnv{"LAUNCHER_RECORD", record.c_str()};
    ScopedEnv pmEnv{"OS2_PM", "none"};
    ScopedEnv holdEnv{"LAUNCHER_HOLD", nullptr};
    ScopedEnv statusEnv{"LAUNCHER_EXIT_STATUS", nullptr};

    void SetUp() override {
        ASSERT_FALSE(base.path().empty());
        // Mode 0700 because a runtime directory must be accessible to its owner only.
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        for (const std::string& dir : {installer, registered}) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            ASSERT_TRUE(lxfixture::writeFile(
                dir + "/TOLVEX.EXE", lxfixture::buildLxImage(lxfixture::installerImage("1.0.13"))));
        }
        stubAt(base.path() + "/SETUP.EXE");
    }

    void stubAt(const std::string& path) {
        // Strictly less, so that the terminator fits as well.
        ASSERT_LT(path.size(), sizeof StubExePath);
        std::strcpy(StubExePath, path.c_str());
    }
    // A null dir deletes the profile entry, which undoes the registration of an earlier case.
    void registerDirectory(const char* dir) {
        ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", "Path", dir));
    }
    std::map<std::string, std::string> launched() {
        auto r = readRecord(record);
        // Removed after reading, so that a launch that starts nothing can't pass on the record of
        // the one before.
        std::filesystem::remove(record);
        return r;
    }
};

TEST_F(SessionTest, TheRunnerReceivesTheCommandLine) {
    struct Case {
        bool temporary;
        bool withRegistered;
        bool blankInStub;
    };
    // A launch that is not temporary runs from the registered directory, so the first case needs
    // withRegistered. The last case gives -I -S and the quoted stub path, with no -d.
    const Case cases[] = {
        {false, true, false},
        {true, true, true},
        {true, false, false},
        {true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.temporary << c.withRegistered << c.blankInStub);
        std::string stub = base.path() + (c.blankInStub ? "/MY SETUP.EXE" : "/SETUP.EXE");
        stubAt(stub);
        registerDirectory(c.withRegistered ? registered.c_str() : nullptr);
        std::string dir = c.temporary ? installer : registered;

        ASSERT_EQ(LaunchInstaller(dir.c_str(), c.temporary), NO_ERROR);
        std::string expected = std::string("-I ") + (c.temporary ? "-S " : "") +
                               (c.withRegistered ? "-d" + registered + " " : "") +
                               (c.blankInStub ? "\"" + stub + "\"" : stub);
        auto r = launched();
        // The count stays 3 although the inputs hold three or more words, so they reach the runner
        // unsplit.
        EXPECT_EQ(r["argc"], "3");
        EXPECT_EQ(r["tail"], expected);
        // Compared as paths, because the runner gets a host path while the start record joins the
        // name with a backslash.
        EXPECT_EQ(std::filesystem::path(r["program"]), std::filesystem::path(dir) / "TOLVEX.EXE");
        // The installer's directory stands first in its library path.
        EXPECT_EQ(r["BEGINLIBPATH"].rfind(dir, 0), 0U) << r["BEGINLIBPATH"];
    }
}

TEST_F(SessionTest, TheSessionEventCarriesTheStartRecord) {
    registerDirectory(registered.c_str());
    ASSERT_EQ(LaunchInstaller(installer.c_str(), true), NO_ERROR);

    auto sessions = traceEvents(trace, "session");
    ASSERT_EQ(sessions.size(), 1U);
    const nlohmann::json& s = sessions[0];
    EXPECT_EQ(s["program"], installer + "\\TOLVEX.EXE");
    EXPECT_EQ(s["title"], installer + "\\TOLVEX.EXE");
    EXPECT_EQ(s["inputs"], "-I -S -d" + registered + " " + base.path() + "/SETUP.EXE");
    EXPECT_EQ(s["termq"], "\\queues\\tolvex_stub.que");
    // The numbers are those of the start record: 1 for a child session, 1 for background, 1 for
    // the parent's environment, and 0 for the trace option, type and control.
    EXPECT_EQ(s["related"], 1);
    EXPECT_EQ(s["fgbg"], 1);
    EXPECT_EQ(s["traceopt"], 0);
    EXPECT_EQ(s["inherit"], 1);
    EXPECT_EQ(s["type"], 0);
    EXPECT_EQ(s["control"], 0);
    EXPECT_EQ(s["libpath"].get<std::string>().rfind(installer, 0), 0U) << s["libpath"];
    EXPECT_TRUE(s.contains("cwd"));
    // The event is already there when the launch returns, which shows that it waited for the
    // session.
    EXPECT_EQ(traceEvents(trace, "session-end").size(), 1U);
}

TEST_F(SessionTest, AnInstallerThatFailsStillEndsTheLaunchWithZero) {
    ScopedEnv status("LAUNCHER_EXIT_STATUS", "7");
    EXPECT_EQ(LaunchInstaller(installer.c_str(), true), NO_ERROR);
    auto ends = traceEvents(trace, "session-end");
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0]["status"], 7);
}

// Each queue or session call failing in turn, through the seam over the real service.
TEST_F(SessionTest, EachFailingCallGivesItsCodeAndFreesTheQueueName) {
    const std::pair<int, APIRET> cases[] = {
        {0, ERROR_QUE_NO_MEMORY},
        {1, ERROR_QUE_NAME_NOT_EXIST},
        {2, ERROR_ACCESS_DENIED},
        {3, ERROR_QUE_INVALID_HANDLE},
    };
    for (const auto& [failAt, code] : cases) {
        SCOPED_TRACE(failAt);
        // Made before the guard below swaps the service, so that it forwards to the host's own.
        testsupport::RecordingSessions failing(host::sessionService());
        APIRET testsupport::RecordingSessions::*const fails[] = {
            &testsupport::RecordingSessions::failCreate, &testsupport::RecordingSessions::failOpen,
            &testsupport::RecordingSessions::failStart, &testsupport::RecordingSessions::failRead};
        failing.*fails[failAt] = code;
        {
            host::ScopedService<host::SessionService> guard(failing);
            EXPECT_EQ(LaunchInstaller(installer.c_str(), true), code);
        }
        // A failed creation leaves no queue to close; after the later failures there is exactly
        // one.
        EXPECT_EQ(failing.closed.size(), failAt == 0 ? 0U : 1U);
        // Only the failing read comes after a start that went through, so only index 3 leaves a
        // record.
        EXPECT_EQ(std::filesystem::exists(record), failAt >= 3);
        std::filesystem::remove(record);
        // The queue is gone: a later launch creates it anew.
        EXPECT_EQ(LaunchInstaller(installer.c_str(), true), NO_ERROR);
        EXPECT_TRUE(std::filesystem::exists(record));
        std::filesystem::remove(record);
    }
}

TEST_F(SessionTest, AVanishedInstallerFailsTheStartAndFreesTheQueue) {
    std::filesystem::remove(installer + "/TOLVEX.EXE");
    EXPECT_NE(LaunchInstaller(installer.c_str(), true), NO_ERROR);
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(lxfixture::writeFile(installer + "/TOLVEX.EXE",
                                     lxfixture::buildLxImage(lxfixture::installerImage("1.0.13"))));
    // Had the failed start kept the queue, this launch would get the duplicate-name code.
    EXPECT_EQ(LaunchInstaller(installer.c_str(), true), NO_ERROR);
}

TEST_F(SessionTest, ASecondLauncherGets332WhileTheFirstWaits) {
    std::string hold = base.file("release");
    ScopedEnv holdEnv2("LAUNCHER_HOLD", hold.c_str());
    // A value no successful launch returns, so the check after the join proves that the thread
    // stored its result.
    APIRET first = 0xFFFF;
    std::thread waiting([&] { first = LaunchInstaller(installer.c_str(), true); });
    // Whatever fails below, the first installer is let go and its launcher joined.
    struct Release {
        std::string hold;
        std::thread& waiting;
        // The file is written before the join, since the held installer would otherwise keep the
        // join waiting forever. The thread must be joined on an early return too: destroying a
        // joinable std::thread ends the program.
        ~Release() {
            lxfixture::writeFile(hold, {});
            if (waiting.joinable()) {
                waiting.join();
            }
        }
    } release{hold, waiting};

    // The first launcher's installer is running once the runner has left its record.
    for (int i = 0; i < 6000 && !std::filesystem::exists(record); i++) {
        // 6000 rounds of 10 ms limit the wait to about a minute.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(record));
    std::filesystem::remove(record);

    int status = 0;
    // A separate process, so the queue name has to be taken across processes; 332 is
    // ERROR_QUE_DUPLICATE.
    std::string out = testsupport::runProgram(
        {tool("launch"), base.path() + "/OTHER.EXE", installer, "-S"}, &status);
    // The tool exits with 0 even when the launch is refused; the launch's code is in its output.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "332\n");
    EXPECT_FALSE(std::filesystem::exists(record));  // the second one started nothing

    lxfixture::writeFile(hold, {});
    waiting.join();
    EXPECT_EQ(first, NO_ERROR);
    EXPECT_EQ(traceEvents(trace, "session-end").size(), 1U);

    // With the first one done, the name is free again.
    out = testsupport::runProgram({tool("launch"), base.path() + "/OTHER.EXE", installer, "-S"},
                                  &status);
    // LAUNCHER_HOLD still names the file, but it exists by now, so this installer is not held.
    EXPECT_EQ(out, "0\n");
}

}  // namespace
