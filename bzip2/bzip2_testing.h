// Test hooks of the bzip2 engine; nothing the programs set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bzip2::testing {

// Ascending bit positions the block-parallel decoders made from now on take as block markers
// besides those they find, as a marker pattern inside block data would be; null for none.
// The vector must outlive those decoders. Set from one thread while no decoder is made.
void setFalseMarkers(const std::vector<uint64_t>* markers);
const std::vector<uint64_t>* falseMarkers();

// How often a block-parallel decoder has handed the rest of a stream to the sequential
// decoder, in this process so far.
uint64_t sequentialTakeovers();

// The most input buffers of large pieces that one piece compressor has held at once (in use
// or kept for the next piece), in this process since the last reset.
size_t mostPieceBuffers();
void resetMostPieceBuffers();

// How many output buffers the block-parallel decoders' tasks have been given, in this process
// so far: the blocks of a stream in memory at once, at most.
uint64_t outputBuffersMade();

}  // namespace bzip2::testing
