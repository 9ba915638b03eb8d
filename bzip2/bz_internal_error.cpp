// The decompression library's fatal-error callback, linked into each executable and exported
// from it (target_export_bz_internal_error in archive/CMakeLists.txt), so that the library's
// call binds to this definition. Not part of the archive library: only executables define it.
#include <cstdlib>

// The library's internal state is broken: end at once, with the program's status for it,
// running no handlers that might touch that state.
extern "C" void bz_internal_error(int errcode) {
    (void)errcode;  // every error number ends the same way
    std::_Exit(98);
}

// libbz2 builds that keep their standard I/O report internal errors through this function
// instead (Debian's among them) and print a message before exit(3). Its call goes through
// the library's procedure linkage table, so an executable that exports this definition
// takes it over and the error ends in bz_internal_error as well.
extern "C" void BZ2_bz__AssertH__fail(int errcode) {
    bz_internal_error(errcode);
}
