#include "bzip2/encode_block.h"

#include "bzip2/encode_huffman.h"
#include "bzip2/encode_sort.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <isa-l/crc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bzip2 {
namespace {

constexpr uint64_t MARKER_OF_BLOCK = 0x314159265359;
constexpr uint64_t MARKER_OF_END = 0x177245385090;
constexpr unsigned GROUP_SIZE = 50;
constexpr unsigned MAX_TABLES = 6;
constexpr unsigned MIN_TABLES = 2;
constexpr unsigned RUN_A = 0;
constexpr unsigned RUN_B = 1;
// Rounds of choosing tables per group and rebuilding them from what they were chosen for.
// A fourth saved 0.02 % of the output for 2.5 % of the time.
constexpr unsigned REFINE_ROUNDS = 3;
// Rounds after which each number of tables is judged, on small blocks.
constexpr unsigned SEARCH_ROUNDS = 1;
// Blocks of fewer symbols try numbers of tables; of fewer still, only the fewest.
constexpr size_t SMALL_SYMBOLS = 20000;
constexpr size_t TINY_SYMBOLS = 800;

// The initial run-length stage's output for `r` equal bytes (r <= 255).
inline size_t runOutput(size_t r) {
    return r < 4 ? r : 5;
}

// The length of the run of bytes equal to data[0], at most `limit`.
inline size_t runAt(const uint8_t* data, size_t limit) {
    size_t r = 1;
#if defined(__SSE2__)
    // Long runs (zeros in programs) sixteen bytes at a time.
    const __m128i byte = _mm_set1_epi8(static_cast<char>(data[0]));
    while (r + 16 <= limit) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + r));
        unsigned differ =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, byte))) & 0xFFFFu;
        if (differ != 0) {
            return r + static_cast<unsigned>(__builtin_ctz(differ));
        }
        r += 16;
    }
#endif
    while (r < limit && data[r] == data[0]) {
        r++;
    }
    return r;
}

// The initial run-length stage over `data` as libbz2 fills a block: a run is taken while
// the output so far is below `limit`. Writes the output to `out` when STORE (room for
// 5/4 of the input and 16 bytes more); returns the bytes taken, the output's length in
// `stored`.
template <bool STORE>
size_t initialStage(const uint8_t* data, size_t size, size_t limit, uint8_t* out, size_t& stored) {
    size_t i = 0;
    size_t n = 0;
    while (i < size && n < limit) {
#if defined(__SSE2__)
        if (i + 17 <= size && n + 16 <= limit) {
            // Sixteen bytes at a time up to the first run of four: bit k of `pairs` says
            // that byte k equals the one after it. Runs start where `i` stands, so the bytes
            // before the first four equal ones are runs of one to three, stored as they are.
            __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
            unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(now, next)));
            unsigned fours = pairs & (pairs >> 1) & (pairs >> 2) & 0x3FFFu;
            if (STORE) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), now);
            }
            if (fours == 0) {
                // Up to the last byte that differs from the next: a run's end. Some byte
                // does, or there would be four equal ones.
                unsigned differ = ~pairs & 0xFFFFu;
                size_t taken = 32 - static_cast<unsigned>(__builtin_clz(differ));
                i += taken;
                n += taken;
                continue;
            }
            size_t before = static_cast<unsigned>(__builtin_ctz(fours));
            i += before;
            n += before;
        }
#endif
        size_t r = runAt(data + i, std::min<size_t>(255, size - i));
        if (STORE) {
            uint8_t byte = data[i];
            if (r < 4) {
                out[n] = byte;
                out[n + 1] = byte;
                out[n + 2] = byte;
            } else {
                std::memset(out + n, byte, 4);
                out[n + 4] = static_cast<uint8_t>(r - 4);
            }
        }
        n += runOutput(r);
        i += r;
    }
    stored = n;
    return i;
}

