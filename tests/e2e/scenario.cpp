/*
 * Builds a throwaway OS/2-like world for a run of the stub, starts the stub in it as a child
 * process and reads back what it logged. The constructor lays out the directories and the
 * environment; the write functions then put an archive or a stub there, and start() launches it
 * with a copy of that environment. finish() waits for the child and parses the trace and the
 * runner's log, whose paths the child got through the environment. The contents of an installer
 * copy come from one function, so what is packed and what a test expects agree. Failures to set up
 * are thrown as exceptions, not returned.
 */
#include "tests/e2e/scenario.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "archive_tools/archive_writer.h"
#include "tests/support/lx_builder.h"

extern char** environ;

namespace e2e {

// The order matters: orderedCopy puts the program image at index 0 and the marker at index 2, and
// methodOf picks the compression by index.
const std::vector<std::string> INSTALLER_FILES = {"tolvex.exe", "tvxrtl.dll", "tolvex.hlp",
                                                  "tolvex.tmf", "tolvex.ini"};

namespace {

// A file that doesn't exist gives an empty list, so a run that logged nothing needs no special
// case.
std::vector<json> readJsonLines(const fs::path& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A line is read once its newline is there: each writer puts a whole line in one
        // write, but a reader may see its first page before its second while it is written.
        if (in.eof()) {
            break;
        }
        if (!line.empty()) {
            lines.push_back(json::parse(line));  // a broken line fails the test loudly
        }
    }
    return lines;
}

// Turns a return code into an exception, so that no test goes on with a half built archive. The
// message is the writer's own, hence the second argument must be the writer that returned the
// code.
void check(uint32_t rc, const ArchiveWriter& writer) {
    if (rc != 0) {
        throw std::runtime_error(std::string("archive writer: ") + writer.message());
    }
}

}  // namespace

// Keeps the order of the trace. An entry without an "event" counts as "", so it matches no real
// name.
std::vector<json> RunResult::events(const std::string& name) const {
    std::vector<json> out;
    for (const json& event : trace) {
        if (event.value("event", "") == name) {
            out.push_back(event);
        }
    }
    return out;
}

Scenario::Scenario() {
    std::string pattern = (fs::temp_directory_path() / "tolvex-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the root may be taken from it only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;  // mode 0700: programs may be started from below it
    tmp = root / "TMP";
    start_ = root / "START";
    reg = root / "REG";
    queues = root / "RUN";
    for (const fs::path& dir : {tmp, start_, reg, queues}) {
        fs::create_directory(dir);
        // Set explicitly, since the mode that create_directory gives depends on the umask of the
        // test process.
        fs::permissions(dir, fs::perms::owner_all);
    }
    profile = root / "OS2.INI";
    trace = root / "trace.jsonl";
    runnerLog = root / "runner.jsonl";

    // The environment starts empty rather than as a copy of the test's own, so the settings of the
    // machine can't change a run. Only the sanitizer options below are carried over.
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = root.string();
    // Drive D is the root: os2() builds its "D:\" paths on this.
    env["OS2_DRIVE_D"] = root.string();
    env["TMP"] = os2(tmp);
    env["USER_INI"] = profile.string();
    env["OS2_TRACE"] = trace.string();
    env["OS2_PM"] = "none";
    env["OS2_SESSION_RUNNER"] = E2E_RUNNER_PATH;
    env["XDG_RUNTIME_DIR"] = queues.string();
    env["E2E_RUNNER_LOG"] = runnerLog.string();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env[name] = value;
        }
    }
}

Scenario::~Scenario() {
    // With an error code remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code error;
    fs::remove_all(root, error);
}

// Gives the drive D form of a path below the root: root/TMP becomes "D:\TMP". The root itself is
// relative to itself as ".", which is dropped to leave "D:\".
std::string Scenario::os2(const fs::path& native) const {
    std::string relative = fs::relative(native, root).string();
    std::string out = "D:\\";
    for (char c : relative == "." ? std::string() : relative) {
        out += c == '/' ? '\\' : c;
    }
    return out;
}

namespace {

// Six random bits a byte: bzip2 takes a while to expand it again.
fixtures::Bytes bulkOf(size_t size) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    fixtures::Bytes bulk(size, '\n');
    // A fixed start makes the bytes the same in each call, so the archive and the expected files
    // can be built separately. It must not be zero, from which these shifts and xors never get
    // away.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (size_t i = 0; i < bulk.size(); i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Index 76, 153 and so on keep the newline the buffer was filled with, which makes lines
        // of 76 characters.
        if (i % 77 != 76) {
            bulk[i] = static_cast<uint8_t>(digits[state & 63]);
        }
    }
    return bulk;
}

