// tvx interrupted (SIGINT, SIGTERM, SIGHUP) at points of its work where it has a file half
// written, the signal sent as soon as its hook says it is there: nothing unfinished stays, an
// old output stays as it was, the exit status says the signal, and a progress line on a
// terminal is ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/tvx/hooked_run.h"
#include "tests/tvx/tvx_fixture.h"

namespace fs = std::filesystem;
using fixtures::Bytes;

namespace tvxtest {
namespace {

// GoogleTest finds its printer for the cases here.
using tvxtest::PrintTo;

struct SignalCase {
    const char* name;
    int signal;
    std::vector<std::string> args;
    const char* stage;
    const char* member;
    std::vector<std::string> present;  // files that must be there afterwards, below out/
    std::vector<std::string> absent;
};

class Interrupted : public TvxFixture, public ::testing::WithParamInterface<SignalCase> {
  protected:
    void SetUp() override {
        TvxFixture::SetUp();
        put("src/one.txt", fixtures::textData(200000, 1));
        put("src/two.txt", fixtures::textData(200000, 2));
        ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
        put("old.tvx", fixtures::toBytes("an archive from before"));
        fs::create_directory(path("out"));
    }
};

TEST_P(Interrupted, LeavesNothingUnfinished) {
    const SignalCase& c = GetParam();
    HookedRun run(c.args, c.stage, c.member, scratch_.path(), dir_.path());
    EXPECT_EQ(run.reached(), std::string(c.stage) + " " + c.member);
    // Not released: the signal comes while tvx waits there.
    EXPECT_TRUE(run.signal(c.signal));
    Result result = run.finish();
    EXPECT_EQ(result.status, 128 + c.signal) << result.err;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
            << entry.path();
    }
    EXPECT_EQ(fixtures::readFile(path("old.tvx")), fixtures::toBytes("an archive from before"));
    for (const std::string& name : c.present) {
        EXPECT_TRUE(fs::exists(path(name))) << name;
    }
    for (const std::string& name : c.absent) {
        EXPECT_FALSE(fs::exists(path(name))) << name;
    }
}

const SignalCase SIGNAL_CASES[] = {
    {"CreateSigint",
     SIGINT,
     {"create", "new.tvx", "--pack", "1=src"},
     "write",
     "",
     {},
     {"new.tvx"}},
    {"CreateSigtermOverAnOldArchive",
     SIGTERM,
     {"create", "old.tvx", "--pack", "1=src"},
     "write",
     "",
     {"old.tvx"},
     {}},
    {"CreateSighup",
     SIGHUP,
     {"create", "new.tvx", "--pack", "1=src"},
     "write",
     "",
     {},
     {"new.tvx"}},
    {"ExtractWithTheFileWritten",
     SIGTERM,
     {"extract", "a.tvx", "--pack", "1", "-C", "out"},
     "written",
     "one.txt",
     {},
     {"out/one.txt", "out/two.txt"}},
    {"ExtractBetweenMembers",
     SIGINT,
     {"extract", "a.tvx", "--pack", "1", "-C", "out"},
     "renamed",
     "one.txt",
     {"out/one.txt"},
     {"out/two.txt"}},
    {"ExtractBeforeTheFileIsCreated",
     SIGHUP,
     {"extract", "a.tvx", "--pack", "1", "-C", "out"},
     "directory",
     "one.txt",
     {},
     {"out/one.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Interrupted, ::testing::ValuesIn(SIGNAL_CASES),
                         caseName<SignalCase>);

// Interrupted while the workers are ahead of the calling thread, their files written under
// temporary names in directories they made: none of those stays, nor anything renamed after
// the point of the signal.
TEST_F(TvxFixture, AnExtractionInterruptedWithWorkersAheadLeavesNothingUnfinished) {
    for (int i = 0; i < 200; i++) {
        put("src/d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".txt",
            fixtures::textData(3000, static_cast<uint32_t>(i)));
    }
    ASSERT_EQ(tvx({"create", "many.tvx", "--pack", "1=src"}).status, 0);
    fs::create_directory(path("out"));
    HookedRun run({"extract", "many.tvx", "--pack", "1", "-C", "out", "-j", "4"}, "renamed", "",
                  scratch_.path(), dir_.path());
    ASSERT_NE(run.reached(), "");
    // The files of the members behind the first, on the workers meanwhile.
    auto partial = [&]() {
        int found = 0;
        for (const auto& entry : fs::recursive_directory_iterator(path("out"))) {
            found += entry.path().filename().string().find(".partial") != std::string::npos;
        }
        return found;
    };
    for (int wait = 0; wait < 500 && partial() == 0; wait++) {
        ::usleep(10000);
    }
    ASSERT_GT(partial(), 0);
    EXPECT_TRUE(run.signal(SIGTERM));
    Result result = run.finish();
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_EQ(partial(), 0);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(path("out"))) {
        files += entry.is_regular_file();
    }
    EXPECT_EQ(files, 1);  // the one renamed at the hook
}

TEST_F(TvxFixture, AnInterruptedProgressLineIsEnded) {
    put("src/big", fixtures::textData(5u << 20, 11));
    std::string fifo = scratch_.path() + "/hook.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Never released: tvx waits at the hook, its bar on the line, until the signal.
    std::string reached;
    Result run = runTvxOnTerminal(
        {"create", path("big.tvx"), "--pack", "1=" + path("src")}, {TVX_HOOKED_PATH},
        {"TVX_TEST_HOOK=" + fifo, "TVX_TEST_HOOK_AT=write"}, [&](pid_t pid) {
            reached = awaitHook(fifo);
            ::kill(pid, SIGINT);
        });
    EXPECT_EQ(reached, "write ");
    EXPECT_EQ(run.status, 128 + SIGINT);
    size_t bar = run.err.rfind("tvx: creating [");
    ASSERT_NE(bar, std::string::npos) << run.err;
    // The bar's line is ended: nothing but line ends (\r\n on a terminal) behind it.
    std::string tail = run.err.substr(run.err.find_last_not_of("\r\n") + 1);
    EXPECT_NE(tail.find('\n'), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(path("big.tvx")));
}

// sfx copies too quickly for a hook to matter: at whatever moment the signal comes, the
// output is whole or not there at all.
TEST_F(TvxFixture, AnInterruptedSfxLeavesNoPartialFile) {
    put("src/big", fixtures::randomData(20u << 20, 3));
    ASSERT_EQ(tvx({"create", "big.tvx", "--pack", "1=src", "--stored"}).status, 0);
    putStub("stub.exe", 4000, 4);
    for (const char* delay : {"0.01", "0.05", "0.2"}) {
        fs::remove(path("big.exe"));
        std::vector<std::string> argv = {
            "/usr/bin/timeout", "--preserve-status", "-s",      "TERM",   delay, TVX_PATH, "sfx",
            "--stub",           "stub.exe",          "big.tvx", "big.exe"};
        Result run = Started(argv, scratch_.path(), {}, dir_.path()).finish();
        EXPECT_TRUE(run.status == 0 || run.status == 128 + SIGTERM) << run.status << run.err;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
        }
        // A signal just behind the rename finds the file whole already.
        if (run.status == 0 || fs::exists(path("big.exe"))) {
            EXPECT_EQ(tvx({"test", "big.exe"}).status, 0);
        }
    }
}

}  // namespace
}  // namespace tvxtest
