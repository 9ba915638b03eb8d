// What the commands of tvx share: reporting, result codes, paths for the host, names made
// safe for a terminal, and the words for what the archive's checks find.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/tl_archive.h"
#include "archive_tools/archive_check.h"
#include "disk/code_page.h"
#include "disk/native_file.h"
#include "workpool/work_pool.h"

namespace tvx {

// "tvx 1.0.13": --version, and the creator text of the archives tvx writes.
constexpr const char* VERSION_TEXT = "tvx " TVX_VERSION;

// Exit statuses: a failure of the work, and a command line that does not parse.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// --quiet: errors only. --verbose: every file as it is handled, too.
enum class Verbosity { QUIET, NORMAL, VERBOSE };
extern Verbosity verbosity;

// Prints "tvx: SUBJECT: MESSAGE" on standard error, after clearing a progress bar. The whole
// line is made safe for a terminal (safeText), so names may be put in as they are.
void report(const std::string& subject, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same as "tvx: SUBJECT: warning: MESSAGE", except with --quiet.
void warn(const std::string& subject, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same without "warning: ", for notes; except with --quiet.
void note(const std::string& subject, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// `text` with every byte that could steer a terminal written as \xHH: control characters,
// DEL, bytes that are not UTF-8, and the C1 controls in UTF-8. Printable text stays as is.
std::string safeText(const std::string& text);

// What a result code means: the reader's ARCERR_* codes and the OS/2 errors that reading,
// extracting and resolving paths can give, as "meaning (NAME, number)".
std::string describeResult(uint32_t code);

enum class Opened {
    SOUND,      // the reader opened it
    CUT_SHORT,  // not opened: a front header copy without the trailing one (only when asked)
    FAILED,     // not opened; reported
};
// Opens `path` (native) into `file` and the reader on it; `file` must outlive `archive`.
// Reports what went wrong: a file without an archive, a stub of ours without one, an archive
// cut short, or the reader's code. With `cutShortToo`, an archive cut short is not reported
// but returned as CUT_SHORT (the archive's file is then open for a survey).
Opened openArchive(const std::string& path, NativeFile& file, TLArchive& archive,
                   bool cutShortToo = false);

// "pack 7" or "pack 7 (NAME)".
std::string packLabel(const PackHeader& pack);

// What breaks a pack's chain: "file 2 of 3 at offset 4096: not a file record".
std::string describeChainBreak(const ChainBreak& broken);

// The archive's code page (850 unless --codepage N), opened before a command runs.
CodePage& codePage();

// A member's name as the archive holds it (in its code page), whose record the walk found
// terminated.
inline std::string archiveName(const ChainMember& member) {
    return member.header.name;
}
// The same as the locale spells it, for messages, listings and patterns; the archive's bytes
// when the locale cannot spell it (safeText then shows the bytes).
std::string nativeName(const std::string& archive);
inline std::string memberName(const ChainMember& member) {
    return nativeName(member.header.name);
}

// Why tvx would not write an output at `path`, checked before any work: "" when nothing
// stands there, a regular file does (it is replaced), or a device or FIFO (written into);
// otherwise what stands there, as "a symbolic link".
std::string outputInTheWay(const std::string& path);

// Whether tvx wrote the archive (its creator text begins with "tvx "): its writer puts the
// check register in every member.
bool writtenByTvx(const ArchiveHeader& header);

// --verbose's line for a member, the same in every command: "pack N: NAME" and `what`
// (": ok"), NAME as the archive holds it, on standard output.
void listMember(int16_t pack, const std::string& name, const char* what = "");
// Where listMember writes: standard error instead when the archive itself goes to standard
// output, as tar does.
extern FILE* listing;

// The path prefix of the archive's header, as text.
std::string pathPrefix(const ArchiveHeader& header);

// Why extraction would not write a member whose target (path prefix and name) is `target`:
// it leads out of the directory of extraction, holds a character OS/2 refuses, an empty or
// "." component, or a component too long. "" when it is a name extraction writes.
std::string targetProblem(const std::string& target);
// The components of a target path, split at `\` and `/`.
std::vector<std::string> splitTarget(const std::string& target);

// The member's modification time: time1, where the writer puts it (time2 when time1 is 0);
// 0 when the archive carries none.
uint32_t modificationTime(const FileHeader& file);
// "2024-05-01 12:00:00" in local time, or "-" for 0.
std::string formatTime(uint32_t seconds);

// The method as list shows it: "stored", "bzip2" or "method N".
std::string methodName(int16_t method);

// ASCII letters in lower case, as OS/2 file systems compare names.
std::string lowerAscii(std::string text);

// Whether standard output took everything written to it; reports and returns false if not.
bool outputFlushed();

// Starts `pool` with `jobs` workers (0: the cores this process may use); reports and
// returns false when the threads cannot be had.
bool startPool(WorkPool& pool, unsigned jobs);

}  // namespace tvx
