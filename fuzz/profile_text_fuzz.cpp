// The profile's text edits on arbitrary files: a change reaches exactly the entry it names.
//
// Input: one operation byte (0 set, 1 delete the key, 2 delete the application), then the
// application, key and value, each ended by a zero byte, then the profile text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/host_kit.h"

namespace {

using Hooks = testsupport::HostHooks;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string fields[3];
    size_t at = 0;
    for (std::string& field : fields) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos) {
            return 0;
        }
        field = input.substr(at, end - at);
        at = end + 1;
    }
    const std::string text = input.substr(at);
    int op = data[0] % 3;
    const char* app = fields[0].c_str();
    const char* key = op == 2 ? nullptr : fields[1].c_str();
    const char* value = op == 0 ? fields[2].c_str() : nullptr;
    if (!Hooks::profileAcceptable(app, key, value)) {
        return 0;
    }

    std::string changed = text;
    Hooks::profileApply(changed, app, key, value);
    auto touched = [&](const std::string& a, const std::string& k) {
        return a == app && (key == nullptr || k == key);
    };
    // Every other entry keeps its value; the one named has the new value or is gone.
    for (const auto& [a, k] : Hooks::profileEntries(text)) {
        if (!touched(a, k)) {
            std::string before;
            std::string after;
            require(Hooks::profileLookup(text, a, k, before));
            require(Hooks::profileLookup(changed, a, k, after) && after == before);
        }
    }
    for (const auto& [a, k] : Hooks::profileEntries(changed)) {
        std::string before;
        require(touched(a, k) || Hooks::profileLookup(text, a, k, before));
        require(value != nullptr || !touched(a, k));
    }
    std::string now;
    if (value != nullptr) {
        require(Hooks::profileLookup(changed, app, key, now) && now == value);
    }
    // A second application changes nothing.
    std::string again = changed;
    require(!Hooks::profileApply(again, app, key, value) && again == changed);
    return 0;
}
