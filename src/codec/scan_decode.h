// A single-scan baseline JPEG's Huffman-coded data decoded to coefficients
// in one pass, faster than libjpeg's own Huffman decoder, for libjpeg to
// take an MCU at a time in its place (codec.cpp sets it there). read()
// takes only data that libjpeg decodes without a warning, and then gives
// exactly the coefficients libjpeg's decoder gives; anything else is left
// to libjpeg.
//
// Internal to the codec. Holds no libjpeg state; nothing here throws except
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/entropy_copy.h"

namespace morvell {

class ScanDecode {
 public:
  // Decodes the entropy-coded data that starts at `data` (just after the
  // SOS segment; `size` bytes to the end of the file). False where libjpeg
  // would decode it otherwise or warn: a table it would not build, a bad
  // code, a missing or misplaced restart marker, data that runs short or
  // leaves a whole byte unused, any marker but EOI after it, or a DC value
  // outside 16 bits.
  bool read(const ScanLayout& layout, const unsigned char* data,
            std::size_t size);

  // The bytes of the data up to the EOI marker that ends it.
  std::size_t data_bytes() const { return data_bytes_; }

  // The MCUs of the scan, in order; the next one's coefficients, in
  // natural order, are put into `blocks` (one per block of the MCU, in
  // scan order, zeroed by the caller), or dropped where it is null.
  std::int64_t mcus() const { return total_; }
  void next_mcu(std::int16_t* const* blocks);

  // read() decodes scans of at least `bytes` (64 KiB unless set) by two
  // lanes at once, smaller ones a code at a time; the result is the same.
  // For tests, which take small pictures both ways.
  static void set_two_lanes_bytes(std::size_t bytes);

 private:
  static constexpr int kLook = 12;
  struct Table {  // a Huffman table, for decoding (see scan_decode.cpp)
    std::uint32_t lookup[1 << kLook];
    std::int32_t max_code[18];  // the last code of each length, or -1
    std::int32_t value_offset[18];
    std::uint8_t values[256];
    bool valid;
  };
  struct Slot {  // a block of the MCU
    const Table* dc;
    const Table* ac;
    int component;
  };
  class Lane;

  bool build_tables(const ScanLayout& layout);

  ScanLayout layout_;
  std::vector<Table> tables_;  // dc 0-3, ac 0-3
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> clean_;
  std::vector<std::uint64_t> restarts_;
  std::size_t data_bytes_ = 0;
  std::int64_t total_ = 0;
  // Each block's coefficients: a head (its DC difference, high 16 bits,
  // and its count of AC entries) and then entries (a value, high 16 bits,
  // and its place in the block).
  std::vector<std::uint32_t> coefficients_;
  // Where the next MCU's blocks begin in coefficients_, and which it is.
  std::size_t next_ = 0;
  std::int64_t mcu_ = 0;
  int pred_[3] = {0, 0, 0};
};

}  // namespace morvell
