// The index of directory names with the C heap wrapped: with each allocation of a
// resolution or a creation failing in turn, the call answers as without the index or with
// ERROR_NOT_ENOUGH_MEMORY, and the index answers as a fresh scan of the directory afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/native.h"
#include "host/os2.h"
#include "host/posix/testing.h"
#include "tests/host/files_fixture.h"
#include "tests/host/heap_sweep.h"

namespace {

using heaptest::sweepFailures;
using host::Need;
using host::ResolvedPath;
using host::posix::NameIndexSettings;
using host::posix::TestHelper;

// The error of a call, and the native path it resolved.
using Answer = std::pair<APIRET, std::string>;

class NamesHeap : public host_test::HostWorld, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        HostWorld::SetUp();
        settings.watches = GetParam();
        writeFile("c/Dir/Sub/File.txt", "x");
        mapDrive('C', native("c"));
    }

    void TearDown() override {
        TestHelper::configureNameIndex(NameIndexSettings());
        HostWorld::TearDown();
    }

    // The index as new: every directory and name forgotten.
    void forget() { TestHelper::configureNameIndex(settings); }

    // What resolving `os2` (an existing file) gives, allocating nothing beyond the call.
    static Answer resolve(PCSZ os2) {
        ResolvedPath out;
        APIRET rc = host::resolvePath(os2, Need::Existing, out);
        return {rc, std::move(out.native)};
    }

    // The same as a text: the native path, or the error.
    static std::string resolved(PCSZ os2) { return text(resolve(os2)); }

    static std::string text(const Answer& answer) {
        return answer.first == NO_ERROR ? answer.second : "error " + std::to_string(answer.first);
    }

    NameIndexSettings settings;
};

TEST_P(NamesHeap, ResolutionAnswersOrRunsOutOfMemoryAndTheIndexStaysTrue) {
    const std::string file = native("c/Dir/Sub/File.txt");
    const std::string late = native("c/Dir/Late.txt");
    const std::string made = native("c/Dir/Made.txt");
    const std::string noMemory = "error " + std::to_string(ERROR_NOT_ENOUGH_MEMORY);
    HFILE handle = 0;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<Answer()> act;
        std::function<void(const Answer& answer, bool failed)> check;
    };
    // A resolution gives `native`, or no memory when an allocation failed; and `native` once
    // there is memory again, spelled as `again`.
    auto resolvesTo = [&](const std::string& native, PCSZ again) {
        return [&, native, again](const Answer& answer, bool failed) {
            EXPECT_TRUE(text(answer) == native || (failed && text(answer) == noMemory))
                << text(answer);
            EXPECT_EQ(resolved(again), native);
        };
    };
    const Case cases[] = {
        // Every directory opened, read and kept (or watched) for the first time.
        {"a first resolution", [&] { forget(); }, [&] { return resolve("C:\\DIR\\sub\\FILE.TXT"); },
         resolvesTo(file, "C:\\dir\\SUB\\file.txt")},
        // A directory read before, changed natively since: its change taken in (a watch's
        // event) or the directory read again (its status).
        {"a name made by another",
         [&] {
             forget();
             std::filesystem::remove(late);
             ASSERT_EQ(resolved("C:\\dir\\sub\\file.txt"), file);
             ASSERT_EQ(::close(::open(late.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)), 0);
         },
         [&] { return resolve("C:\\DIR\\LATE.TXT"); }, resolvesTo(late, "C:\\dir\\late.txt")},
        // The host's own creation, noted in the index of a directory read before.
        {"a name the host makes",
         [&] {
             forget();
             std::filesystem::remove(made);
             ASSERT_EQ(resolved("C:\\dir\\sub\\file.txt"), file);
         },
         [&] {
             ULONG action = 0;
             APIRET rc = DosOpen("C:\\dir\\Made.txt", &handle, &action, 0, FILE_NORMAL,
                                 OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                                 OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
             return Answer{rc, std::string()};
         },
         [&](const Answer& answer, bool failed) {
             if (answer.first == NO_ERROR) {
                 EXPECT_EQ(DosClose(handle), NO_ERROR);
             } else {
                 EXPECT_TRUE(failed);
                 EXPECT_EQ(answer.first, ERROR_NOT_ENOUGH_MEMORY);
             }
             // Whatever is on disk now, the index gives it.
             bool exists = std::filesystem::exists(made);
             EXPECT_EQ(resolved("C:\\DIR\\MADE.TXT"),
                       exists ? made : "error " + std::to_string(ERROR_FILE_NOT_FOUND));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(sweepFailures(c.prepare, c.act, c.check), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(WatchedAndStamped, NamesHeap, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Watched" : "Stamped");
                         });

}  // namespace
