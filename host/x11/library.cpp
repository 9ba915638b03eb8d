#include "host/x11/library.h"

#include <dlfcn.h>

#include <memory>
#include <new>

#include "host/posix/syscall.h"

namespace host::x11 {
namespace {

using posix::allocating;

constexpr const char* NO_MEMORY = "not enough memory for the X libraries";

// dlerror's text is per thread and only valid until the next dl call.
std::string dlText() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

template <class Function>
bool resolve(void* library, const char* libraryName, const char* name, Function& slot,
             std::string& why) {
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        why = std::string(libraryName) + " lacks " + name + " (" + dlText() + ")";
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

// The loading itself, which lets std::bad_alloc out.
const Library* load(const LibraryNames& names, std::string& why) {
    // Local: the libraries' symbols must not stand in for anybody else's.
    void* handles[3] = {};
    const char* sonames[3] = {names.x11, names.xft, names.fontconfig};
    for (int i = 0; i < 3; i++) {
        dlerror();
        handles[i] = sonames[i] != nullptr ? dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (handles[i] == nullptr) {
            why = std::string(sonames[i] != nullptr ? sonames[i] : "(none)") +
                  " can't be loaded (" + dlText() + ")";
            return nullptr;  // what was loaded stays: unloading X libraries is not safe
        }
    }
    std::unique_ptr<Library> lib(new (std::nothrow) Library());
    if (lib == nullptr) {
        why = NO_MEMORY;
        return nullptr;
    }
    void* x = handles[0];
    void* ft = handles[1];
    void* fc = handles[2];
    const char* xn = names.x11;
    const char* ftn = names.xft;
    const char* fcn = names.fontconfig;
#define HOST_X11_RESOLVE(handle, libraryName, function)                 \
    if (!resolve(handle, libraryName, #function, lib->function, why)) { \
        return nullptr;                                                 \
    }
    HOST_X11_RESOLVE(x, xn, XOpenDisplay)
    HOST_X11_RESOLVE(x, xn, XCloseDisplay)
    HOST_X11_RESOLVE(x, xn, XSetErrorHandler)
    HOST_X11_RESOLVE(x, xn, XSetIOErrorHandler)
    HOST_X11_RESOLVE(x, xn, XInternAtom)
    HOST_X11_RESOLVE(x, xn, XCreateWindow)
    HOST_X11_RESOLVE(x, xn, XDestroyWindow)
    HOST_X11_RESOLVE(x, xn, XMapRaised)
    HOST_X11_RESOLVE(x, xn, XUnmapWindow)
    HOST_X11_RESOLVE(x, xn, XMoveResizeWindow)
    HOST_X11_RESOLVE(x, xn, XRaiseWindow)
    HOST_X11_RESOLVE(x, xn, XSelectInput)
    HOST_X11_RESOLVE(x, xn, XChangeProperty)
    HOST_X11_RESOLVE(x, xn, XStoreName)
    HOST_X11_RESOLVE(x, xn, XSetWMProtocols)
    HOST_X11_RESOLVE(x, xn, XSetWMNormalHints)
    HOST_X11_RESOLVE(x, xn, XSetWMHints)
    HOST_X11_RESOLVE(x, xn, XSetClassHint)
    HOST_X11_RESOLVE(x, xn, XSetInputFocus)
    HOST_X11_RESOLVE(x, xn, XSetWindowBackgroundPixmap)
    HOST_X11_RESOLVE(x, xn, XClearWindow)
    HOST_X11_RESOLVE(x, xn, XCreatePixmap)
    HOST_X11_RESOLVE(x, xn, XFreePixmap)
    HOST_X11_RESOLVE(x, xn, XCreateGC)
    HOST_X11_RESOLVE(x, xn, XFreeGC)
    HOST_X11_RESOLVE(x, xn, XSetForeground)
    HOST_X11_RESOLVE(x, xn, XSetLineAttributes)
    HOST_X11_RESOLVE(x, xn, XSetDashes)
    HOST_X11_RESOLVE(x, xn, XFillRectangle)
    HOST_X11_RESOLVE(x, xn, XDrawRectangle)
    HOST_X11_RESOLVE(x, xn, XDrawLine)
    HOST_X11_RESOLVE(x, xn, XFillArc)
    HOST_X11_RESOLVE(x, xn, XFillPolygon)
    HOST_X11_RESOLVE(x, xn, XAllocColor)
    HOST_X11_RESOLVE(x, xn, XLookupKeysym)
    HOST_X11_RESOLVE(x, xn, XPending)
    HOST_X11_RESOLVE(x, xn, XNextEvent)
    HOST_X11_RESOLVE(x, xn, XFlush)
    HOST_X11_RESOLVE(x, xn, XSync)
    HOST_X11_RESOLVE(ft, ftn, XftFontMatch)
    HOST_X11_RESOLVE(ft, ftn, XftFontOpenPattern)
    HOST_X11_RESOLVE(ft, ftn, XftFontClose)
    HOST_X11_RESOLVE(ft, ftn, XftDrawCreate)
    HOST_X11_RESOLVE(ft, ftn, XftDrawDestroy)
    HOST_X11_RESOLVE(ft, ftn, XftDrawStringUtf8)
    HOST_X11_RESOLVE(ft, ftn, XftTextExtentsUtf8)
    HOST_X11_RESOLVE(ft, ftn, XftColorAllocValue)
    HOST_X11_RESOLVE(ft, ftn, XftColorFree)
    HOST_X11_RESOLVE(fc, fcn, FcPatternCreate)
    HOST_X11_RESOLVE(fc, fcn, FcPatternDestroy)
    HOST_X11_RESOLVE(fc, fcn, FcPatternAddString)
    HOST_X11_RESOLVE(fc, fcn, FcPatternAddInteger)
    HOST_X11_RESOLVE(fc, fcn, FcPatternAddDouble)
    HOST_X11_RESOLVE(fc, fcn, FcPatternGetString)
#undef HOST_X11_RESOLVE
    lib->XSetIOErrorExitHandler =
        reinterpret_cast<decltype(lib->XSetIOErrorExitHandler)>(dlsym(x, "XSetIOErrorExitHandler"));
    return lib.release();
}

}  // namespace

const Library* loadLibrary(const LibraryNames& names, std::string& why) {
    const Library* lib = nullptr;
    if (!allocating([&] { lib = load(names, why); })) {
        // Saying so takes memory too; without it `why` stays as it was.
        allocating([&] { why = NO_MEMORY; });
    }
    return lib;
}

}  // namespace host::x11

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_X11_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOST_X11_LEAK_CHECKED 1
#endif
#ifdef HOST_X11_LEAK_CHECKED
// fontconfig keeps the parts of a pattern at offsets from the pattern instead of pointers,
// so LeakSanitizer finds no reference to blocks that are still in use. Only allocations
// made inside fontconfig are passed over.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
// Nor is the list of suppressions used printed on standard error, which the program shares.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
