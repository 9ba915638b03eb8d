// The POSIX process service (environment, own module, threads, extended library path,
// memory) and the helpers other areas of the host share with it.
#pragma once

#include <string>

#include "host/os2.h"
#include "host/services.h"

namespace host::posix {

class PosixProcessService : public ProcessService {
  public:
    APIRET DosScanEnv(PCSZ pszName, PCSZ* ppszValue) override;
    APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) override;
    APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) override;
    APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG_PTR param, ULONG flag,
                           ULONG cbStack) override;
    APIRET DosWaitThread(PTID ptid, ULONG option) override;
    APIRET DosSetExtLIBPATH(PCSZ pszExtLIBPATH, ULONG flags) override;
    APIRET DosQueryExtLIBPATH(PSZ pszExtLIBPATH, ULONG flags) override;
    APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) override;
    APIRET DosFreeMem(PVOID pb) override;
};

// When none of TMP, TEMP and TMPDIR is set, sets TMP in the process environment to the
// private temporary directory in OS/2 form, so that DosScanEnv and every child started
// afterwards see it. Does nothing when one is set or the directory cannot be had (or is not
// on the drive map). Call before starting a child process; DosScanEnv calls it too.
void ensureTempVariable();

// The per-user temporary directory of the host, made with mode 0700 when missing:
// $XDG_RUNTIME_DIR/os2-tmp, else $HOME/.cache/os2/tmp. Native path; non-zero when neither can
// be had.
APIRET privateTempDirectory(std::string& native);

}  // namespace host::posix
