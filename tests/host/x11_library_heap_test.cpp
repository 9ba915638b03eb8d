// Loading the X libraries with the C heap wrapped: without memory the loader gives null and
// says so, and never lets an exception out (its caller keeps the table it gives).
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "host/x11/display.h"
#include "host/x11/library.h"
#include "tests/host/heap_sweep.h"

namespace {

using heaptest::sweepFailures;
using host::x11::Library;
using host::x11::LibraryNames;

TEST(X11LibraryHeap, WithoutMemoryTheLoaderSaysSoAndNothingThrows) {
    const std::string noMemory = "not enough memory for the X libraries";
    struct Case {
        const char* name;
        LibraryNames names;
        std::string why;  // the start of what it says with all the memory it wants; empty: loads
    };
    const Case cases[] = {
        {"the real libraries", {}, ""},
        {"a library missing",
         {"libX11.so.6-missing", "libXft.so.2", "libfontconfig.so.1"},
         "libX11.so.6-missing can't be loaded ("},
        {"a function missing",
         {"libX11.so.6", "libX11.so.6", "libX11.so.6"},
         "libX11.so.6 lacks XftFontMatch ("},
    };
    for (const Case& c : cases) {
        for (bool always : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (always ? ", and every allocation after" : ""));
            std::string why;
            long runs = sweepFailures([&] { why.clear(); },
                                      [&]() -> int {
                                          try {
                                              const Library* lib =
                                                  host::x11::loadLibrary(c.names, why);
                                              delete lib;
                                              return lib != nullptr ? 1 : 0;
                                          } catch (const std::bad_alloc&) {
                                              return -1;
                                          }
                                      },
                                      [&](int loaded, bool failed) {
                                          EXPECT_NE(loaded, -1) << "bad_alloc escaped";
                                          if (!failed) {
                                              EXPECT_EQ(loaded, c.why.empty() ? 1 : 0);
                                              EXPECT_EQ(why.substr(0, c.why.size()), c.why);
                                              return;
                                          }
                                          EXPECT_EQ(loaded, 0);
                                          // The note itself needs memory: with none at all it stays
                                          // unsaid.
                                          if (!(always && why.empty())) {
                                              EXPECT_EQ(why, noMemory);
                                          }
                                      },
                                      always);
            EXPECT_GT(runs, 0);
        }
    }
}

}  // namespace
