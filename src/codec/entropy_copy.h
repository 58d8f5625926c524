// Lossless tiles of a baseline JPEG copied from its Huffman-coded bits: the
// scan is read once (Huffman codes parsed, no coefficient stored), and each
// tile's data is the source's own bits, MCU row by MCU row, with only the
// DC codes re-coded whose predecessor changes at the tile's edges, and
// libjpeg's dummy blocks where a tile ends inside an MCU. Where the source
// was coded with the tables the tile is written with, this is the data
// libjpeg's transcoder writes from the decoded coefficients, bit for bit.
//
// Internal to the codec (codec.cpp proves the tables and writes the
// headers). Holds no libjpeg state; nothing here throws except
// std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvell {

// A Huffman table as a JPEG DHT segment gives it: bits[l] codes of length
// l (1-16; bits[0] unused), then their symbols in code order.
struct HuffmanTable {
  std::uint8_t bits[17] = {};
  std::vector<std::uint8_t> values;
};

// One component of the scan, in scan order.
struct ScanComponent {
  int h_samp = 1, v_samp = 1;  // sampling factors
  int dc_table = 0, ac_table = 0;
};

// What a single-scan baseline picture's entropy-coded data is laid out by.
struct ScanLayout {
  std::int64_t width = 0, height = 0;
  std::vector<ScanComponent> components;  // 1 to 3
  HuffmanTable dc[4], ac[4];
  unsigned restart_interval = 0;  // MCUs between restart markers; 0: none
};

// The scan of one picture, read once; then any number of tiles written.
class EntropyCopy {
 public:
  // Reads the entropy-coded data that starts at `data` (just after the SOS
  // segment; `size` bytes to the end of the file). False where the copy is
  // not proven exact: tables that do not decode, a code libjpeg would warn
  // about (a bad code, a missing or misplaced restart marker, bytes past a
  // segment's end, data that ends before the EOI marker or is followed by
  // anything but it), a block coded otherwise than libjpeg's encoder codes
  // it, or a DC value outside 16 bits.
  bool read(const ScanLayout& layout, const unsigned char* data,
            std::size_t size);

  // Appends the entropy-coded data (byte-stuffed, padded with ones) of the
  // tile at (x1, y1), `width` x `height` pixels, coded with the tables
  // read() decoded with. False where the corner is off the iMCU grid, the
  // tile runs past the picture, or a re-coded DC value needs a code the
  // tables lack.
  bool write_tile(std::int64_t x1, std::int64_t y1, std::int64_t width,
                  std::int64_t height, std::string* out) const;

  // read() parses scans of at least `bytes` (kTwoLanesBytes unless set) by
  // two lanes at once, smaller ones a code at a time; the result is the
  // same. For tests, which take small pictures both ways.
  static constexpr std::size_t kTwoLanesBytes = 64 * 1024;
  static void set_two_lanes_bytes(std::size_t bytes);

 private:
  struct Mcu {
    std::uint64_t start;   // first bit in clean_
    std::uint32_t bits;    // its length
    std::int16_t pred[3];  // each component's DC before it
    std::int16_t last[3];  // and after it
  };
  // Codes up to kLook bits long are looked up in one step, and as many as
  // lie whole within kLook bits.
  static constexpr int kLook = 12;
  struct Decoder {  // a table, for parsing
    std::uint32_t lookup[1 << kLook];
    std::int32_t max_code[18];  // the last code of each length, or -1
    std::int32_t value_offset[18];
    std::uint8_t values[256];
    bool valid;
  };
  struct Encoder {  // the same table, for writing
    std::uint32_t code[256];
    std::uint8_t size[256];  // 0: no code for the symbol
  };
  class BitWriter;
  // Bits read from clean_: `ahead` holds the next `count` bits at its top.
  struct BitReader {
    std::uint64_t next;  // the next byte to take into `ahead`
    std::uint64_t ahead;
    int count;
    std::uint64_t pos() const {
      return next * 8 - static_cast<unsigned>(count);
    }
  };
  static void refill(const std::uint8_t* data, BitReader* bits);
  static void start_at(const std::uint8_t* data, std::uint64_t pos,
                       BitReader* bits);
  static void consume(BitReader* bits, unsigned n);

