// An executable linked with target_export_bz_internal_error, for check_bz_internal_error.sh.
//   bz_fatal_probe direct   calls bz_internal_error itself
//   bz_fatal_probe library  makes the shared libbz2 report an internal error of its own
// Either way the process must end with status 98.
#include <bzlib.h>

#include <cstdio>
#include <cstring>

extern "C" void bz_internal_error(int errcode);

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "direct") == 0) {
        bz_internal_error(1);
        return 1;
    }
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        return 2;
    }
    // The decompressor's state begins with its stream pointer and then its state number. A
    // number that no state has sends the library into its internal-error path (error 4001).
    int* stateNumber = reinterpret_cast<int*>(static_cast<char*>(stream.state) + sizeof(void*));
    *stateNumber = 99;
    char in[1] = {0};
    char out[1];
    stream.next_in = in;
    stream.avail_in = 1;
    stream.next_out = out;
    stream.avail_out = 1;
    int result = BZ2_bzDecompress(&stream);
    std::fprintf(stderr, "bz_fatal_probe: the library returned %d\n", result);
    return 3;
}