// The installer's files in the archive's order, the bulk file last.
std::vector<std::pair<std::string, fixtures::Bytes>> orderedCopy(const InstallerCopy& copy) {
    std::vector<std::pair<std::string, fixtures::Bytes>> files;
    files.emplace_back("tolvex.exe",
                       lxfixture::buildLxImage(lxfixture::installerImage(copy.version)));
    for (size_t i = 1; i < INSTALLER_FILES.size(); i++) {
        // Index 2 is tolvex.hlp: its text is the copy's marker, by which a test can tell one copy
        // from another of the same version.
        std::string body = i == 2 ? copy.marker : "part of the installer\n";
        files.emplace_back(INSTALLER_FILES[i], fixtures::Bytes(body.begin(), body.end()));
    }
    if (copy.bulk > 0) {
        files.emplace_back("bulk.dat", bulkOf(copy.bulk));
    }
    return files;
}

// TOLVEX.EXE and every other file bzip2-compressed, the rest stored.
int16_t methodOf(size_t index) {
    // Index 0, 1 and 3 are compressed, 2 and 4 stored; bulk.dat, at index 5, is compressed as
    // well.
    return index != 0 && index % 2 == 0 ? METHOD_STORED : METHOD_BZIP2;
}

}  // namespace

// The map sorts by name and so loses the archive's order; code that needs the index for methodOf
// has to use orderedCopy.
std::map<std::string, fixtures::Bytes> copyFiles(const InstallerCopy& copy) {
    std::map<std::string, fixtures::Bytes> files;
    for (auto& [name, bytes] : orderedCopy(copy)) {
        files[name] = std::move(bytes);
    }
    return files;
}

// Sizes before compression, as the files have them once unpacked.
json copySizes(const InstallerCopy& copy) {
    json sizes = json::object();
    for (const auto& [name, bytes] : orderedCopy(copy)) {
        sizes[name] = bytes.size();
    }
    return sizes;
}

// Adds the lock file, whose size is the length of each file name plus one: five names of 10
// characters give 55, and bulk.dat adds 9 for 64.
json runDirectorySizes(const InstallerCopy& copy) {
    json sizes = copySizes(copy);
    size_t listed = 0;
    for (const auto& [name, size] : sizes.items()) {
        listed += name.size() + 1;
    }
    // Entered after the loop, so that the lock file's own name isn't counted.
    sizes["TVXRUN.LCK"] = listed;
    return sizes;
}

void Scenario::writeArchive(const fs::path& out, bool selfExtracting,
                            const std::optional<InstallerCopy>& installer) const {
    ArchiveWriter writer;
    check(writer.setScript("<head><pack number=1 title=\"Application\"/></head>"), writer);
    if (selfExtracting) {
        check(writer.setStub(OS2STUB_PATH), writer);
    }
    if (installer) {
        // The installer's pack goes in ahead of pack 1; rawArchive keeps the same order and the
        // same methods.
        check(writer.addPack(INSTALLER_PACK, "Tolvex"), writer);
        std::vector<std::pair<std::string, fixtures::Bytes>> files = orderedCopy(*installer);
        for (size_t i = 0; i < files.size(); i++) {
            const auto& [name, bytes] = files[i];
            check(writer.addFile(INSTALLER_PACK, name.c_str(), bytes.data(), bytes.size(),
                                 methodOf(i)),
                  writer);
        }
    }
    const std::string readme = "The application.\n";
    check(writer.addPack(1, "Application"), writer);
    check(writer.addFile(1, "README.TXT", readme.data(), readme.size(), METHOD_BZIP2), writer);
    check(writer.write(out.c_str()), writer);
}

// The name is fixed, so a second call writes to the same SETUP.EXE.
fs::path Scenario::writeStub(const std::optional<InstallerCopy>& installer) const {
    fs::path exe = start_ / "SETUP.EXE";
    writeArchive(exe, true, installer);
    return exe;
}

// Returned before finalize(), so that a test can alter the parts first; writeRawStub then
// finalizes and writes it.
fixtures::RawArchive Scenario::rawArchive(const InstallerCopy& installer) {
    fixtures::RawArchive raw;
    raw.setScript("<head><pack number=1 title=\"Application\"/></head>");
    fixtures::RawPack& pack = raw.addPack(INSTALLER_PACK, "Tolvex");
    std::vector<std::pair<std::string, fixtures::Bytes>> files = orderedCopy(installer);
    for (size_t i = 0; i < files.size(); i++) {
        raw.addFile(pack, files[i].first, files[i].second, methodOf(i));
    }
    fixtures::RawPack& app = raw.addPack(1, "Application");
    raw.addFile(app, "README.TXT", fixtures::toBytes("The application.\n"), METHOD_BZIP2);
    return raw;
}