#if defined(__SSE2__)
// Vectors loaded rather than built, off the chain of dependent steps from one value to the
// next: each value sixteen times, and masks of the lanes after each one.
struct MoveTables {
    alignas(16) uint8_t needle[256][16];
    uint8_t after[32];  // from after + 15 - k: lanes beyond k set
    constexpr MoveTables() : needle(), after() {
        for (unsigned v = 0; v < 256; v++) {
            for (unsigned k = 0; k < 16; k++) {
                needle[v][k] = static_cast<uint8_t>(v);
            }
        }
        for (unsigned k = 16; k < 32; k++) {
            after[k] = 0xFF;
        }
    }
};
constexpr MoveTables moveTables;
#endif

// Finds `value` in the list (it is there) and moves it to the front; returns where it was.
// Sixteen entries at a time: each chunk shifts by one, taking the last entry of the chunk
// before; the chunk holding the value keeps what lies behind it.
inline unsigned moveToFront(uint8_t* front, uint8_t value) {
#if defined(__SSE2__)
    const __m128i needle =
        _mm_load_si128(reinterpret_cast<const __m128i*>(moveTables.needle[value]));
    __m128i carry = _mm_cvtsi32_si128(value);
    for (unsigned k = 0;; k += 16) {
        __m128i chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(front + k));
        int found = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle));
        __m128i shifted = _mm_or_si128(_mm_slli_si128(chunk, 1), carry);
        if (found != 0) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(found)));
            __m128i keep =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(moveTables.after + 15 - at));
            __m128i merged =
                _mm_or_si128(_mm_and_si128(keep, chunk), _mm_andnot_si128(keep, shifted));
            _mm_store_si128(reinterpret_cast<__m128i*>(front + k), merged);
            return k + at;
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(front + k), shifted);
        carry = _mm_srli_si128(chunk, 15);
    }
#else
    uint8_t previous = front[0];
    front[0] = value;
    unsigned j = 1;
    while (front[j] != value) {
        std::swap(previous, front[j]);
        j++;
    }
    front[j] = previous;
    return j;
#endif
}

// Room for `n` entries: vectors only grow, since growing again after a smaller block would
// clear the new part each time.
template <typename T>
T* room(std::vector<T>& v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
    return v.data();
}

void putMarker(EncodeBitWriter& writer, uint64_t marker) {
    writer.put(static_cast<uint32_t>(marker >> 24), 24);
    writer.put(static_cast<uint32_t>(marker & 0xFFFFFF), 24);
}

}  // namespace

uint32_t encodeCrc(const uint8_t* data, size_t size) {
    // ISA-L's folding by carry-less multiplication, where the processor has it.
    return crc32_ieee(0, data, size);
}

void EncodeBitWriter::grow() {
    // By what is written, not to the capacity: a buffer kept from a large stream would
    // otherwise be cleared whole for each small one. Not to twice the size either: the
    // vector's own growth is geometric, and a buffer kept for the largest stream would
    // otherwise be outgrown and its memory doubled by the first block that fills it.
    out_.resize(written_ + 4096 + written_ / 8);
}

void EncodeBitWriter::reserve(size_t bytes) {
    if (out_.size() < written_ + bytes + 16) {
        out_.resize(written_ + bytes + 16);
    }
}

EncodeBitWriter::Run EncodeBitWriter::startRun(size_t bytes) {
    reserve(bytes);
    Run run;
    run.at_ = out_.data() + written_;
    run.word_ = pending_ == 0 ? 0 : buffer_ << (64 - pending_);
    run.used_ = pending_;
    run.flush();
    pending_ = 0;
    buffer_ = 0;
    return run;
}

void EncodeBitWriter::endRun(Run& run) {
    run.flush();
    written_ = static_cast<size_t>(run.at_ - out_.data());
    pending_ = run.used_;
    buffer_ = pending_ == 0 ? 0 : run.word_ >> (64 - pending_);
}

void EncodeBitWriter::append(const uint8_t* bytes, uint64_t bits) {
    uint64_t whole = bits / 8;
    uint64_t i = 0;
    if (pending_ % 8 == 0) {
        // On a byte boundary: the whole bytes go as they are.
        while (pending_ > 0) {
            pending_ -= 8;
            if (out_.size() < written_ + 1) {
                grow();
            }
            out_[written_++] = static_cast<uint8_t>(buffer_ >> pending_);
        }
        if (whole > 0) {
            if (out_.size() < written_ + whole) {
                out_.resize(written_ + whole);
            }
            std::memcpy(out_.data() + written_, bytes, whole);
            written_ += whole;
            i = whole;
        }
    }
    for (; i < whole; i++) {
        put(bytes[i], 8);
    }
    unsigned rest = static_cast<unsigned>(bits % 8);
    if (rest != 0) {
        put(static_cast<uint32_t>(bytes[whole] >> (8 - rest)), rest);
    }
}

