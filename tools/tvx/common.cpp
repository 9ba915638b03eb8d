/*
 * Turns what the commands find into words for the user and carries out steps they share: opening
 * an archive, judging an output path, starting the workers, flushing standard output. Messages
 * pass from report, warn and note through say, and member lines go through listMember; both clear
 * the progress bar first and put the finished line through safeText, so callers hand in names as
 * they are. Functions that describe a problem return text, with "" for no problem, and leave the
 * reporting to the caller. The verbosity, the listing stream and the code page are shared by the
 * whole process and are not locked here.
 */
#include "tools/tvx/common.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "archive/archive_errors.h"
#include "archive/archive_layout.h"
#include "archive_tools/archive_survey.h"
#include "tools/tvx/progress.h"

namespace fs = std::filesystem;

namespace tvx {

Verbosity verbosity = Verbosity::NORMAL;

namespace {

// Only the formatted message is cut, at 2047 bytes; the subject is added outside the buffer and
// stays whole. A cut inside a UTF-8 character leaves its first bytes, which safeText then writes
// as \xHH. The caller still owes va_end on args.
void say(const std::string& subject, const char* kind, const char* format, va_list args) {
    Progress::clearActive();
    char message[2048];
    std::vsnprintf(message, sizeof message, format, args);
    std::string line = "tvx: " + subject + ": " + kind + message;
    // Escaping the assembled line also covers line breaks inside names, so one message stays on
    // one line. The text is an argument of "%s", so a percent sign in a name is not taken for a
    // conversion.
    std::fprintf(stderr, "%s\n", safeText(line).c_str());
}

}  // namespace

void report(const std::string& subject, const char* format, ...) {
    va_list args;
    va_start(args, format);
    say(subject, "", format, args);
    va_end(args);
}

void warn(const std::string& subject, const char* format, ...) {
    if (verbosity == Verbosity::QUIET) {
        return;
    }
    va_list args;
    va_start(args, format);
    say(subject, "warning: ", format, args);
    va_end(args);
}

void note(const std::string& subject, const char* format, ...) {
    if (verbosity == Verbosity::QUIET) {
        return;
    }
    va_list args;
    va_start(args, format);
    say(subject, "", format, args);
    va_end(args);
}

// Scans once from left to right. Where a sequence fails, only its first byte is escaped and the
// scan resumes at the next one, so C3 41 becomes \xC3 followed by A and the good character
// survives. A backslash already in the text is not doubled, so the result cannot be turned back
// into the original.
std::string safeText(const std::string& text) {
    std::string safe;
    safe.reserve(text.size());
    auto escape = [&safe](unsigned char c) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        safe += hex;
    };
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                escape(c);
            } else {
                safe += static_cast<char>(c);
            }
            i++;
            continue;
        }
        // A whole UTF-8 sequence of a character that is not a C1 control stays.
        size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // The length test guards the reads that follow: a sequence running past the end of the
        // text is not whole, and the loop then touches none of its bytes. Bytes 0x80 to 0xC1 have
        // length 0, since none of them can start a character.
        bool whole = length != 0 && i + length <= text.size();
        for (size_t j = 1; whole && j < length; j++) {
            whole = (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80;
        }
        // After E0, a second byte below A0 would be an overlong form; after ED, one from A0 up
        // would be a UTF-16 surrogate.
        if (whole && length == 3) {
            auto second = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
        }
        // After F0, a second byte below 90 would be an overlong form; after F4, one from 90 up
        // would lie beyond U+10FFFF.
        if (whole && length == 4) {
            auto second = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
        }
        if (whole && length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            whole = false;  // U+0080 to U+009F: the C1 controls
        }
        if (!whole) {
            escape(c);
            i++;
            continue;
        }
        safe.append(text, i, length);
        i += length;
    }
    return safe;
}

namespace {}  // namespace

std::string describeResult(uint32_t code) {
    const char* name = nullptr;
    const char* meaning = nullptr;
    if (resultText(code, &name, &meaning)) {
        return std::string(meaning) + " (" + name + ", " + std::to_string(code) + ")";
    }
    return (code < 15000 ? "OS/2 error " : "error ") + std::to_string(code);
}