fs::path Scenario::writeRawStub(fixtures::RawArchive& raw, const std::string& name) const {
    raw.stub = fixtures::readFile(OS2STUB_PATH);
    // An empty result is taken as a stub that couldn't be read, as without one there is nothing to
    // run.
    if (raw.stub.empty()) {
        throw std::runtime_error("can't read the stub");
    }
    raw.finalize();
    fs::path exe = start_ / name;
    if (!fixtures::writeFile(exe.string(), raw.build())) {
        throw std::runtime_error("can't write " + exe.string());
    }
    // Mode 0755, so that a run under another user can execute it too, provided the directories
    // above let that user through.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return exe;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Scenario::registerInstaller(const std::string& version) {
    std::vector<uint8_t> exe = lxfixture::buildLxImage(lxfixture::installerImage(version));
    if (!lxfixture::writeFile((reg / "TOLVEX.EXE").string(), exe)) {
        throw std::runtime_error("can't write the registered installer");
    }
    // The profile gets the directory, not the program, and in the OS/2 form: "D:\REG".
    setProfilePath(os2(reg));
}

// Replaces the whole profile. The value is written as given, so it may also name a directory that
// doesn't exist. The other section and the Language key are there to show what a run leaves alone
// or deletes.
void Scenario::setProfilePath(const std::string& value) {
    std::ofstream out(profile, std::ios::binary | std::ios::trunc);
    out << "[Other]\nKey=kept as it was\n[Tolvex]\nPath=" << value << "\nLanguage=en\n";
}

std::string Scenario::profileText() const {
    std::ifstream in(profile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the child's pid, which finish() has to collect. An empty value in `extra` removes that
// variable for this run, any other value sets it; `env` itself stays as it is.
int Scenario::start(const fs::path& exe, const std::map<std::string, std::string>& extra,
                    const std::vector<std::string>& wrapper) {
    std::map<std::string, std::string> all = env;
    for (const auto& [name, value] : extra) {
        if (value.empty()) {
            all.erase(name);
        } else {
            all[name] = value;
        }
    }
    std::vector<std::string> strings;
    for (const auto& [name, value] : all) {
        strings.push_back(name + "=" + value);
    }
    // The pointers are taken only when all strings are in place: growing the vector moves its
    // strings, and pointers taken earlier would dangle.
    std::vector<char*> envp;
    for (std::string& s : strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // The wrapper's words come first and the stub is their last argument; without a wrapper the
    // stub itself is words[0].
    std::vector<std::string> words = wrapper;
    words.push_back(exe.string());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::string program = words[0];

    // These test whether a value is set, not what it is, so a umask of 0 takes this branch as
    // well.
    if (uid || gid || umask) {
        // As another user: posix_spawn cannot change the user, a child of our own can.
        pid_t pid = ::fork();
        if (pid < 0) {
            throw std::runtime_error("can't fork");
        }
        if (pid == 0) {
            // Opened before the user changes, so with the rights of the test, and before the umask
            // and the directory change.
            if (!stderrFile.empty()) {
                int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                if (fd >= 0) {
                    ::dup2(fd, STDERR_FILENO);
                }
            }
            ::umask(umask.value_or(022));
            // The groups go first, as a process that has given up root by setuid may no longer
            // change them. chdir comes last and so is tried as the new user. A failure here shows
            // as status 126, a failed exec as 127.
            if ((gid && (::setgroups(0, nullptr) != 0 || ::setgid(*gid) != 0)) ||
                (uid && ::setuid(*uid) != 0) || ::chdir(start_.c_str()) != 0) {
                ::_exit(126);
            }
            ::execvpe(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so a relative stderrFile would be
    // created in START here, but in the test's own directory on the fork path.
    posix_spawn_file_actions_addchdir_np(&actions, start_.c_str());
    if (!stderrFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    // posix_spawnp returns the error itself. A wrapper named without a slash is looked up in the
    // PATH of the test, not in the one passed to the child.
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("can't start " + program);
    }
    return pid;
}

// The pid must come from start() and be given once only, since the loop ends only when waitpid
// succeeds.
RunResult Scenario::finish(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    RunResult result = collected();
    // A signal is told apart from an exit as a shell does it: a child killed by signal 9 gives
    // 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Reads the logs without waiting for anything, so it can also be used while a run is still going;
// the status isn't set here.
RunResult Scenario::collected() const {
    RunResult result;
    result.trace = readJsonLines(trace);
    result.sessions = readJsonLines(runnerLog);
    return result;
}

RunResult Scenario::run(const fs::path& exe, const std::map<std::string, std::string>& extra,
                        const std::vector<std::string>& wrapper) {
    return finish(start(exe, extra, wrapper));
}

// Only the top level, directories included. Sorted, because a directory iterator gives no
// particular order; a directory that doesn't exist throws.
std::vector<std::string> Scenario::filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace e2e
