// A private world for one run of the built stub: a temporary directory mapped as drive D:,
// holding the temporary directory (D:\TMP), the start directory (D:\START), a registered
// installer's directory (D:\REG), the user profile, the trace, the runner's log and a
// private queue directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/archive_fixtures.h"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;

// An installer copy in an archive: the five files, TOLVEX.EXE an LX file of this version,
// TOLVEX.HLP holding the marker (the runner reports it, so a test sees where a copy came
// from). With `bulk`, a sixth file of that many bytes of text that compresses poorly keeps
// the worker unpacking for a while.
struct InstallerCopy {
    std::string version;
    std::string marker;
    size_t bulk = 0;
};

struct RunResult {
    int status = -1;
    std::vector<json> trace;     // every line of OS2_TRACE
    std::vector<json> sessions;  // every start the runner recorded
    std::vector<json> events(const std::string& name) const;
};

// The files of an installer copy as the archives carry them, by name, with their contents.
std::map<std::string, fixtures::Bytes> copyFiles(const InstallerCopy& copy);
// The sizes a whole copy's files have, as the runner records them.
json copySizes(const InstallerCopy& copy);
// The sizes of what a run directory holds with a whole copy: its files, and the marker that
// lists each of their names on a line.
json runDirectorySizes(const InstallerCopy& copy);

class Scenario {
  public:
    Scenario();
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // The OS/2 form of a native path below the scenario's root, on drive D:.
    std::string os2(const fs::path& native) const;

    // Writes an archive to `out`: a self-extracting file (the built stub in front) or a
    // stand-alone one, with an application pack and, when given, the installer pack.
    void writeArchive(const fs::path& out, bool selfExtracting,
                      const std::optional<InstallerCopy>& installer) const;
    // The stub the tests start: D:\START\SETUP.EXE.
    fs::path writeStub(const std::optional<InstallerCopy>& installer) const;
    // An archive laid out record by record with the installer pack (members in the order of
    // INSTALLER_FILES, a bulk file last) and the application pack, for a test to break.
    static fixtures::RawArchive rawArchive(const InstallerCopy& installer);
    // The built stub in front of `raw` (finalized here), as D:\START\<name>.
    fs::path writeRawStub(fixtures::RawArchive& raw, const std::string& name = "SETUP.EXE") const;

    // Puts an installer of this version into D:\REG and registers that directory.
    void registerInstaller(const std::string& version);
    // Writes the profile entry Tolvex/Path with this value, whatever it names.
    void setProfilePath(const std::string& value);
    std::string profileText() const;

    // Runs `exe` with the start directory as working directory and the scenario's settings
    // (plus `extra`, where a value of "" removes the variable); waits for it. `wrapper`, when
    // given, runs it (timeout -s INT 1, say): its words come first.
    RunResult run(const fs::path& exe, const std::map<std::string, std::string>& extra = {},
                  const std::vector<std::string>& wrapper = {});
    // Starts it without waiting; finish() waits and collects.
    int start(const fs::path& exe, const std::map<std::string, std::string>& extra = {},
              const std::vector<std::string>& wrapper = {});
    RunResult finish(int pid);
    // The trace and the runner's log as they stand now (for several runs that share them).
    RunResult collected() const;

    // Names of the files left in a directory, sorted.
    static std::vector<std::string> filesIn(const fs::path& dir);

    fs::path root;
    fs::path tmp;
    fs::path start_;
    fs::path reg;
    fs::path profile;
    fs::path trace;
    fs::path runnerLog;
    fs::path queues;
    std::map<std::string, std::string> env;
    fs::path stderrFile;  // where the stub's standard error goes; empty: the test's own
    // Run as another user with this umask (root only): set all three.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<mode_t> umask;
};

// What the stub wrote on standard error in a scenario that sent it to a file.
std::string readText(const fs::path& path);

// The five installer file names, as the archives carry them.
extern const std::vector<std::string> INSTALLER_FILES;

}  // namespace e2e