Opened openArchive(const std::string& path, NativeFile& file, TLArchive& archive,
                   bool cutShortToo) {
    std::error_code error;
    // Follows symbolic links, so a link to a directory is refused as a directory and a dangling
    // link as no file. With the error argument, a failure comes back in the status instead of as
    // an exception.
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        report(path, "no such file");
        return Opened::FAILED;
    }
    if (fs::is_directory(status)) {
        report(path, "is a directory, not an archive");
        return Opened::FAILED;
    }
    // A native descriptor: tvx reads any path, whatever the host's drive map says.
    int openError = file.open(path);
    if (openError != 0) {
        report(path, "cannot be opened for reading: %s", std::strerror(openError));
        return Opened::FAILED;
    }
    // tvx walks the chains itself, a pack at a time.
    archive.keepCatalogue = false;
    uint32_t rc = archive.open(file);
    if (rc == 0) {
        return Opened::SOUND;
    }
    // What the file holds, when the reader found no sound archive in it.
    ArchiveSurvey survey;
    // The survey only refines the message after the reader has refused the file. If it fails, or
    // finds a trailer, the reader's own code is reported below. The test for a header comes before
    // cutShortToo, so CUT_SHORT implies that a front header was found.
    if (surveyArchive(file, survey) && !survey.trailer) {
        if (!survey.header) {
            report(path, survey.stubMark ? "a stub with no archive appended"
                                         : "holds no Tolvex archive (no archive header in it)");
            return Opened::FAILED;
        }
        if (cutShortToo) {
            return Opened::CUT_SHORT;
        }
        report(path,
               "the archive is cut short: its header stands at offset %ld, but the copy that "
               "ends a whole archive is missing (tvx list shows what is left)",
               survey.headerAt);
        return Opened::FAILED;
    }
    report(path, "not a sound Tolvex archive: %s", describeResult(rc).c_str());
    return Opened::FAILED;
}

std::string packLabel(const PackHeader& pack) {
    std::string label = "pack " + std::to_string(pack.number);
    size_t length = textFieldLength(pack.name, sizeof pack.name);
    if (length != 0) {
        label += " (" + nativeName(std::string(pack.name, length)) + ")";
    }
    return label;
}

// The index counts from 0 and is shown from 1: index 1 of count 3 reads "file 2 of 3". NONE gives
// "".
std::string describeChainBreak(const ChainBreak& broken) {
    std::string where = "file " + std::to_string(broken.index + 1) + " of " +
                        std::to_string(broken.count) + " at offset " + std::to_string(broken.at);
    switch (broken.fault) {
        case ChainFault::NONE:
            break;
        case ChainFault::BEYOND_END:
            return where + ": its record lies beyond the end of the file";
        case ChainFault::UNREADABLE:
            return where + ": its record cannot be read";
        case ChainFault::NOT_A_RECORD:
            return where + ": not a file record";
        case ChainFault::NO_TERMINATOR:
            return where + ": its name has no terminator";
        case ChainFault::NEGATIVE_SIZE:
            return where + " (" + broken.name + "): negative packed size";
        case ChainFault::DATA_CUT_SHORT:
            return where + " (" + broken.name + "): the file ends " +
                   std::to_string(broken.missing) + " bytes before its data";
    }
    return "";
}

// lstat looks at the path itself and stat at what it leads to. A link to a regular file is
// refused, while a link to a character device or FIFO passes. When lstat fails for whatever reason
// the answer is "", which leaves the error to the attempt to write.
std::string outputInTheWay(const std::string& path) {
    struct stat standing;
    if (::lstat(path.c_str(), &standing) != 0 || S_ISREG(standing.st_mode)) {
        return "";
    }
    struct stat target;
    // These names are links themselves on Linux: with output redirected to a file, /dev/stdout
    // leads to a regular file, which would otherwise be refused as a symbolic link.
    bool descriptor = path == "/dev/stdout" || path == "/dev/stderr" ||
                      path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/self/fd/", 0) == 0;
    if (::stat(path.c_str(), &target) == 0 &&
        (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode) ||
         (descriptor && S_ISREG(target.st_mode)))) {
        return "";
    }
    return S_ISLNK(standing.st_mode)    ? "a symbolic link"
           : S_ISDIR(standing.st_mode)  ? "a directory"
           : S_ISBLK(standing.st_mode)  ? "a block device"
           : S_ISSOCK(standing.st_mode) ? "a socket"
                                        : "not a regular file";
}

