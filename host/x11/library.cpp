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

// Every entry point looked up, in order: the library it comes from (its index in
// LibraryNames' order) and its name, which is also its slot in Library.
enum : unsigned char { X11, XFT, FONTCONFIG };
#define HOST_X11_ENTRY_POINTS(E)       \
    E(X11, XOpenDisplay)               \
    E(X11, XCloseDisplay)              \
    E(X11, XSetErrorHandler)           \
    E(X11, XSetIOErrorHandler)         \
    E(X11, XInternAtom)                \
    E(X11, XCreateWindow)              \
    E(X11, XDestroyWindow)             \
    E(X11, XMapRaised)                 \
    E(X11, XUnmapWindow)               \
    E(X11, XMoveResizeWindow)          \
    E(X11, XRaiseWindow)               \
    E(X11, XSelectInput)               \
    E(X11, XChangeProperty)            \
    E(X11, XStoreName)                 \
    E(X11, XSetWMProtocols)            \
    E(X11, XSetWMNormalHints)          \
    E(X11, XSetWMHints)                \
    E(X11, XSetClassHint)              \
    E(X11, XSetInputFocus)             \
    E(X11, XSetWindowBackgroundPixmap) \
    E(X11, XClearWindow)               \
    E(X11, XCreatePixmap)              \
    E(X11, XFreePixmap)                \
    E(X11, XCreateGC)                  \
    E(X11, XFreeGC)                    \
    E(X11, XSetForeground)             \
    E(X11, XSetLineAttributes)         \
    E(X11, XSetDashes)                 \
    E(X11, XFillRectangle)             \
    E(X11, XDrawRectangle)             \
    E(X11, XDrawLine)                  \
    E(X11, XFillArc)                   \
    E(X11, XFillPolygon)               \
    E(X11, XAllocColor)                \
    E(X11, XLookupKeysym)              \
    E(X11, XPending)                   \
    E(X11, XNextEvent)                 \
    E(X11, XFlush)                     \
    E(X11, XSync)                      \
    E(XFT, XftFontMatch)               \
    E(XFT, XftFontOpenPattern)         \
    E(XFT, XftFontClose)               \
    E(XFT, XftDrawCreate)              \
    E(XFT, XftDrawDestroy)             \
    E(XFT, XftDrawStringUtf8)          \
    E(XFT, XftTextExtentsUtf8)         \
    E(XFT, XftColorAllocValue)         \
    E(XFT, XftColorFree)               \
    E(FONTCONFIG, FcPatternCreate)     \
    E(FONTCONFIG, FcPatternDestroy)    \
    E(FONTCONFIG, FcPatternAddString)  \
    E(FONTCONFIG, FcPatternAddInteger) \
    E(FONTCONFIG, FcPatternAddDouble)  \
    E(FONTCONFIG, FcPatternGetString)
// Their names one after another, each ended by a zero; beside them the library and the slot
// of each. Plain offsets, so that the tables need no relocation at start.
#define HOST_X11_NAME(library, function) #function "\0"
constexpr char ENTRY_NAMES[] = HOST_X11_ENTRY_POINTS(HOST_X11_NAME);
struct EntryPoint {
    unsigned char library;
    unsigned short slot;
};
static_assert(sizeof(Library) <= 0xFFFF);
#define HOST_X11_SLOT(library, function) {library, offsetof(Library, function)},
constexpr EntryPoint ENTRY_POINTS[] = {HOST_X11_ENTRY_POINTS(HOST_X11_SLOT)};
#undef HOST_X11_SLOT
#undef HOST_X11_NAME
#undef HOST_X11_ENTRY_POINTS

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
    const char* name = ENTRY_NAMES;
    for (const EntryPoint& entry : ENTRY_POINTS) {
        dlerror();
        void* symbol = dlsym(handles[entry.library], name);
        if (symbol == nullptr) {
            why = std::string(sonames[entry.library]) + " lacks " + name + " (" + dlText() + ")";
            return nullptr;
        }
        // A function pointer is stored as dlsym's object pointer, which POSIX makes the same.
        static_assert(sizeof symbol == sizeof lib->XOpenDisplay);
        std::memcpy(reinterpret_cast<char*>(lib.get()) + entry.slot, &symbol, sizeof symbol);
        name += std::strlen(name) + 1;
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