  // Turns the AC entries of `d` that leave room for more codes into groups
  // (see the lookup's entries in entropy_copy.cpp).
  static void group_entries(Decoder* d);

  // One block's codes at bits->pos: its DC difference, where its DC code
  // ends, and *bits moved past it. False where libjpeg would warn, or where
  // its encoder would code the same coefficients otherwise.
  [[gnu::always_inline]] static bool parse_block(const std::uint8_t* data,
                                                 BitReader* bits,
                                                 const Decoder& dc,
                                                 const Decoder& ac, int* diff,
                                                 std::uint64_t* dc_end);
  // The pieces of a block's parse: its DC code; then an AC entry at a time.
  static bool dc_code(const std::uint8_t* data, BitReader* bits,
                      const Decoder& dc, int* diff);
  enum class Step { kMore, kEnd, kWrong };  // kEnd: the block has ended
  // ac_code() takes one AC entry, other_code() one that is not a plain
  // coefficient within the block, ac_codes() a refill and up to two; *k is
  // the next coefficient's index. (Inlined, so that a parse keeps its
  // state in registers.)
  [[gnu::always_inline]] static Step ac_code(BitReader* bits, const Decoder& ac,
                                             int* k);
  [[gnu::always_inline]] static Step other_code(BitReader* bits,
                                                const Decoder& ac,
                                                std::uint32_t e, int* k);
  [[gnu::always_inline]] static Step ac_codes(const std::uint8_t* data,
                                              BitReader* bits,
                                              const Decoder& ac, int* k);
  bool parse_mcu(std::uint64_t* pos, int pred[3]) const;

  struct Slot {  // a block of the MCU (slots_: all of them, in scan order)
    const Decoder* dc;
    const Decoder* ac;
    int component;
  };
  // The scan read by two lanes at once (see parse_in_two()).
  struct Lane {
    BitReader bits;
    int slot = 0;                       // the next block within the MCU
    std::uint32_t pred[3] = {0, 0, 0};  // each component's DC, wrapping
  };
  struct Edge {  // an MCU's start, as lane B found it
    std::uint64_t start;
    std::uint32_t pred[3];
  };
  enum class Parse { kDone, kWrong, kUndecided };
  // A block in each lane, their codes parsed side by side: false where A's
  // block is wrong (as parse_block() is false), *b_good false where B's is.
  [[gnu::always_inline]] bool pair_blocks(Lane* a, Lane* b, bool* b_good) const;
  // Fills mcus_ for a scan without restart markers of `clean_size` bytes:
  // kDone, or kWrong where read() is to be false, or kUndecided where
  // read()'s own loop is to decide.
  Parse parse_in_two(std::size_t clean_size);
  bool write_mcu_blocks(const Mcu& mcu, std::int64_t mx, std::int64_t my,
                        const std::int64_t out_w[3],
                        const std::int64_t out_h[3], int out_pred[3],
                        BitWriter* bits) const;

  ScanLayout layout_;
  bool interleaved_ = false;
  int max_h_ = 1, max_v_ = 1;
  std::int64_t mcus_x_ = 0, mcus_y_ = 0;
  std::vector<std::uint8_t> clean_;  // the data unstuffed, markers removed
  std::vector<Mcu> mcus_;
  std::vector<Decoder> decoders_;  // dc[0..3], ac[0..3]
  std::vector<Encoder> encoders_;
  std::vector<std::optional<HuffmanTable>> built_;  // what each was built of
  std::vector<Slot> slots_;
  std::vector<Edge> edges_;
  static std::atomic<std::size_t> two_lanes_bytes_;
};

}  // namespace morvell
