// What the commands of tvx share: reporting, result codes, paths for the host, and the words
// for what the archive's checks find.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_check.h"
#include "archive/tl_archive.h"

namespace tvx {

// Exit statuses: a failure of the work, and a command line that does not parse.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Prints "tvx: SUBJECT: MESSAGE" on standard error, after clearing a progress bar.
void report(const std::string& subject, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// What a result code means: the reader's ARCERR_* codes and the OS/2 errors that reading,
// extracting and resolving paths can give, as "meaning (NAME, number)".
std::string describeResult(uint32_t code);

// The OS/2 form of a native path, for handing to the host: a relative path is taken against
// the working directory first, and the directories on the way are resolved as the kernel
// resolves them (symbolic links, ".."). The host's error (no drive maps the path, a name it
// refuses, too long) when it cannot stand for the path.
uint32_t hostPath(const std::string& native, std::string& os2);

// Opens `path` (native) with the reader. Reports what went wrong and returns false.
bool openArchive(const std::string& path, TLArchive& archive);

// "pack 7" or "pack 7 (NAME)".
std::string packLabel(const PackHeader& pack);

// What breaks a pack's chain: "file 2 of 3 at offset 4096: not a file record".
std::string describeChainBreak(const ChainBreak& broken);

// Walks the chain of `pack` through the reader's open file, collecting every member.
// Returns "" or what breaks the chain (describeChainBreak); `members` then holds the records
// before it.
std::string readMembers(TLArchive& archive, const PackHeader& pack,
                        std::vector<ChainMember>& members);

// The name of a member, whose record the walk found terminated.
inline std::string memberName(const ChainMember& member) {
    return member.header.name;
}

// The method as list shows it: "stored", "bzip2" or "method N".
std::string methodName(int16_t method);

// ASCII letters in lower case, as OS/2 file systems compare names.
std::string lowerAscii(std::string text);

}  // namespace tvx
