// The copy's surface (entropy_copy.h) over its scan (scan.h).
#include "codec/entropy/entropy_copy.h"

#include <atomic>

#include "codec/entropy/scan.h"

namespace morvell::codec::entropy {

namespace {

// Both limits are process-wide, shared by all EntropyCopy objects, so a setter may run while
// another thread reads. Relaxed order is enough, as neither value publishes other data.
std::atomic<std::size_t> two_lanes_bytes{EntropyCopy::kTwoLanesBytes};
std::atomic<std::size_t> lane_bytes{EntropyCopy::kLaneBytes};

}  // namespace

EntropyCopy::EntropyCopy() : scan_(std::make_unique<Scan>()) {}

// Defined here because unique_ptr's deleter needs Scan complete, and the header only declares it.
EntropyCopy::~EntropyCopy() = default;

void EntropyCopy::set_two_lanes_bytes(std::size_t bytes) {
  two_lanes_bytes.store(bytes, std::memory_order_relaxed);
}

void EntropyCopy::set_lane_bytes(std::size_t bytes) {
  lane_bytes.store(bytes, std::memory_order_relaxed);
}

bool EntropyCopy::read(const ScanLayout& layout, const unsigned char* data,
                       std::size_t size, int threads) {
  // Each limit is loaded once per call, so a later set leaves this read unchanged.
  return read_scan(layout, data, size,
                   two_lanes_bytes.load(std::memory_order_relaxed), scan_.get(),
                   threads, lane_bytes.load(std::memory_order_relaxed));
}

bool EntropyCopy::write_tile(std::int64_t x1, std::int64_t y1,
                             std::int64_t width, std::int64_t height,
                             std::string* out) const {
  // Unqualified, the name would find this member and hide the free function.
  return entropy::write_tile(*scan_, x1, y1, width, height, out);
}

}  // namespace morvell::codec::entropy