FILE* listing = stdout;

// Does not look at verbosity; the caller does, as ListedFeed does in create.
void listMember(int16_t pack, const std::string& name, const char* what) {
    Progress::clearActive();
    std::string line = "pack " + std::to_string(pack) + ": " + name + what;
    std::fprintf(listing, "%s\n", safeText(line).c_str());
}

// Built at the first call and the same object from then on. Conversions on it must not run on two
// threads at once, which is why TreeCheck opens a page of its own for its thread.
CodePage& codePage() {
    static CodePage page;
    return page;
}

// Falls back to the whole original, never to a partly converted name.
std::string nativeName(const std::string& archive) {
    std::string native;
    return codePage().toNative(archive, native) ? native : archive;
}

// The blank is part of the comparison, so a creator text starting with "tvx2" does not match.
bool writtenByTvx(const ArchiveHeader& header) {
    return std::strncmp(header.creatorText, "tvx ", 4) == 0;
}

std::string pathPrefix(const ArchiveHeader& header) {
    return std::string(header.pathPrefix,
                       textFieldLength(header.pathPrefix, sizeof header.pathPrefix));
}

// The loop runs one step past the end to push the last component, so there is at least one part.
// Empty parts are kept, because targetProblem looks for them: "a//b" gives "a", "" and "b", and
// "a/" gives "a" and "".
std::vector<std::string> splitTarget(const std::string& target) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= target.size(); i++) {
        if (i == target.size() || target[i] == '\\' || target[i] == '/') {
            parts.push_back(target.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string targetProblem(const std::string& target) {
    if (!targetPathStaysInside(target.c_str())) {
        return "leads out of the directory of extraction";
    }
    if (target.size() > TARGET_PATH_MAX) {
        return "its path has more than 255 characters";
    }
    // Separators are allowed because this is a whole path, so a backslash is no fault here.
    NameCheck check = checkNameCharacters(target.data(), target.size(), true);
    char text[96];
    switch (check.fault) {
        case NameFault::NONE:
        case NameFault::BACKSLASH:
            break;
        case NameFault::CONTROL_CHARACTER:
            std::snprintf(text, sizeof text,
                          "the name holds the control character 0x%02X, which OS/2 file "
                          "systems refuse",
                          check.character);
            return text;
        case NameFault::REFUSED_CHARACTER:
            std::snprintf(text, sizeof text,
                          "the name holds '%c', a character OS/2 file systems refuse",
                          check.character);
            return text;
    }
    std::vector<std::string> parts = splitTarget(target);
    for (size_t i = 0; i < parts.size(); i++) {
        // The position decides the words: "dir/" fails on its last part as not a file name, "a//b"
        // on an earlier one.
        if (parts[i].empty() || parts[i] == ".") {
            return i + 1 == parts.size() ? "not a file name" : "an empty directory name";
        }
    }
    return "";
}

uint32_t modificationTime(const FileHeader& file) {
    return file.time1 != 0 ? file.time1 : file.time2;
}

std::string formatTime(uint32_t seconds) {
    if (seconds == 0) {
        return "-";
    }
    time_t when = static_cast<time_t>(seconds);
    struct tm local;
    char text[32];
    // If the time cannot be converted or formatted, the bare number of seconds is shown instead.
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

bool outputFlushed() {
    // ferror also catches a write that failed earlier, when the buffer was emptied during a long
    // listing and the last flush has nothing left to fail on. errno may be 0 by then, and EIO
    // stands in for it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        int error = errno;
        report("standard output", "cannot be written: %s", std::strerror(error != 0 ? error : EIO));
        return false;
    }
    return true;
}

bool startPool(WorkPool& pool, unsigned jobs) {
    if (!pool.start(jobs)) {
        // With jobs 0 the message gives the number of cores, not 0.
        report("-j", "cannot start %u worker threads", jobs != 0 ? jobs : availableCores());
        return false;
    }
    return true;
}

std::string methodName(int16_t method) {
    if (method == METHOD_STORED) {
        return "stored";
    }
    if (method == METHOD_BZIP2) {
        return "bzip2";
    }
    return "method " + std::to_string(method);
}

// Compares against A to Z instead of calling tolower, so the locale has no say and bytes from 0x80
// up stay unchanged.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace tvx