void EncodeBitWriter::flush() {
    out_.resize(written_ + (pending_ + 7) / 8);
    while (pending_ >= 8) {
        pending_ -= 8;
        out_[written_++] = static_cast<uint8_t>(buffer_ >> pending_);
    }
    if (pending_ > 0) {
        out_[written_++] = static_cast<uint8_t>(buffer_ << (8 - pending_));
        pending_ = 0;
    }
    buffer_ = 0;
}

struct Tables {
    unsigned count = 0;
    uint8_t lengths[MAX_TABLES][MAX_ALPHABET];
};

// The bits a table's description takes: a start length, then per symbol one bit and two
// for each step up or down.
uint64_t descriptionBits(const uint8_t* lengths, unsigned alphabet) {
    uint64_t bits = 5;
    int current = lengths[0];
    for (unsigned s = 0; s < alphabet; s++) {
        bits += 1 + 2 * static_cast<uint64_t>(std::abs(lengths[s] - current));
        current = lengths[s];
    }
    return bits;
}

// Code lengths for one table: symbols it never codes still need one, and are counted as
// coded once. Lengths as long as Huffman would give them otherwise cost more in steps of
// the description than they leave to the others (measured: they never paid on real data).
void tableLengths(const uint32_t* freqs, unsigned alphabet, uint8_t* lengths) {
    uint32_t atLeastOne[MAX_ALPHABET];
    for (unsigned s = 0; s < alphabet; s++) {
        atLeastOne[s] = freqs[s] == 0 ? 1 : freqs[s];
    }
    limitedCodeLengths(atLeastOne, alphabet, MAX_CODE_LENGTH, lengths);
}

