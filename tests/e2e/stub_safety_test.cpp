// The built stub as a new user's machine and a local attacker try it: it starts an installer
// only from a whole copy that nobody else could have put there, unpacked into a private run
// directory of its own, and leaves nothing of that directory behind, whatever happens. Each
// case checks what was started (and that its copy was whole), the message and the exit
// status, and what is left on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "archive/archive_errors.h"
#include "archive/header_scan.h"
#include "host/os2.h"
#include "tests/e2e/expect.h"
#include "tests/e2e/scenario.h"
#include "tests/support/lx_builder.h"

namespace e2e {
namespace {

// User ids that no account has: the owner of what "another user" planted, and a new user.
constexpr uid_t STRANGER = 45678;
constexpr uid_t NEWCOMER = 45679;

bool root() {
    return ::geteuid() == 0;
}

// Every entry below a directory, by its path relative to it, sorted.
std::vector<std::string> everythingIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        names.push_back(it->path().lexically_relative(dir).string());  // links not followed
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A small file system of its own over a directory (root only), gone again at the end.
class Tmpfs {
  public:
    Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
        std::string options = "size=" + size + ",mode=0700";
        mounted_ =
            ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~Tmpfs() {
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// The copy the installer saw was whole, from its start to its end: every file of the pack,
// each of its own size, and nothing else but the run's owner marker.
void expectWholeCopy(const json& session, const InstallerCopy& copy) {
    json sizes = runDirectorySizes(copy);
    EXPECT_EQ(session["filesAtStart"], sizes);
    EXPECT_EQ(session["files"], sizes);
}

// Started once, from a run directory in `tmp` (OS/2 form), with the whole copy; no message.
void expectStartedFromAWholeCopy(const RunResult& run, const std::string& tmp,
                                 const InstallerCopy& copy = OWN_COPY) {
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    ASSERT_EQ(run.events("session").size(), 1U);
    runDirectoryOf(run.events("session")[0], tmp);
    EXPECT_EQ(run.sessions[0]["marker"], copy.marker);
    expectWholeCopy(run.sessions[0], copy);
}

// Nothing was started, the message was `message`, and the temporary directory holds only
// what the test put there: nothing of a run directory.
void expectRefused(const RunResult& run, const std::string& message, const fs::path& tmp,
                   const std::vector<std::string>& planted = {}) {
    expectMessage(run, message);
    EXPECT_TRUE(run.sessions.empty());
    EXPECT_TRUE(run.events("session").empty());
    EXPECT_EQ(everythingIn(tmp), planted);
}

// 3 KB that expand to 4 GiB: 95 blocks of 45,000,000 zeros each.
const fixtures::Bytes& bomb() {
    static const fixtures::Bytes stream = fixtures::zeroBlocksStream(45000000, 95);
    return stream;
}

// Members of Scenario::rawArchive in order: INSTALLER_FILES, tolvex.exe and tvxrtl.dll
// bzip2-compressed, then the bulk file when there is one.
constexpr size_t TVXRTL = 1;

// A stub in front of the copy's archive, changed as the test says.
fs::path stubWith(const Scenario& t, const std::function<void(fixtures::RawArchive&)>& change,
                  const InstallerCopy& copy = OWN_COPY) {
    fixtures::RawArchive raw = Scenario::rawArchive(copy);
    change(raw);
    return t.writeRawStub(raw);
}

TEST(StubImage, HoldsNoCopyOfTheArchiveMagic) {
    // Else the header scan of a self-extracting file whose archive is gone finds the
    // program itself (and reports 15016, revision unknown, instead of 15013).
    fixtures::Bytes image = fixtures::readFile(OS2STUB_PATH);
    ASSERT_GT(image.size(), 10000U);
    const uint8_t magic[] = {0x77, 0x04, 0x02, 0xBE};
    EXPECT_EQ(::memmem(image.data(), image.size(), magic, sizeof magic), nullptr);
}

// Not whole, not started: each way a copy comes out short, damaged or without one of its
// files ends in message D naming the cause, with nothing of the copy left anywhere.
TEST(StubSafety, ACopyThatIsNotWholeIsNeverStarted) {
    struct Case {
        const char* name;
        std::function<void(fixtures::RawArchive&)> change;
        unsigned code;
        const char* version = "1.0.13";
    };
    const std::vector<Case> cases = {
        {"a member's stream damaged",
         [](fixtures::RawArchive& raw) {
             fixtures::Bytes& data = raw.packs[0].files[TVXRTL].data;
             for (size_t i = data.size() / 3; i < data.size() / 2 + 1; i++) {
                 data[i] ^= 0xA5;
             }
         },
         ARCERR_CORRUPT},
        {"a member's stream cut short",
         [](fixtures::RawArchive& raw) {
             fixtures::Bytes& data = raw.packs[0].files[TVXRTL].data;
             data.resize(data.size() - 12);
         },
         ARCERR_CORRUPT},
        // Skipped by the name rules, it is missing from the copy.
        {"an installer file named out of the directory",
         [](fixtures::RawArchive& raw) {
             fixtures::setText(raw.packs[0].files[TVXRTL].header.name, 256, "..\\tvxrtl.dll");
         },
         ARCERR_CORRUPT},
        {"the copy's TOLVEX.EXE too old", [](fixtures::RawArchive&) {}, 15021, "0.9.13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        InstallerCopy copy = OWN_COPY;
        copy.version = c.version;
        RunResult run = t.run(stubWith(t, c.change, copy));
        expectRefused(run, messageD(c.code), t.tmp);
        EXPECT_EQ(run.events("window").size(), 1U);  // it was unpacked, and judged
        EXPECT_EQ(run.events("delete-dir").size(), 1U);
        EXPECT_EQ(everythingIn(t.start_), std::vector<std::string>{"SETUP.EXE"});
        EXPECT_FALSE(fs::exists(t.root / "tvxrtl.dll"));
    }
}

// A member in a subdirectory, and another user's link of that name planted in the shared
// temporary directory: the stub unpacks into a run directory of its own, where there is no
// such directory, so the member is passed over (it fails nothing) and nothing reaches the
// link's target.
TEST(StubSafety, APlantedDirectoryLinkIsNotFollowed) {
    Scenario t;
    fs::permissions(t.tmp, fs::perms::all | fs::perms::sticky_bit);
    fs::path victim = t.root / "VICTIM";
    fs::create_directory(victim);
    fs::create_directory_symlink(victim, t.tmp / "DOC");
    RunResult run = t.run(stubWith(t, [](fixtures::RawArchive& raw) {
        raw.addFile(raw.packs[0], "DOC\\NOTES.TXT", fixtures::toBytes("notes"), METHOD_STORED);
    }));
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    json sizes = runDirectorySizes(OWN_COPY);
    sizes["TVXRUN.LCK"] =
        sizes["TVXRUN.LCK"].get<size_t>() + std::string("DOC\\NOTES.TXT\n").size();
    EXPECT_EQ(run.sessions[0]["files"], sizes);  // the member was tried, and passed over
    EXPECT_EQ(everythingIn(t.tmp), std::vector<std::string>{"DOC"});
    EXPECT_TRUE(everythingIn(victim).empty());
}

// The temporary directory on a small file system of its own: a copy that does not fit, and a
// bomb (whose declared size is not read, so it is decoded until the disk is full), are
// reported as the full disk they are (112); the file system is empty again afterwards.
TEST(StubSafety, AFullTemporaryFileSystem) {
    if (!root()) {
        GTEST_SKIP() << "not root: no small file system of our own to fill";
    }
    struct Case {
        const char* name;
        InstallerCopy copy;
        bool bombed;
        unsigned code;
    };
    const Case cases[] = {
        {"a copy larger than the file system", {"1.0.13", "big", 3 << 20}, false, ERROR_DISK_FULL},
        {"a bomb", {"1.0.13", "bomb", 1000}, true, ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        Tmpfs small(t.tmp, "1m");
        if (!small.mounted()) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        fs::path exe = stubWith(
            t,
            [&](fixtures::RawArchive& raw) {
                if (c.bombed) {
                    raw.packs[0].files.back().data = bomb();  // bulk.dat, said to be 1000 bytes
                }
            },
            c.copy);
        t.stderrFile = t.root / "stderr.txt";
        RunResult run = t.run(exe);
        expectRefused(run, messageD(c.code), t.tmp);
        // One line: the file, as OS/2 and natively, the cause, and what to do.
        std::string said = readText(t.stderrFile);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("bulk.dat\" (" + t.tmp.string()), std::string::npos) << said;
        EXPECT_NE(said.find("No space left on device; free some space"), std::string::npos) << said;
    }
}

// A stale read-only TVXRTL.DLL of an earlier run, and both spellings of TOLVEX.EXE, in the
// temporary directory: none is in the way, judged or started; the copy of the run's own
// directory is.
TEST(StubSafety, StaleFilesAndBothSpellingsInTheTemporaryDirectory) {
    Scenario t;
    writeText(t.tmp / "TVXRTL.DLL", "stale");
    fs::permissions(t.tmp / "TVXRTL.DLL", fs::perms::owner_read);
    ASSERT_TRUE(lxfixture::writeFile((t.tmp / "TOLVEX.EXE").string(),
                                     lxfixture::buildLxImage(lxfixture::installerImage("2.0.0"))));
    writeText(t.tmp / "tolvex.exe", "another");
    RunResult run = t.run(t.writeStub(OWN_COPY));
    expectStartedFromAWholeCopy(run, t.os2(t.tmp));
    EXPECT_EQ(everythingIn(t.tmp),
              (std::vector<std::string>{"TOLVEX.EXE", "TVXRTL.DLL", "tolvex.exe"}));
    EXPECT_EQ(readText(t.tmp / "TVXRTL.DLL"), "stale");
    EXPECT_EQ(readText(t.tmp / "tolvex.exe"), "another");
}

// The registered directory holds both spellings: neither is judged nor started, and the
// entry, which names a directory that does exist, is kept (message D with 5).
TEST(StubSafety, BothSpellingsInTheRegisteredDirectory) {
    Scenario t;
    t.registerInstaller("1.0.13");
    writeText(t.reg / "tolvex.exe", "another");
    std::string profile = t.profileText();
    RunResult run = t.run(t.writeStub(OWN_COPY));
    expectRefused(run, messageD(ERROR_ACCESS_DENIED), t.tmp);
    EXPECT_TRUE(run.events("profile-write").empty());
    EXPECT_EQ(t.profileText(), profile);
}

// A second stub while the first one's installer runs says so before it unpacks anything,
// and the first one's copy stays whole under its installer.
TEST(StubSafety, ASecondStubWaitsForNothingAndWritesNothing) {
    Scenario s;
    fs::path gate = s.root / "gate";
    int pid = s.start(s.writeStub(OWN_COPY), {{"E2E_RUNNER_GATE", gate.string()}});
    ASSERT_TRUE(waitForFile(gate.string() + ".started"));

    Scenario other;  // the same user's queue names and temporary directory
    other.env["XDG_RUNTIME_DIR"] = s.queues.string();
    other.env["TMP"] = s.tmp.string();
    RunResult second = other.run(other.writeStub(OWN_COPY));
    expectMessage(second, messageD(ERROR_QUE_DUPLICATE));
    EXPECT_TRUE(second.sessions.empty());
    EXPECT_TRUE(second.events("window").empty());  // nothing was unpacked
    EXPECT_TRUE(second.events("create-dir").empty());
    EXPECT_EQ(everythingIn(s.tmp).size(), 1U + copySizes(OWN_COPY).size() + 1);  // one run

    std::ofstream(gate).put('1');
    RunResult first = s.finish(pid);
    expectStartedFromAWholeCopy(first, s.os2(s.tmp));
    EXPECT_TRUE(everythingIn(s.tmp).empty());
}

// Twelve stubs of one user started at the same moment: each either starts its installer
// from a whole copy in a run directory of its own, or says that another one waits (332)
// before it has written anything. Afterwards the temporary directory is empty.
TEST(StubSafety, TwelveStubsAtOnce) {
    Scenario s;
    fs::path exe = s.writeStub(InstallerCopy{"1.0.13", "own archive", 1 << 20});
    std::vector<int> pids;
    for (int i = 0; i < 12; i++) {
        pids.push_back(s.start(exe));
    }
    int started = 0;
    int refused = 0;
    for (int pid : pids) {
        RunResult run = s.finish(pid);
        (run.status == 0 ? started : refused)++;
        EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    }
    RunResult all = s.collected();  // the trace and the log that all of them shared
    EXPECT_GE(started, 1);
    EXPECT_EQ(started + refused, 12);
    ASSERT_EQ(all.sessions.size(), static_cast<size_t>(started));
    std::set<std::string> dirs;
    for (const json& session : all.sessions) {
        expectWholeCopy(session, InstallerCopy{"1.0.13", "own archive", 1 << 20});
        dirs.insert(session["program"].get<std::string>());
    }
    EXPECT_EQ(dirs.size(), all.sessions.size()) << "two installers ran from one directory";
    std::vector<json> boxes = all.events("messagebox");
    EXPECT_EQ(boxes.size(), static_cast<size_t>(refused));
    for (const json& box : boxes) {
        EXPECT_EQ(box["text"], messageD(ERROR_QUE_DUPLICATE));
    }
    EXPECT_EQ(all.events("create-dir").size(), static_cast<size_t>(started));
    EXPECT_TRUE(everythingIn(s.tmp).empty());
}

// Another user's archive beside the person's download, or one that others may write, is
// passed over like a file that is no archive; the person's own is taken.
TEST(StubSafety, APlantedCandidateIsPassedOver) {
    struct Case {
        const char* name;
        fs::perms mode;
        bool stranger;
        bool taken;
    };
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"another user's", rw | fs::perms::group_read | fs::perms::others_read, true, false},
        {"writable by everyone", rw | fs::perms::others_write | fs::perms::others_read, false,
         false},
        {"writable by the group", rw | fs::perms::group_write, false, false},
        {"the person's own", rw | fs::perms::group_read | fs::perms::others_read, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stranger && !root()) {
            std::printf("[   NOTE   ] not root: no file of another user can be planted\n");
            continue;
        }
        Scenario t;
        fs::path candidate = t.start_ / "COOL-GAME.TVX";
        t.writeArchive(candidate, false, InstallerCopy{"1.0.13", "planted"});
        fs::permissions(candidate, c.mode);
        if (c.stranger) {
            ASSERT_EQ(::chown(candidate.c_str(), STRANGER, STRANGER), 0);
        }
        RunResult run = t.run(t.writeStub(std::nullopt));
        if (c.taken) {
            expectStartedFromAWholeCopy(run, t.os2(t.tmp), InstallerCopy{"1.0.13", "planted"});
            EXPECT_TRUE(everythingIn(t.tmp).empty());
        } else {
            expectRefused(run, MESSAGE_C, t.tmp);
        }
    }
}

// A temporary directory that others may write, or a relative one, works. The run directory
// lies inside it when nobody else can rename what it holds (a sticky one, as /tmp, or one of
// the user's own), else in the user's private directory, and one line says so. The relative
// name is made absolute before anything changes the current directory. Links planted there
// are not followed.
TEST(StubSafety, SharedGroupWritableAndRelativeTemporaryDirectories) {
    struct Case {
        const char* name;
        fs::perms mode;
        const char* tmp;  // null: the scenario's D:\TMP
        bool elsewhere;   // others may rename what it holds: the private directory instead
    };
    const Case cases[] = {
        {"shared, as /tmp", fs::perms::all | fs::perms::sticky_bit, nullptr, false},
        {"writable by everyone", fs::perms::all, nullptr, true},
        {"writable by the group, as with umask 002", fs::perms::owner_all | fs::perms::group_all,
         nullptr, true},
        {"relative to the start directory", fs::perms::owner_all, "..\\TMP", false},
        {"relative to its drive's current directory", fs::perms::owner_all, "D:..\\tmp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        t.stderrFile = t.root / "stderr.txt";
        fs::permissions(t.tmp, c.mode);
        // Another user's link that looks like a leftover run directory, into a directory
        // with a marker of theirs.
        fs::path victim = t.root / "VICTIM";
        fs::create_directory(victim);
        writeText(victim / "TVXRUN.LCK", "");
        writeText(victim / "precious", "p");
        fs::create_directory_symlink(victim, t.tmp / "TVX0000A.RUN");
        if (root()) {
            ASSERT_EQ(::chown((victim / "TVXRUN.LCK").c_str(), STRANGER, STRANGER), 0);
        } else {
            fs::remove(victim / "TVXRUN.LCK");
        }
        std::map<std::string, std::string> extra;
        if (c.tmp != nullptr) {
            extra["TMP"] = c.tmp;
        }
        RunResult run = t.run(t.writeStub(OWN_COPY), extra);
        fs::path privateDir = t.queues / "os2-tmp";  // $XDG_RUNTIME_DIR/os2-tmp
        expectStartedFromAWholeCopy(run, t.os2(c.elsewhere ? privateDir : t.tmp));
        EXPECT_EQ(run.sessions[0]["tmp"], c.tmp != nullptr ? c.tmp : t.os2(t.tmp));
        EXPECT_EQ(everythingIn(t.tmp), std::vector<std::string>{"TVX0000A.RUN"});
        EXPECT_EQ(everythingIn(victim).size(), root() ? 2U : 1U);
        std::string said = readText(t.stderrFile);
        if (c.elsewhere) {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find(t.tmp.string()), std::string::npos) << said;
            EXPECT_NE(said.find("unpacking into " + privateDir.string()), std::string::npos)
                << said;
            EXPECT_TRUE(everythingIn(privateDir).empty());
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

// The size of the file named `name` (in any case) in a run directory below `tmp`, once it
// is there (a minute at most); nullopt when it never appears.
std::optional<uintmax_t> sizeOnceUnpacking(const fs::path& tmp, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& entry : everythingIn(tmp)) {
            fs::path found(entry);
            std::string leaf = found.filename().string();
            std::transform(leaf.begin(), leaf.end(), leaf.begin(), ::tolower);
            std::error_code error;
            uintmax_t size = fs::file_size(tmp / found, error);
            if (leaf == name && !error) {
                return size;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// SIGINT, SIGTERM or SIGHUP while a large copy is being unpacked: the unpack stops, nothing
// is started, nothing of the copy is left, and the stub ends by the signal.
TEST(StubSafety, ASignalDuringTheUnpackLeavesNothing) {
    // A member of almost 2 GiB that takes seconds to write: 46 blocks of 45,000,000 zeros.
    static const fixtures::Bytes large = fixtures::zeroBlocksStream(45000000, 46);
    ASSERT_FALSE(large.empty());
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        fs::path exe = stubWith(
            t,
            [](fixtures::RawArchive& raw) {
                fixtures::RawFile& bulk = raw.packs[0].files.back();
                bulk.data = large;
                bulk.header.unpackedSize = 46 * 45000000;
            },
            InstallerCopy{"1.0.13", "own archive", 1});
        // The signal comes as soon as the bulk file, the copy's last, is being written.
        int pid = t.start(exe);
        std::optional<uintmax_t> written = sizeOnceUnpacking(t.tmp, "bulk.dat");
        ASSERT_EQ(::kill(pid, c.signal), 0);
        RunResult run = t.finish(pid);
        ASSERT_TRUE(written.has_value()) << "the stub never wrote the bulk file";
        EXPECT_LT(*written, 46U * 45000000U) << "the unpack was over before the signal";
        EXPECT_EQ(run.status, 128 + c.signal);
        EXPECT_TRUE(run.events("messagebox").empty());
        EXPECT_EQ(run.events("window").size(), 1U);  // it was unpacking
        EXPECT_TRUE(run.sessions.empty());
        std::vector<json> removed = run.events("delete-dir");
        ASSERT_EQ(removed.size(), 1U);
        EXPECT_EQ(removed[0]["rc"], 0);
        EXPECT_TRUE(everythingIn(t.tmp).empty());
    }
}

// Asked to end while its installer runs, the stub waits for the installer (its copy stays
// whole under it), then removes the copy and ends by the signal.
TEST(StubSafety, ASignalWhileTheInstallerRunsWaitsForItThenRemovesTheCopy) {
    Scenario s;
    fs::path gate = s.root / "gate";
    int pid = s.start(s.writeStub(OWN_COPY), {{"E2E_RUNNER_GATE", gate.string()}});
    ASSERT_TRUE(waitForFile(gate.string() + ".started"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(everythingIn(s.tmp).size(), 1U + copySizes(OWN_COPY).size() + 1);
    std::ofstream(gate).put('1');
    RunResult run = s.finish(pid);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_TRUE(run.events("messagebox").empty());
    ASSERT_EQ(run.sessions.size(), 1U);
    expectWholeCopy(run.sessions[0], OWN_COPY);
    EXPECT_TRUE(everythingIn(s.tmp).empty());
}

// A stub killed outright leaves its run directory; the next run of the same user removes
// it, since its stub is gone.
TEST(StubSafety, AKilledStubsLeftoversGoWithTheNextRun) {
    Scenario s;
    fs::path gate = s.root / "gate";
    fs::path exe = s.writeStub(OWN_COPY);
    int pid = s.start(exe, {{"E2E_RUNNER_GATE", gate.string()}});
    ASSERT_TRUE(waitForFile(gate.string() + ".started"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    RunResult killed = s.finish(pid);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    // Its installer ends as well, and says so.
    std::ofstream(gate).put('1');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.collected().sessions.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(s.collected().sessions.size(), 1U);
    std::vector<std::string> left = everythingIn(s.tmp);
    ASSERT_EQ(left.size(), 1U + copySizes(OWN_COPY).size() + 1);

    RunResult next = s.run(exe);
    EXPECT_EQ(next.status, 0);
    ASSERT_EQ(next.sessions.size(), 2U);  // the killed one's installer, and this one's
    expectWholeCopy(next.sessions[1], OWN_COPY);
    EXPECT_NE(next.sessions[1]["program"], next.sessions[0]["program"]);
    EXPECT_TRUE(everythingIn(s.tmp).empty());
}

// The stub without an archive has no header to be found: 15013, not the 15016 that reading
// the program as a header gave. A self-extracting file cut short (its trailing copy gone) is
// searched from its start: where the search reaches the front copy behind the stub (a stub
// built for size), the header is found and the script, cut off, does not decompress (15014);
// behind a larger stub (the unoptimised builds) there is no header to be found either.
TEST(StubSafety, TheBareStubHasNoHeaderAndACutShortFileIsRefused) {
    const bool reached = static_cast<long>(fs::file_size(OS2STUB_PATH)) < HEADER_SCAN_LIMIT;
    for (bool bare : {true, false}) {
        SCOPED_TRACE(bare ? "the bare stub" : "cut short");
        Scenario t;
        fs::path exe = t.start_ / "SETUP.EXE";
        if (bare) {
            fs::copy_file(OS2STUB_PATH, exe);
        } else {
            t.writeStub(OWN_COPY);
            fs::resize_file(exe, fs::file_size(OS2STUB_PATH) + 2000);
        }
        RunResult run = t.run(exe);
        expectRefused(run, messageD(!bare && reached ? ARCERR_SCRIPT : ARCERR_NO_HEADER), t.tmp);
    }
}

// A sound installation whose TOLVEX.EXE is only held open by another process, or whose
// drive is not mapped in this session, keeps its entry: message D names the fault.
TEST(StubSafety, APassingFaultKeepsTheProfileEntry) {
    struct Case {
        const char* name;
        bool hold;
        const char* path;  // the entry; null: the registered directory
        unsigned code;
    };
    const Case cases[] = {
        {"TOLVEX.EXE held open by another process", true, nullptr, ERROR_SHARING_VIOLATION},
        {"its drive not mapped", false, "E:\\TOLVEX", ERROR_INVALID_DRIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        t.registerInstaller("1.0.13");
        if (c.path != nullptr) {
            t.setProfilePath(c.path);
        }
        std::string profile = t.profileText();
        HFILE held = NULLHANDLE;
        if (c.hold) {
            // This process holds it, as an installer running from there would.
            std::string path = "C:" + (t.reg / "TOLVEX.EXE").string();
            std::replace(path.begin(), path.end(), '/', '\\');
            ULONG action = 0;
            ASSERT_EQ(
                DosOpen(path.c_str(), &held, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr),
                NO_ERROR);
        }
        RunResult run = t.run(t.writeStub(OWN_COPY));
        if (held != NULLHANDLE) {
            DosClose(held);
        }
        expectRefused(run, messageD(c.code), t.tmp);
        EXPECT_TRUE(run.events("profile-write").empty());
        EXPECT_EQ(t.profileText(), profile);
        EXPECT_TRUE(run.events("window").empty());
    }
}

// A double quote in the stub's name would split the installer's command line, and a
// semicolon in the installer's directory its library path: both are refused (123) before
// anything is started, and nothing of a copy stays.
TEST(StubSafety, AQuoteInTheStubsNameOrASemicolonInADirectoryIsRefused) {
    struct Case {
        const char* name;
        const char* stub;
        const char* registered;  // the registered directory's name below the root; null: none
        const char* tmp;         // the temporary directory's name below the root
        bool madeRunDirectory;
    };
    const Case cases[] = {
        {"a quote, with a registered installer", "SET\"UP.EXE", "REG", "TMP", false},
        {"a quote, with a copy to unpack", "SET\"UP.EXE", nullptr, "TMP", false},
        {"a semicolon in the registered directory", "SETUP.EXE", "R;EG", "TMP", false},
        {"a semicolon in the temporary directory", "SETUP.EXE", nullptr, "T;MP", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        fs::path tmp = t.root / c.tmp;
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms::owner_all);
        if (c.registered != nullptr) {
            t.reg = t.root / c.registered;
            fs::create_directories(t.reg);
            fs::permissions(t.reg, fs::perms::owner_all);
            t.registerInstaller("1.0.13");
        }
        fixtures::RawArchive raw = Scenario::rawArchive(OWN_COPY);
        fs::path exe = t.writeRawStub(raw, c.stub);
        RunResult run = t.run(exe, {{"TMP", t.os2(tmp)}});
        expectRefused(run, messageD(ERROR_INVALID_NAME), tmp);
        EXPECT_TRUE(run.events("window").empty());  // nothing unpacked that cannot start
        EXPECT_EQ(run.events("create-dir").size(), c.madeRunDirectory ? 1U : 0U);
        EXPECT_TRUE(run.events("profile-write").empty());
    }
}

// A refused start says on standard error which file, why, and what to do.
TEST(StubSafety, ARefusedStartSaysWhichFileWhyAndWhatToDo) {
    Scenario t;
    t.registerInstaller("1.0.13");
    fs::permissions(t.reg, fs::perms::owner_all | fs::perms::group_all);
    t.stderrFile = t.root / "stderr.txt";
    RunResult run = t.run(t.writeStub(OWN_COPY));
    expectRefused(run, messageD(ERROR_ACCESS_DENIED), t.tmp);
    EXPECT_EQ(readText(t.stderrFile),
              "os2 host: not starting " + t.os2(t.reg) + "\\TOLVEX.EXE (" +
                  (t.reg / "TOLVEX.EXE").string() + "): its directory " + t.reg.string() +
                  " is writable by group or others, so another user could have planted it or a "
                  "library beside it; start it from a directory that only you can write\n");
}

// As a new user would run it, with TMPDIR=/tmp and umask 002: the copy is unpacked into a
// private run directory in /tmp, started from there, and /tmp is left as it was found.
TEST(StubSafety, AsANewUserWithTmpdirTmpAndUmask002) {
    if (!root()) {
        GTEST_SKIP() << "not root: no new user to run as";
    }
    Scenario t;
    // What the new user has in /tmp, their scenario aside.
    auto newcomersInTmp = [&] {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/tmp", error)) {
            struct stat st {};
            if (entry.path() != t.root && ::lstat(entry.path().c_str(), &st) == 0 &&
                st.st_uid == NEWCOMER) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    };
    ASSERT_TRUE(newcomersInTmp().empty());
    fs::path exe = t.writeStub(OWN_COPY);
    for (const auto& entry : fs::recursive_directory_iterator(t.root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), NEWCOMER, NEWCOMER), 0);
    }
    ASSERT_EQ(::chown(t.root.c_str(), NEWCOMER, NEWCOMER), 0);
    t.uid = NEWCOMER;
    t.gid = NEWCOMER;
    t.umask = 002;
    // No drive map of the scenario's: a native path is one on C:, as on a new user's machine.
    RunResult run = t.run(exe, {{"TMP", ""}, {"TMPDIR", "/tmp"}, {"OS2_DRIVE_D", ""}});
    expectStartedFromAWholeCopy(run, "C:\\tmp");
    EXPECT_EQ(run.sessions[0]["tmp"], "");
    EXPECT_TRUE(newcomersInTmp().empty());
}

}  // namespace
}  // namespace e2e
