// Owners of C-heap blocks: released with free() when the owner goes, at every exit.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};

template <class T>
using HeapBlock = std::unique_ptr<T, FreeBlock>;

// `size` bytes (at least one, so that an empty block is not mistaken for a failure); empty
// when memory is out.
template <class T>
HeapBlock<T> allocateBlock(size_t size) {
    return HeapBlock<T>(static_cast<T*>(std::malloc(size != 0 ? size : 1)));
}