// Builds `tables` coding tables for the symbols in `rounds` rounds and chooses one per group
// of 50 (into `selectors`); returns the bits that tables, selectors and symbols take. Starts
// afresh when `start`, else from `state`; leaves in `state` (when given) the tables as they
// are before unused ones are dropped, to go on from.
uint64_t buildTables(const uint16_t* symbols, size_t symbolCount, unsigned alphabet,
                     const uint32_t* frequency, unsigned tables, Tables& out, uint8_t* selectors,
                     unsigned rounds, bool start, Tables* state) {
    const size_t groups = (symbolCount + GROUP_SIZE - 1) / GROUP_SIZE;
    auto& lengths = out.lengths;
    if (!start) {
        out = *state;
    } else
    // Start: each table cheap on its own share of the symbols, by frequency.
    {
        size_t left = symbolCount;
        unsigned from = 0;
        for (unsigned t = 0; t < tables; t++) {
            size_t share = left / (tables - t);
            size_t taken = 0;
            unsigned to = from;
            while (to < alphabet && (taken < share || to == from)) {
                taken += frequency[to++];
            }
            if (t == tables - 1) {
                to = alphabet;
            }
            for (unsigned s = 0; s < alphabet; s++) {
                lengths[t][s] = s >= from && s < to ? 0 : 15;
            }
            left -= std::min(left, taken);
            from = to;
        }
    }
    // A symbol's cost in every table, one 16-bit lane each, to sum a group at once. Lanes of
    // tables not in use cost more than any table can for a group, yet fit 16 bits for 50.
    typedef uint16_t Lanes __attribute__((vector_size(16)));
    constexpr uint16_t UNUSED_LANE = 600;
    static_assert(GROUP_SIZE * UNUSED_LANE < 65536 && UNUSED_LANE > MAX_CODE_LENGTH);
    Lanes cost[MAX_ALPHABET];
    const Lanes unused = {UNUSED_LANE, UNUSED_LANE, UNUSED_LANE, UNUSED_LANE,
                          UNUSED_LANE, UNUSED_LANE, UNUSED_LANE, UNUSED_LANE};
    std::fill(cost, cost + alphabet, unused);
    uint64_t total = 0;
    // The symbols of the groups that chose each table, kept from round to round: a group
    // that changes its choice moves its symbols from one table's count to the other's.
    uint32_t freqs[MAX_TABLES][MAX_ALPHABET] = {};
    // Marks in `changed` the tables that a group left or joined (all of them on the first
    // round, when the selectors are not yet set); returns whether any did.
    bool changed[MAX_TABLES];
    auto choose = [&](bool first, bool count) {
        bool any = first;
        std::fill(changed, changed + MAX_TABLES, first);
        // Lanes of tables not in use stay as set above; the others go lane by lane.
        for (unsigned t = 0; t < tables; t++) {
            for (unsigned s = 0; s < alphabet; s++) {
                cost[s][t] = lengths[t][s];
            }
        }
        total = 0;
        for (size_t g = 0; g < groups; g++) {
            size_t begin = g * GROUP_SIZE;
            size_t end = std::min(begin + GROUP_SIZE, symbolCount);
            Lanes sum = {};
            for (size_t i = begin; i < end; i++) {
                sum += cost[symbols[i]];
            }
            unsigned best = 0;
            unsigned bestCost = sum[0];
            for (unsigned t = 1; t < tables; t++) {
                if (sum[t] < bestCost) {
                    bestCost = sum[t];
                    best = t;
                }
            }
            total += bestCost;
            if (first) {
                selectors[g] = static_cast<uint8_t>(best);
                if (count) {
                    for (size_t i = begin; i < end; i++) {
                        freqs[best][symbols[i]]++;
                    }
                }
            } else if (selectors[g] != best) {
                unsigned was = selectors[g];
                changed[was] = true;
                changed[best] = true;
                any = true;
                selectors[g] = static_cast<uint8_t>(best);
                if (count) {
                    for (size_t i = begin; i < end; i++) {
                        freqs[was][symbols[i]]--;
                        freqs[best][symbols[i]]++;
                    }
                }
            }
        }
        return any;
    };
    bool settled = false;
    for (unsigned round = 0; round < rounds; round++) {
        if (!choose(round == 0, true)) {
            // The same choice as for the tables now: they would come out the same.
            settled = true;
            break;
        }
        for (unsigned t = 0; t < tables; t++) {
            // A table whose groups are the same would come out the same.
            if (changed[t]) {
                tableLengths(freqs[t], alphabet, lengths[t]);
            }
        }
    }
    if (!settled) {
        // The last tables were built for the choice before them; choose again for them.
        choose(false, false);
    }
    if (state != nullptr) {
        *state = out;
        state->count = tables;
    }
    // Tables no group chose cost only their description: drop them.
    bool chosen[MAX_TABLES] = {};
    for (size_t g = 0; g < groups; g++) {
        chosen[selectors[g]] = true;
    }
    uint8_t renumber[MAX_TABLES];
    unsigned kept = 0;
    for (unsigned t = 0; t < tables; t++) {
        if (chosen[t] || tables - t <= MIN_TABLES - kept) {
            renumber[t] = static_cast<uint8_t>(kept);
            if (kept != t) {
                std::memcpy(lengths[kept], lengths[t], alphabet);
            }
            kept++;
        }
    }
    if (kept != tables) {
        for (size_t g = 0; g < groups; g++) {
            selectors[g] = renumber[selectors[g]];
        }
    }
    out.count = kept;
    // Selectors go by move-to-front, each as that many ones and a zero.
    uint8_t order[MAX_TABLES] = {0, 1, 2, 3, 4, 5};
    for (size_t g = 0; g < groups; g++) {
        unsigned j = 0;
        while (order[j] != selectors[g]) {
            j++;
        }
        std::memmove(order + 1, order, j);
        order[0] = selectors[g];
        total += j + 1;
    }
    for (unsigned t = 0; t < kept; t++) {
        total += descriptionBits(lengths[t], alphabet);
    }
    return total;
}

struct BlockEncoder::Work {
    std::vector<uint8_t> block;  // after the initial run-length stage
    std::vector<uint8_t> last;   // its transform
    std::vector<uint16_t> symbols;
    std::vector<uint8_t> selectors;
    std::vector<uint8_t> trySelectors;
    RotationSorter sorter;
};

