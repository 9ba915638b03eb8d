// tvx sfx: an executable and an archive joined into a self-extracting file, by the
// archive's StubJoin; this says what it found.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "archive/archive_layout.h"
#include "archive_tools/archive_join.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

// Why the output was not written, for "OUT: not written: ...".
std::string outputProblem(const ReplacingFile& output) {
    // A std::string must not be built from a null pointer, so a missing temporary name becomes an
    // empty one.
    std::string temporary = output.temporary() != nullptr ? output.temporary() : "";
    // Copied into a string at once, because a later strerror call may reuse its buffer.
    std::string error = std::strerror(output.error());
    switch (output.step()) {
        // No step of the output failed, so the trouble lay in reading the source: this case goes
        // on to the last line.
        case ReplacingFile::Step::NONE:
            break;
        case ReplacingFile::Step::REFUSED:
            return std::string("it is ") + output.standing() + ": only a regular file is replaced";
        case ReplacingFile::Step::CREATE:
            // When the names were taken there is no single temporary file to name, so the message
            // speaks of one in general.
            if (output.namesTaken()) {
                return "cannot create a temporary file beside it: " + error;
            }
            return "cannot create " + temporary + ": " + error;
        case ReplacingFile::Step::WRITE:
        case ReplacingFile::Step::FINISH:
            return "cannot write " + temporary + ": " + error;
        case ReplacingFile::Step::RENAME:
            return "cannot rename " + temporary + " to it: " + error;
    }
    return "the archive cannot be read";
}

// Reports what the join found: under the archive, the stub or the output.
void reportJoin(const StubJoin& join, const StubJoin::Result& result, const std::string& stub,
                const std::string& archive, const std::string& output) {
    using Fault = StubJoin::Fault;
    // Which fields of result are read depends on the fault: pack, for one, is dereferenced only
    // for CHAIN_BROKEN and PACK_OUTSIDE, and error is used only for STUB_UNOPENABLE.
    switch (result.fault) {
        case Fault::NONE:
            break;
        case Fault::TRAILER_NOT_REWRITABLE:
            report(archive,
                   "its trailing header copy has revision %d and an extension of %d bytes; "
                   "tvx rewrites only revision 4 with a 40-byte extension",
                   result.revision, result.extSize);
            break;
        case Fault::NO_MATCHING_FRONT:
            report(archive,
                   "no front header copy matching the trailing one at offset %ld (the "
                   "stub size): damaged archive",
                   result.front);
            break;
        case Fault::NO_TRAILER:
            report(archive,
                   "a revision-%d header without a trailing copy: tvx cannot tell where the "
                   "archive lies",
                   result.revision);
            break;
        case Fault::HEADER_LOST:
            report(archive, "its header cannot be found again");
            break;
        case Fault::TABLE_BEYOND:
            report(archive, "its pack table runs beyond the archive: damaged archive");
            break;
        case Fault::TABLE_ELSEWHERE:
            report(archive, "its pack table is not where its header puts it: damaged archive");
            break;
        case Fault::CHAIN_BROKEN:
            report(archive, "%s, %s: damaged archive", packLabel(*result.pack).c_str(),
                   describeChainBreak(result.chain).c_str());
            break;
        case Fault::PACK_OUTSIDE:
            report(archive, "%s lies outside the archive's packs: damaged archive",
                   packLabel(*result.pack).c_str());
            break;
        case Fault::ARCHIVE_UNREADABLE:
            report(archive, "cannot be read");
            break;
        case Fault::NO_MEMORY:
            report(archive, "not enough memory");
            break;
        case Fault::TOO_LARGE:
            report(output, "would grow beyond 2 GB");
            break;
        case Fault::STUB_UNOPENABLE:
            report(stub, "%s", std::strerror(result.error));
            break;
        case Fault::STUB_CHANGED:
            report(stub, "cannot be read (or changed while it was read)");
            break;
        // Both go through outputProblem, which tells a failed read from a failed write by the step
        // the output had reached.
        case Fault::COPY_UNREADABLE:
        case Fault::OUTPUT_FAILED:
            report(output, "not written: %s", outputProblem(join.output()).c_str());
            break;
    }
}

}  // namespace

// The link names the running executable itself, so the result depends neither on the working
// directory nor on PATH: /usr/bin/tvx gives /usr/bin/os2stub. An empty string means the link could
// not be read; whether the stub exists is left to the caller.
std::string installedStub() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return "";
    }
    return (self.parent_path() / "os2stub").string();
}

// Checks the stub and the output path first, then opens the archive, plans the join and writes it
// only if the plan found no fault. Each problem is reported under the file it concerns.
int runSfx(const std::string& givenStub, const std::string& archivePath,
           const std::string& output) {
    std::error_code error;
    std::string stub = givenStub;
    if (stub.empty()) {
        // The stub installed with tvx, as the build and the package lay them out.
        stub = installedStub();
        // The error_code overload does not throw; a path that cannot be examined counts as no
        // regular file. For an empty path the message leaves out the " at " part.
        if (stub.empty() || !fs::is_regular_file(stub, error)) {
            report("sfx", "no --stub given, and no os2stub beside tvx%s%s",
                   stub.empty() ? "" : " at ", stub.c_str());
            return EXIT_FAILED;
        }
        if (verbosity == Verbosity::VERBOSE) {
            note("sfx", "the stub: %s", stub.c_str());
        }
    }
    if (fs::is_directory(output, error)) {
        report(output, "is a directory; give the self-extracting file's name");
        return EXIT_FAILED;
    }
    // A non-empty answer says what stands at the output path and ends the command before the
    // archive is opened.
    std::string inTheWay = outputInTheWay(output);
    if (!inTheWay.empty()) {
        report(output, "%s: not replaced (tvx replaces only a regular file)", inTheWay.c_str());
        return EXIT_FAILED;
    }
    if (!checkStubFile(stub)) {
        return EXIT_FAILED;
    }
    // file_size reports failure through error instead of throwing. The limit is cast to the
    // unsigned type so that both sides compare alike.
    uintmax_t stubSize = fs::file_size(stub, error);
    if (error || stubSize > static_cast<uintmax_t>(ARCHIVE_SIZE_MAX)) {
        report(stub, "too large for a stub");
        return EXIT_FAILED;
    }

    NativeFile file;
    TLArchive archive;
    if (openArchive(archivePath, file, archive) != Opened::SOUND) {
        return EXIT_FAILED;
    }
    StubJoin join(archive);
    // Planning needs only the stub's size, so faults in the archive show up before write is
    // called.
    StubJoin::Result result = join.plan(stubSize);
    if (result.fault == StubJoin::Fault::NONE) {
        // A stub size other than 0 means the archive already has an executable in front, and the
        // user is told that it gives way to the new one.
        if (join.replacedStub() != 0) {
            note(archivePath, "already self-extracting; its stub of %ld bytes is replaced",
                 join.replacedStub());
        }
        // Overwrites the plan's result, so the one test below covers both planning and writing.
        result = join.write(stub.c_str(), output.c_str());
    }
    if (result.fault != StubJoin::Fault::NONE) {
        // join is passed along because its output still knows at which step writing failed.
        reportJoin(join, result, stub, archivePath, output);
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace tvx
