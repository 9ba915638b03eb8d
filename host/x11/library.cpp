#include "host/x11/library.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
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

// The library each entry point comes from (its index in LibraryNames' order), its name and
// its slot in Library, in the order they are looked up.
enum : unsigned char { X11, XFT, FONTCONFIG };
struct EntryPoint {
    unsigned char library;
    const char* name;
    size_t slot;
};
#define HOST_X11_ENTRY(library, function) \
    { library, #function, offsetof(Library, function) }
constexpr EntryPoint ENTRY_POINTS[] = {
    HOST_X11_ENTRY(X11, XOpenDisplay),
    HOST_X11_ENTRY(X11, XCloseDisplay),
    HOST_X11_ENTRY(X11, XSetErrorHandler),
    HOST_X11_ENTRY(X11, XSetIOErrorHandler),
    HOST_X11_ENTRY(X11, XInternAtom),
    HOST_X11_ENTRY(X11, XCreateWindow),
    HOST_X11_ENTRY(X11, XDestroyWindow),
    HOST_X11_ENTRY(X11, XMapRaised),
    HOST_X11_ENTRY(X11, XUnmapWindow),
    HOST_X11_ENTRY(X11, XMoveResizeWindow),
    HOST_X11_ENTRY(X11, XRaiseWindow),
    HOST_X11_ENTRY(X11, XSelectInput),
    HOST_X11_ENTRY(X11, XChangeProperty),
    HOST_X11_ENTRY(X11, XStoreName),
    HOST_X11_ENTRY(X11, XSetWMProtocols),
    HOST_X11_ENTRY(X11, XSetWMNormalHints),
    HOST_X11_ENTRY(X11, XSetWMHints),
    HOST_X11_ENTRY(X11, XSetClassHint),
    HOST_X11_ENTRY(X11, XSetInputFocus),
    HOST_X11_ENTRY(X11, XSetWindowBackgroundPixmap),
    HOST_X11_ENTRY(X11, XClearWindow),
    HOST_X11_ENTRY(X11, XCreatePixmap),
    HOST_X11_ENTRY(X11, XFreePixmap),
    HOST_X11_ENTRY(X11, XCreateGC),
    HOST_X11_ENTRY(X11, XFreeGC),
    HOST_X11_ENTRY(X11, XSetForeground),
    HOST_X11_ENTRY(X11, XSetLineAttributes),
    HOST_X11_ENTRY(X11, XSetDashes),
    HOST_X11_ENTRY(X11, XFillRectangle),
    HOST_X11_ENTRY(X11, XDrawRectangle),
    HOST_X11_ENTRY(X11, XDrawLine),
    HOST_X11_ENTRY(X11, XFillArc),
    HOST_X11_ENTRY(X11, XFillPolygon),
    HOST_X11_ENTRY(X11, XAllocColor),
    HOST_X11_ENTRY(X11, XLookupKeysym),
    HOST_X11_ENTRY(X11, XPending),
    HOST_X11_ENTRY(X11, XNextEvent),
    HOST_X11_ENTRY(X11, XFlush),
    HOST_X11_ENTRY(X11, XSync),
    HOST_X11_ENTRY(XFT, XftFontMatch),
    HOST_X11_ENTRY(XFT, XftFontOpenPattern),
    HOST_X11_ENTRY(XFT, XftFontClose),
    HOST_X11_ENTRY(XFT, XftDrawCreate),
    HOST_X11_ENTRY(XFT, XftDrawDestroy),
    HOST_X11_ENTRY(XFT, XftDrawStringUtf8),
    HOST_X11_ENTRY(XFT, XftTextExtentsUtf8),
    HOST_X11_ENTRY(XFT, XftColorAllocValue),
    HOST_X11_ENTRY(XFT, XftColorFree),
    HOST_X11_ENTRY(FONTCONFIG, FcPatternCreate),
    HOST_X11_ENTRY(FONTCONFIG, FcPatternDestroy),
    HOST_X11_ENTRY(FONTCONFIG, FcPatternAddString),
    HOST_X11_ENTRY(FONTCONFIG, FcPatternAddInteger),
    HOST_X11_ENTRY(FONTCONFIG, FcPatternAddDouble),
    HOST_X11_ENTRY(FONTCONFIG, FcPatternGetString),
};
#undef HOST_X11_ENTRY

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
    for (const EntryPoint& entry : ENTRY_POINTS) {
        dlerror();
        void* symbol = dlsym(handles[entry.library], entry.name);
        if (symbol == nullptr) {
            why = std::string(sonames[entry.library]) + " lacks " + entry.name + " (" + dlText() +
                  ")";
            return nullptr;
        }
        // A function pointer is stored as dlsym's object pointer, which POSIX makes the same.
        static_assert(sizeof symbol == sizeof lib->XOpenDisplay);
        std::memcpy(reinterpret_cast<char*>(lib.get()) + entry.slot, &symbol, sizeof symbol);
    }
    lib->XSetIOErrorExitHandler = reinterpret_cast<decltype(lib->XSetIOErrorExitHandler)>(
        dlsym(handles[X11], "XSetIOErrorExitHandler"));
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