BlockEncoder::BlockEncoder(int level) : level_(level < 1 ? 1 : level > 9 ? 9 : level) {}

BlockEncoder::~BlockEncoder() = default;

size_t BlockEncoder::blockInput(const uint8_t* data, size_t size, int level) {
    const size_t limit = 100000 * static_cast<size_t>(level) - 19;
    // The initial stage stores at most five bytes for four: all of it when that is short.
    if (size < limit / 5 * 4) {
        return size;
    }
    size_t stored = 0;
    return initialStage<false>(data, size, limit, nullptr, stored);
}

bool BlockEncoder::encode(const uint8_t* data, size_t size, EncodedBlock& out) {
    return size != 0 && compress(data, size, false, out) == size;
}

size_t BlockEncoder::encodeFirst(const uint8_t* data, size_t size, EncodedBlock& out) {
    return size == 0 ? 0 : compress(data, size, true, out);
}

size_t BlockEncoder::compress(const uint8_t* data, size_t size, bool fill, EncodedBlock& out) {
    try {
        if (work_ == nullptr) {
            work_ = std::make_unique<Work>();
        }
        Work& w = *work_;
        const size_t capacity = 100000 * static_cast<size_t>(level_);
        // The initial run-length stage.
        room(w.block, std::min(capacity, size + size / 4) + 16);
        uint8_t* block = w.block.data();
        size_t n = 0;
        size_t taken = 0;
        if (fill) {
            // libbz2 closes a block once the runs it has stored reach the limit: the first
            // run that takes it there is the block's last.
            taken = initialStage<true>(data, size, capacity - 19, block, n);
        } else {
            // Every run started below this fits; the last few are checked one by one.
            taken = initialStage<true>(data, size, capacity - 4, block, n);
            while (taken < size) {
                size_t r = runAt(data + taken, std::min<size_t>(255, size - taken));
                if (n + runOutput(r) > capacity) {
                    return 0;
                }
                std::memset(block + n, data[taken], std::min<size_t>(r, 4));
                if (r >= 4) {
                    block[n + 4] = static_cast<uint8_t>(r - 4);
                }
                n += runOutput(r);
                taken += r;
            }
        }
        const auto count = static_cast<uint32_t>(n);

        // The transform.
        room(w.last, count);
        uint32_t origin = 0;
        if (!w.sorter.transform(block, count, w.last.data(), origin)) {
            return 0;
        }

        // Which byte values occur, numbered in order.
        bool used[256] = {};
        {
            // Eight bytes a load: the loop is bound by its loads and stores.
            uint32_t i = 0;
            for (; i + 8 <= count; i += 8) {
                uint64_t word;
                std::memcpy(&word, block + i, 8);
                for (unsigned k = 0; k < 64; k += 8) {
                    used[(word >> k) & 0xFF] = true;
                }
            }
            for (; i < count; i++) {
                used[block[i]] = true;
            }
        }
        uint8_t index[256] = {};
        unsigned inUse = 0;
        for (unsigned b = 0; b < 256; b++) {
            if (used[b]) {
                index[b] = static_cast<uint8_t>(inUse++);
            }
        }
        const unsigned alphabet = inUse + 2;
        const unsigned endOfBlock = inUse + 1;

        // Move-to-front, with runs of zeros as RUNA/RUNB digits (bijective base 2). A large
        // block takes room for the most symbols a block can have, so that a worker's memory
        // does not grow with the first block that is hard to compress.
        room(w.symbols, (count >= capacity / 4 ? capacity : count) + 1);
        uint16_t* symbols = w.symbols.data();
        uint32_t frequency[MAX_ALPHABET] = {};
        size_t symbolCount = 0;
        alignas(16) uint8_t front[256 + 16] = {};
        for (unsigned i = 0; i < inUse; i++) {
            front[i] = static_cast<uint8_t>(i);
        }
        uint32_t zeros = 0;
        auto putZeros = [&] {
            while (zeros > 0) {
                zeros--;
                unsigned digit = (zeros & 1) != 0 ? RUN_B : RUN_A;
                symbols[symbolCount++] = static_cast<uint16_t>(digit);
                frequency[digit]++;
                zeros >>= 1;
            }
        };
        const uint8_t* last = w.last.data();
        auto putByte = [&](uint8_t byte) {
            putZeros();
            unsigned position = moveToFront(front, index[byte]);
            symbols[symbolCount++] = static_cast<uint16_t>(position + 1);
            frequency[position + 1]++;
        };
        // A zero is a byte equal to the one before it (the first byte: equal to the list's
        // first), which the transform tells sixteen bytes at a time without the list.
        if (index[last[0]] == 0) {
            zeros = 1;
        } else {
            putByte(last[0]);
        }
        uint32_t i = 1;
#if defined(__SSE2__)
        for (; i + 16 <= count; i += 16) {
            __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + i));
            __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + i - 1));
            unsigned moved =
                ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before))) & 0xFFFFu;
            unsigned from = 0;
            while (moved != 0) {
                unsigned at = static_cast<unsigned>(__builtin_ctz(moved));
                zeros += at - from;
                putByte(last[i + at]);
                from = at + 1;
                moved &= moved - 1;
            }
            zeros += 16 - from;
        }
