// The commands of tvx. Each returns the exit status: 0, or EXIT_FAILED after reporting on
// standard error what went wrong. Options are checked (checkOptions) before a command runs;
// what they name wrongly is a usage error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

// The most threads -j takes.
constexpr unsigned JOBS_MAX = 1024;

struct CreateOptions {
    std::string archive;
    std::vector<std::string> packs;  // "NUMBER=DIR"
    std::string script;              // file; "" for none
    std::string extData;             // file; "" for none
    std::string stub;                // executable; "" for a stand-alone archive
    std::string prefix;
    std::string method = "auto";  // auto, bzip2 or stored
    bool stored = false;          // --stored, the same as --method stored
    std::vector<std::string> excludes;
    unsigned jobs = 0;  // workers; 0: the cores this process may use
};

// The code page of names in archives, unless --codepage says another.
constexpr int DEFAULT_CODE_PAGE = 850;

struct ExtractOptions {
    std::string archive;
    std::string pack;  // NUMBER; "" with `all`
    bool all = false;  // every pack, each into DIR/NUMBER
    std::string directory = ".";
    std::vector<std::string> patterns;  // members to take; none: all
    std::vector<std::string> excludes;
    bool overwrite = false;
    bool skipExisting = false;
    bool keepDamaged = false;
    unsigned jobs = 0;  // workers; 0: the cores this process may use
};

// Checks what the options of create and extract say; "" or the usage error, as
// "OPTION VALUE: what is wrong".
std::string checkOptions(const CreateOptions& options);
std::string checkOptions(const ExtractOptions& options);

int runCreate(const CreateOptions& options);
// `stub` "" for the os2stub installed beside tvx.
int runSfx(const std::string& stub, const std::string& archive, const std::string& output);

// The os2stub installed beside tvx (in its own directory); "" when tvx cannot tell where it
// is.
std::string installedStub();
int runList(const std::string& archive, bool json);
int runTest(const std::string& archive, unsigned jobs);
int runScript(const std::string& archive);
int runExtract(const ExtractOptions& options);

// Parses a pack number (-32768 to 32767); false when `text` is not one.
bool parsePackNumber(const std::string& text, int16_t& number);

// Whether the stub at `path` is one of ours without an archive; reports and returns false
// when not.
bool checkStubFile(const std::string& path);

}  // namespace tvx
