// The commands of tvx. Each returns the exit status: 0, or EXIT_FAILED after reporting on
// standard error what went wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

struct CreateOptions {
    std::string archive;
    std::vector<std::string> packs;  // "NUMBER=DIR"
    std::string script;              // file; "" for none
    std::string extData;             // file; "" for none
    std::string stub;                // executable; "" for a stand-alone archive
    std::string prefix;
    bool stored = false;
};

int runCreate(const CreateOptions& options);
int runSfx(const std::string& stub, const std::string& archive, const std::string& output);
int runList(const std::string& archive);
int runTest(const std::string& archive);
int runScript(const std::string& archive);
int runExtract(const std::string& archive, const std::string& pack, const std::string& directory);

// Parses a pack number (-32768 to 32767); false when `text` is not one.
bool parsePackNumber(const std::string& text, int16_t& number);

}  // namespace tvx