#endif
        for (; i < count; i++) {
            if (last[i] == last[i - 1]) {
                zeros++;
            } else {
                putByte(last[i]);
            }
        }
        putZeros();
        symbols[symbolCount++] = static_cast<uint16_t>(endOfBlock);
        frequency[endOfBlock]++;

        // Tables: as many as the amount of symbols pays for.
        const size_t groups = (symbolCount + GROUP_SIZE - 1) / GROUP_SIZE;
        room(w.selectors, groups);
        room(w.trySelectors, groups);
        Tables chosen;
        uint64_t best = UINT64_MAX;
        // Small blocks pay much for table descriptions: counts from the fewest up, as long as
        // one more table pays (the cost falls and then rises: going on nearly never finds
        // a lower one). Large ones take six.
        unsigned fewest = symbolCount < SMALL_SYMBOLS ? MIN_TABLES : MAX_TABLES;
        // Each count is judged after one round, and the best refined on from there.
        Tables bestState;
        unsigned bestCount = 0;
        const unsigned rounds = fewest == MAX_TABLES ? REFINE_ROUNDS : SEARCH_ROUNDS;
        // Below TINY_SYMBOLS more tables saved 0.3 bytes a block on real data: not worth
        // judging them.
        const unsigned most = symbolCount < TINY_SYMBOLS ? MIN_TABLES : MAX_TABLES;
        for (unsigned count = fewest; count <= most; count++) {
            Tables tried;
            Tables state;
            uint64_t cost = buildTables(symbols, symbolCount, alphabet, frequency, count, tried,
                                        w.trySelectors.data(), rounds, true, &state);
            if (cost >= best) {
                break;
            }
            best = cost;
            chosen = tried;
            bestState = state;
            bestCount = count;
            w.selectors.swap(w.trySelectors);
        }
        if (rounds < REFINE_ROUNDS) {
            Tables tried;
            uint64_t cost =
                buildTables(symbols, symbolCount, alphabet, frequency, bestCount, tried,
                            w.trySelectors.data(), REFINE_ROUNDS - rounds, false, &bestState);
            if (cost < best) {
                best = cost;
                chosen = tried;
                w.selectors.swap(w.trySelectors);
            }
        }
        const unsigned tables = chosen.count;
        const uint8_t* selectors = w.selectors.data();
        auto& lengths = chosen.lengths;

        // The bits.
        out.crc = encodeCrc(data, taken);
        out.bytes.clear();
        EncodeBitWriter writer(out.bytes);
        // The tables, selectors and codes take `best` bits, what stands before them at most
        // 400: the room at once, cleared once (the buffer is the caller's, often kept).
        writer.reserve(static_cast<size_t>(best / 8) + 64);
        putMarker(writer, MARKER_OF_BLOCK);
        writer.put(out.crc, 32);
        writer.put(0, 1);  // not randomised
        writer.put(origin, 24);
        unsigned ranges = 0;
        for (unsigned r = 0; r < 16; r++) {
            for (unsigned b = 0; b < 16; b++) {
                if (used[16 * r + b]) {
                    ranges |= 0x8000u >> r;
                    break;
                }
            }
        }
        writer.put(ranges, 16);
        for (unsigned r = 0; r < 16; r++) {
            if ((ranges & (0x8000u >> r)) != 0) {
                unsigned bits = 0;
                for (unsigned b = 0; b < 16; b++) {
                    if (used[16 * r + b]) {
                        bits |= 0x8000u >> b;
                    }
                }
                writer.put(bits, 16);
            }
        }
        writer.put(tables, 3);
        writer.put(static_cast<uint32_t>(groups), 15);
        {
            uint8_t order[MAX_TABLES];
            for (unsigned t = 0; t < MAX_TABLES; t++) {
                order[t] = static_cast<uint8_t>(t);
            }
            for (size_t g = 0; g < groups; g++) {
                unsigned j = 0;
                while (order[j] != selectors[g]) {
                    j++;
                }
                std::memmove(order + 1, order, j);
                order[0] = selectors[g];
                // j ones and a zero.
                writer.put(((1u << j) - 1) << 1, j + 1);
            }
        }
        for (unsigned t = 0; t < tables; t++) {
            unsigned current = lengths[t][0];
            writer.put(current, 5);
            for (unsigned s = 0; s < alphabet; s++) {
                unsigned target = lengths[t][s];
                while (current < target) {
                    writer.put(2, 2);  // 10: one longer
                    current++;
                }
                while (current > target) {
                    writer.put(3, 2);  // 11: one shorter
                    current--;
                }
                writer.put(0, 1);
            }
        }
        // Each symbol's code above its length, one load a symbol.
        uint32_t codes[MAX_TABLES][MAX_ALPHABET];
        for (unsigned t = 0; t < tables; t++) {
            canonicalCodes(lengths[t], alphabet, codes[t]);
            for (unsigned s = 0; s < alphabet; s++) {
                codes[t][s] = (codes[t][s] << 5) | lengths[t][s];
            }
        }
        static_assert(3 * MAX_CODE_LENGTH + 7 <= 64);
        EncodeBitWriter::Run run = writer.startRun(static_cast<size_t>(best / 8) + 16);
        for (size_t g = 0; g < groups; g++) {
            const uint32_t* code = codes[selectors[g]];
            size_t i = g * GROUP_SIZE;
            size_t end = std::min(i + GROUP_SIZE, symbolCount);
            for (; i + 3 <= end; i += 3) {
                uint32_t a = code[symbols[i]];
                uint32_t b = code[symbols[i + 1]];
                uint32_t c = code[symbols[i + 2]];
                run.add(a >> 5, a & 31);
                run.add(b >> 5, b & 31);
                run.add(c >> 5, c & 31);
                run.flush();
            }
            for (; i < end; i++) {
                uint32_t a = code[symbols[i]];
                run.add(a >> 5, a & 31);
                run.flush();
            }
        }
        writer.endRun(run);
        out.bits = writer.bits();
        writer.flush();
        return taken;
    } catch (const std::exception&) {
        return 0;  // no memory
    }
}

bool encodeStream(BlockEncoder& encoder, const uint8_t* data, size_t size,
                  std::vector<uint8_t>& out) {
    const int level = encoder.level();
    try {
        out.clear();
        out.reserve(size / 2 + 64);
        EncodedBlock block;
        EncodeBitWriter writer(out);
        writer.put('B', 8);
        writer.put('Z', 8);
        writer.put('h', 8);
        writer.put(static_cast<uint32_t>('0' + level), 8);
        uint32_t combined = 0;
        for (size_t done = 0; done < size;) {
            size_t take = encoder.encodeFirst(data + done, size - done, block);
            if (take == 0) {
                return false;
            }
            writer.append(block.bytes.data(), block.bits);
            combined = ((combined << 1) | (combined >> 31)) ^ block.crc;
            done += take;
        }
        putMarker(writer, MARKER_OF_END);
        writer.put(combined, 32);
        writer.flush();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool encodeStream(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out) {
    if (level < 1 || level > 9) {
        return false;
    }
    BlockEncoder encoder(level);
    return encodeStream(encoder, data, size, out);
}

}  // namespace bzip2
